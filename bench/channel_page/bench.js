// The page side of the channel benchmark: it consumes what the C++ producer sends, acknowledges it so that
// the producer keeps a bounded amount in flight, and reports its figures back.
const ipc = window.__HALCYRA_IPC__;
const context = document.getElementById('screen').getContext('2d');

function run(command, args, onFrame, ackEvery) {
  return new Promise((resolve, reject) => {
    const channel = new ipc.Channel();
    let messages = 0;
    let bytes = 0;
    let first = 0;
    let unacked = 0;
    channel.onmessage = (data) => {
      if (!(data instanceof Uint8Array)) {
        resolve({ messages, bytes, seconds: (performance.now() - first) / 1000 });
        return;
      }
      if (messages === 0) first = performance.now();
      messages += 1;
      bytes += data.length;
      onFrame(data);
      unacked += data.length;
      if (unacked >= ackEvery) {
        unacked = 0;
        ipc.invoke('bench_ack', { bytes }).catch(reject);
      }
    };
    ipc.invoke(command, { onEvent: channel, ...args }).catch(reject);
  });
}

function draw(frame) {
  // tag 1, then x, y, width, height as 16-bit little-endian values, then RGBA
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  const width = view.getUint16(5, true);
  const height = view.getUint16(7, true);
  const pixels = new Uint8ClampedArray(frame.buffer, frame.byteOffset + 9, width * height * 4);
  context.putImageData(new ImageData(pixels, width, height), view.getUint16(1, true), view.getUint16(3, true));
}

const frameBytes = 9 + 1280 * 800 * 4;
window.addEventListener('load', async () => {
  try {
    await run('bench_frames', { count: 30 }, () => {}, frameBytes);  // warm-up, not counted
    const received = await run('bench_frames', { count: 150 }, (f) => { if (f[0] !== 1) throw new Error('tag'); }, frameBytes);
    const drawn = await run('bench_frames', { count: 90 }, draw, frameBytes);
    const output = await run('bench_output', { total: 512 << 20, chunk: 32 << 10 }, (c) => { if (c[0] !== 0) throw new Error('tag'); }, 4 << 20);
    await ipc.invoke('bench_report', { received, drawn, output });
  } catch (error) {
    await ipc.invoke('bench_report', { error: String(error) });
  }
});
