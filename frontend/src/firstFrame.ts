// The first module the page's script imports: it marks when the script begins to run ("halcyra-script", for
// the start-up benchmark) and holds the page's own start (main.ts, which waits for every import) until the
// splash has been painted. Building the views holds the page for a tenth of a second or more, and a first frame
// that waits for that shows the window empty meanwhile. The wait ends after the next frame, or after 100 ms when
// the window draws none (not shown yet).
performance.mark('halcyra-script');
await Promise.race([
  new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
  new Promise<void>((resolve) => setTimeout(resolve, 100)),
]);

export {};
