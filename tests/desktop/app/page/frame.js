// Runs inside a frame of the test page and tells its parent what it could reach.
(async () => {
  const report = { hasIpc: typeof window.__HALCYRA_IPC__ !== 'undefined', origin: String(window.origin) };
  try {
    const response = await fetch('ipc://localhost/invoke/emit?page=' + 'cd'.repeat(16), {
      method: 'POST', body: JSON.stringify({ event: 'from-frame', payload: 1 }) });
    report.fetched = response.status;
  } catch (error) {
    report.fetched = String(error);
  }
  parent.postMessage(report, '*');
})();
