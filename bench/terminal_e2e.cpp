// Terminal output and typing, end to end, in the real window (the halcyra program under Xvfb, driven by
// WebKitWebDriver) against a private sshd on loopback:
//   - throughput: bytes per second from the remote shell (`yes LINE | head -c N`) until the last byte has been
//     parsed into the tab's terminal, against the same bytes fed to a fresh xterm.js in the same page through
//     the same feeder (the renderer's own ceiling), in the same run;
//   - keystroke-to-echo: a key event on the terminal's text area until its echo is in the terminal's buffer,
//     p50 and p99.
// Goals: the back end is never the bottleneck (at least 90 % of the ceiling) and the echo's p50 is under 10 ms.
//
//   xvfb-run is not needed (the program starts its own display); run as root (it makes the test user):
//   build/release/bench/bench_terminal_e2e [megabytes] [keystrokes]

#include <cstdio>
#include <cstdlib>
#include <string>

// The private sshd and the window driver of the tests (one definition each, compiled into this program too).
#include "tests/desktop/webdriver.cpp"
#include "tests/ssh/sshd.cpp"

namespace {

using nlohmann::json;

std::string script(const std::string& body) {
  return "const done = arguments[0]; const ipc = window.__HALCYRA_IPC__;\n"
         "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "(async () => {\n" + body + "\n})().then(done, (e) => done({scriptError: String(e && e.stack || e)}));";
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_terminal_e2e: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 64;
  const long keystrokes = argc > 2 ? std::atol(argv[2]) : 300;
  hal::ssh::test::Sshd sshd;
  sshd.start();
  auto started = hal::testing::Desktop::start();
  if (!started) return fail(started.error());
  auto& desktop = **started;
  if (auto s = desktop.open({"--automation"}, 30000, HALCYRA_APP); !s) return fail(s.error());

  auto run = [&](const std::string& body) -> json {
    auto r = desktop.run(script(body));
    if (!r) {
      std::fprintf(stderr, "script failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    if (r->is_object() && r->contains("scriptError")) {
      std::fprintf(stderr, "script error: %s\n", (*r)["scriptError"].dump().c_str());
      std::exit(1);
    }
    return *r;
  };

  json connection = {{"id", "00000000-0000-4000-8000-0000000000b1"}, {"folderId", nullptr}, {"name", "bench"},
                     {"protocol", "ssh"}, {"host", "127.0.0.1"}, {"port", sshd.port()},
                     {"username", hal::ssh::test::kUser}};
  run("for (let i = 0; i < 200 && !window.__HALCYRA_TEST__; i++) await sleep(25);\n"
      "await ipc.invoke('vault_create', {password: 'vault password 1', remember: false});\n"
      "await ipc.invoke('tree_save_connection', {connection: " + connection.dump() + ", secret: " +
      json(hal::ssh::test::kPassword).dump() + ", forgetSecret: false});\n"
      "const t = window.__HALCYRA_TEST__.tabs;\n"
      "t.open(" + connection.dump() + ", {secret: null, remember: false, onConnected() {}, onStateChange() {}});\n"
      "for (let i = 0; i < 400; i++) {\n"
      "  const s = t.tabs[0].session.target().sessionId;\n"
      "  if (s && (window.__HALCYRA_TEST__.lines(0, 60) || []).join('\\n').includes('$ ')) return s;\n"
      "  await sleep(25);\n"
      "}\n"
      "throw new Error('no prompt');");

  // A line of 99 printable characters and its line feed: 100 bytes.
  const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnop";
  const long bytes = megabytes * 1000 * 1000;
  json figures = run(
      "const T = window.__HALCYRA_TEST__;\n"
      "const line = " + json(line).dump() + ";\n"
      "const bytes = " + std::to_string(bytes) + ";\n"
      "const sessionId = T.tabs.tabs[0].session.target().sessionId;\n"
      "const screen = () => (T.lines(0, 80) || []).join('\\n');\n"
      "const yieldNow = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });\n"
      // Remote: the shell's output until the end marker has been parsed.
      "window.__bench = {t0: performance.now()};\n"
      "await ipc.invoke('ssh_write', {sessionId, data: `yes '${line}' | head -c ${bytes}; echo BENCH-$((6+6))-END\\r`});\n"
      "return 1;");
  // Each script runs for a few seconds at most (the driver's request times out at 30 s).
  for (;;) {
    figures = run("const T = window.__HALCYRA_TEST__;\n"
                  "const screen = () => (T.lines(0, 80) || []).join('\\n');\n"
                  "for (let i = 0; i < 1000; i++) {\n"
                  "  if (screen().includes('BENCH-12-END')) return {remoteMs: performance.now() - window.__bench.t0};\n"
                  "  await sleep(5);\n"
                  "}\n"
                  "return {};");
    if (figures.contains("remoteMs")) break;
  }
  std::printf("remote: %.0f ms\n", figures["remoteMs"].get<double>());
  std::fflush(stdout);
  json local = run(
      "const T = window.__HALCYRA_TEST__;\n"
      "const line = " + json(line).dump() + ";\n"
      "const bytes = " + std::to_string(bytes) + ";\n"
      "const yieldNow = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });\n"
      // Local: the same bytes into a fresh widget of the same size, through the same feeder.
      "const tabHost = T.tabs.tabs[0].view.querySelector('.terminal-host');\n"
      "const box = tabHost.getBoundingClientRect();\n"
      "const host = document.createElement('div');\n"
      "host.className = 'terminal-host';\n"
      "Object.assign(host.style, {position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px', zIndex: 10});\n"
      "document.body.append(host);\n"
      "const widget = T.createXterm(false);\n"
      "widget.open(host);\n"
      "widget.fit();\n"
      "const feeder = new T.OutputFeeder((data, done) => widget.write(data, done));\n"
      "const chunk = new TextEncoder().encode((line + '\\n').repeat(327));\n"  // 32,700 bytes
      "const l0 = performance.now();\n"
      "let last = Promise.resolve();\n"
      "for (let sent = 0; sent < bytes; sent += chunk.length) {\n"
      "  last = feeder.push(bytes - sent >= chunk.length ? chunk : chunk.subarray(0, bytes - sent));\n"
      "  if ((sent / chunk.length) % 64 === 0) await yieldNow();\n"
      "}\n"
      "last.then(() => { window.__bench.localMs = performance.now() - l0; widget.dispose(); host.remove(); });\n"
      "return 1;");
  for (;;) {
    local = run("for (let i = 0; i < 500; i++) { if (window.__bench.localMs) return {localMs: window.__bench.localMs}; await sleep(10); }\n"
                "return {};");
    if (local.contains("localMs")) break;
  }
  std::printf("local: %.0f ms\n", local["localMs"].get<double>());
  std::fflush(stdout);
  json echo = run(
      "const T = window.__HALCYRA_TEST__;\n"
      "const sessionId = T.tabs.tabs[0].session.target().sessionId;\n"
      "const yieldNow = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });\n"
      // Keystroke to echo: a key on the terminal's text area until the echo is in the buffer.
      "const area = T.tabs.tabs[0].view.querySelector('.xterm-helper-textarea');\n"
      "area.focus();\n"
      "const xs = () => { const rows = T.lines(0, 80) || []; let n = 0; for (const r of rows) n += (r.match(/x/g) || []).length; return n; };\n"
      "const samples = [];\n"
      "await ipc.invoke('ssh_write', {sessionId, data: '\\x15clear\\r'});\n"
      "await sleep(300);\n"
      "for (let i = 0; i < " + std::to_string(keystrokes) + "; i++) {\n"
      "  if (i % 50 === 0) { await ipc.invoke('ssh_write', {sessionId, data: '\\x15'}); for (let k = 0; k < 400 && xs() > 0; k++) await sleep(5); }\n"
      "  const before = xs();\n"
      "  const s0 = performance.now();\n"
      "  area.dispatchEvent(new KeyboardEvent('keydown', {key: 'x', code: 'KeyX', keyCode: 88, which: 88, bubbles: true, cancelable: true}));\n"
      "  area.dispatchEvent(new KeyboardEvent('keypress', {key: 'x', code: 'KeyX', charCode: 120, keyCode: 120, which: 120, bubbles: true, cancelable: true}));\n"
      "  let seen = false;\n"
      "  while (performance.now() - s0 < 2000) { if (xs() > before) { seen = true; break; } await yieldNow(); }\n"
      "  if (!seen) throw new Error('no echo for keystroke ' + i);\n"
      "  samples.push(performance.now() - s0);\n"
      "  await sleep(5);\n"
      "}\n"
      "samples.sort((a, b) => a - b);\n"
      "const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];\n"
      "return {p50: q(0.5), p99: q(0.99), n: samples.length};");

  const double remote_ms = figures["remoteMs"].get<double>();
  const double local_ms = local["localMs"].get<double>();
  const double remote = static_cast<double>(bytes) / (remote_ms / 1000.0) / 1e6;
  const double ceiling = static_cast<double>(bytes) / (local_ms / 1000.0) / 1e6;
  std::printf("terminal output, %ld MB of 100-byte lines\n", megabytes);
  std::printf("  remote shell -> window   %8.1f MB/s  (%.0f ms)\n", remote, remote_ms);
  std::printf("  xterm.js fed locally     %8.1f MB/s  (%.0f ms)  renderer ceiling\n", ceiling, local_ms);
  std::printf("  share of the ceiling     %8.1f %%   (goal >= 90 %%)\n", 100.0 * remote / ceiling);
  std::printf("keystroke to echo, %ld keys\n", echo["n"].get<long>());
  std::printf("  p50 %.2f ms  p99 %.2f ms  (goal p50 < 10 ms)\n", echo["p50"].get<double>(), echo["p99"].get<double>());
  (void)desktop.close();
  return 0;
}
