// Terminal output and typing, end to end, in the real window (the halcyra program under Xvfb, driven by
// WebKitWebDriver) against a private sshd on loopback:
//   - throughput: bytes per second from the remote shell (`yes LINE | head -c N`) until the last byte has been
//     parsed into the tab's terminal, against the same bytes fed to a fresh xterm.js in the same page through
//     the same feeder (the renderer's own ceiling), in the same run, three times each and alternating, with the
//     page's time in the highlighter, the widget's parser and its rendering of rows for each;
//   - keystroke-to-echo: a key event on the terminal's text area until its echo is in the terminal's buffer,
//     p50 and p99, and until the terminal's rows are next rendered;
//   - the keyword flood: 100-byte lines full of keywords, addresses and percentages from the remote shell into a
//     tab with the keyword highlighter on and into one with it off (twice each, alternating; once more each with
//     the two highlighters swapped, so that what differs between the tabs shows apart from the highlighter; and
//     once more into the second tab after a typed command has put a command mark on it), each flood into the
//     tab shown and active, with the page's own timing of `process` during it; the same lines into a fresh
//     xterm.js fed locally, as they come and as the highlighter paints them (the widget's cost of the colours);
//   - the highlighter alone: `TerminalHighlighter.process` over the same bytes in the page, in MB/s.
// Goals: the back end is never the bottleneck (at least 90 % of the ceiling), the echo's p50 is under 5 ms and
// its p99 under 15 ms, the flood with the highlighter on reaches at least 90 % of the flood with it off, and the
// highlighter alone runs at least 5 times as fast as the renderer's ceiling.
//
//   xvfb-run is not needed (the program starts its own display); run as root (it makes the test user):
//   build/release/bench/bench_terminal_e2e [megabytes] [keystrokes]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The private sshd and the window driver of the tests (one definition each, compiled into this program too).
#include "bench/page_script.hpp"
#include "tests/desktop/webdriver.cpp"
#include "tests/support/sshd.cpp"

namespace {

using nlohmann::json;

using hal::bench::script;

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

  json connection = {{"id", "00000000-0000-4000-8000-0000000000b1"},
                     {"folderId", nullptr},
                     {"name", "bench"},
                     {"protocol", "ssh"},
                     {"host", "127.0.0.1"},
                     {"port", sshd.port()},
                     {"username", hal::ssh::test::kUser}};
  run("for (let i = 0; i < 200 && !window.__HALCYRA_TEST__; i++) await sleep(25);\n"
      "await ipc.invoke('vault_create', {password: 'vault password 1', remember: false});\n"
      "await ipc.invoke('tree_save_connection', {connection: " +
      connection.dump() + ", secret: " + json(hal::ssh::test::kPassword).dump() +
      ", forgetSecret: false});\n"
      "const t = window.__HALCYRA_TEST__.tabs;\n"
      "t.open(" +
      connection.dump() +
      ", {secret: null, remember: false, onConnected() {}, onStateChange() {}});\n"
      "for (let i = 0; i < 400; i++) {\n"
      "  const s = t.tabs[0].session.target().sessionId;\n"
      "  if (s && (window.__HALCYRA_TEST__.lines(0, 60) || []).join('\\n').includes('$ ')) return s;\n"
      "  await sleep(25);\n"
      "}\n"
      "throw new Error('no prompt');");

  // A line of 99 printable characters and its line feed: 100 bytes.
  const std::string line =
      "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnop";
  const long bytes = megabytes * 1000 * 1000;
  // The same lines into a fresh widget of the tab's size, through the same feeder: the renderer's own ceiling.
  // The widget lies over the tab's own terminal while that tab is the active one, so it is shown at the same size;
  // its lines end in CR LF, as the remote shell's terminal delivers them, and it gets them as text, as a tab's
  // widget gets its output from the keyword highlighter. With `painted`, it gets the lines as the
  // keyword highlighter writes them (the widget's own cost of the colours), counted by their bytes before painting.
  struct Local {
    double ms;
    double parse_ms;   // the widget's parsing, -1 when it could not be timed
    double render_ms;  // the widget's rendering of rows
    long frames;
  };
  auto feed_locally = [&](const std::string& text, int tab = 0, bool painted = false) -> Local {
    const std::string index = std::to_string(tab);
    run("const T = window.__HALCYRA_TEST__;\n"
        "T.tabs.tabs[" +
        index +
        "].button.click();\n"
        "await sleep(300);\n"
        "const line = " +
        json(text).dump() +
        ";\n"
        "const bytes = " +
        std::to_string(bytes) +
        ";\n"
        "const yieldNow = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });\n"
        "const tabHost = T.tabs.tabs[" +
        index +
        "].view.querySelector('.terminal-host');\n"
        "const box = tabHost.getBoundingClientRect();\n"
        "if (box.width === 0 || box.height === 0) throw new Error('the tab is not shown');\n"
        "const host = document.createElement('div');\n"
        "host.className = 'terminal-host';\n"
        "Object.assign(host.style, {position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px', zIndex: 10});\n"
        "document.body.append(host);\n"
        "const widget = T.createXterm(false);\n"
        "widget.open(host);\n"
        "widget.fit();\n"
        "widget.search();\n"  // a tab's widget has the search add-on loaded (its find bar)
        "const size = T.size(" +
        index +
        ");\n"
        "if (widget.cols !== size.cols || widget.rows !== size.rows)\n"
        "  throw new Error(`local widget ${widget.cols}x${widget.rows}, tab ${size.cols}x${size.rows}`);\n"
        "const timing = window.__bench.local = {parseMs: 0, renderMs: 0, frames: 0, timed: false};\n"
        "const core = T.xtermOf(widget)?._core;\n"
        "const input = core?._inputHandler, render = core?._renderService;\n"
        "if (input && typeof input.parse === 'function' && render && typeof render._renderRows === 'function') {\n"
        "  const parse = input.parse.bind(input), rows = render._renderRows.bind(render);\n"
        "  input.parse = (data, promise) => { const p0 = performance.now(); const r = parse(data, promise); timing.parseMs += performance.now() - p0; return r; };\n"
        "  render._renderRows = (from, to) => { const p0 = performance.now(); rows(from, to); timing.renderMs += performance.now() - p0; timing.frames++; };\n"
        "  timing.timed = true;\n"
        "}\n"
        "const feeder = new T.OutputFeeder((data, done) => widget.write(data, done));\n"
        "const lines = (line + '\\r\\n').repeat(327);\n"  // 33,027 bytes
        "const payload = lines.length;\n"
        // Text, as a tab's highlighter hands its widget.
        "const chunk = " +
        std::string(painted ? "new T.TerminalHighlighter(true).process(lines)" : "lines") +
        ";\n"
        "window.__bench.localMs = 0;\n"
        "const l0 = performance.now();\n"
        "let last = Promise.resolve();\n"
        "for (let sent = 0, k = 0; sent < bytes; sent += payload, k++) {\n"
        "  last = feeder.push(bytes - sent >= payload ? chunk : chunk.slice(0, Math.round(chunk.length * (bytes - sent) / payload)));\n"
        "  if (k % 64 === 0) await yieldNow();\n"
        "}\n"
        "last.then(() => { window.__bench.localMs = performance.now() - l0; widget.dispose(); host.remove(); });\n"
        "return 1;");
    for (;;) {
      json got = run(
          "for (const w0 = performance.now(); performance.now() - w0 < 4000;) {\n"
          "  const b = window.__bench;\n"
          "  if (b.localMs) return {ms: b.localMs, parseMs: b.local.timed ? b.local.parseMs : -1, renderMs: b.local.renderMs, frames: b.local.frames};\n"
          "  await sleep(10);\n"
          "}\n"
          "return {};");
      if (got.contains("ms"))
        return {got["ms"].get<double>(), got["parseMs"].get<double>(), got["renderMs"].get<double>(),
                got["frames"].get<long>()};
    }
  };
  // The keyword flood, 99 characters and a line feed a line. A second tab, opened while the preference says "0", has
// the highlighter off.
  const std::string keywords =
      "ERROR connection refused from 10.0.0.1:22 load 91% ok WARNING retry https://ex.test/x done failed..";
  run("const T = window.__HALCYRA_TEST__;\n"
      "localStorage.setItem('zolt.terminal.highlight', '0');\n"
      "T.tabs.open(" +
      connection.dump() +
      ", {secret: null, remember: false, onConnected() {}, onStateChange() {}});\n"
      "localStorage.removeItem('zolt.terminal.highlight');\n"
      "for (let i = 0; i < 400; i++) {\n"
      "  const s = T.tabs.tabs[1].session.target().sessionId;\n"
      "  if (s && (T.lines(1, 60) || []).join('\\n').includes('$ ')) return s;\n"
      "  await sleep(25);\n"
      "}\n"
      "throw new Error('no prompt in the second tab');");
  // The page's own timing of the highlighter during the floods: every view's `process` is timed, and the
  // instance that ran last is kept, so that each tab's highlighter can be switched for the swapped floods.
  const json widgets_timed = run(
      "const T = window.__HALCYRA_TEST__;\n"
      "const proto = T.TerminalHighlighter.prototype;\n"
      "if (!proto.__timed) {\n"
      "  const process = proto.process;\n"
      "  proto.process = function (chunk) {\n"
      "    const p0 = performance.now();\n"
      "    const out = process.call(this, chunk);\n"
      "    window.__processMs = (window.__processMs || 0) + performance.now() - p0;\n"
      "    window.__chunks = (window.__chunks || 0) + 1;\n"
      "    window.__lastHighlighter = this;\n"
      "    return out;\n"
      "  };\n"
      "  proto.__timed = true;\n"
      "}\n"
      "window.__highlighterOf = [];\n"
      // And the two tabs' widgets: their parsing and their rendering of rows (the emulator's own internals, so
      // only when they are there).
      "window.__parseMs = 0; window.__renderMs = 0; window.__frames = 0;\n"
      "let timed = 0;\n"
      "for (const index of [0, 1]) {\n"
      "  const core = T.terminal(index)?._core;\n"
      "  const input = core?._inputHandler, render = core?._renderService;\n"
      "  if (!input || typeof input.parse !== 'function' || !render || typeof render._renderRows !== 'function') continue;\n"
      "  const parse = input.parse.bind(input), rows = render._renderRows.bind(render);\n"
      "  input.parse = (data, promise) => { const p0 = performance.now(); const r = parse(data, promise); window.__parseMs += performance.now() - p0; return r; };\n"
      "  render._renderRows = (from, to) => { const p0 = performance.now(); rows(from, to); window.__renderMs += performance.now() - p0; window.__frames++; };\n"
      "  timed++;\n"
      "}\n"
      "return timed;");
  struct Flood {
    double ms;
    double process_ms;
    double parse_ms;   // the widget's parsing, -1 when it could not be timed
    double render_ms;  // the widget's rendering of rows
    long frames;
    long chunks;       // output messages that reached the tab
    std::string size;  // the tab's grid during the flood
    bool on;
  };
  int floods = 0;
  // Every flood goes into a tab that is shown and active (switched to first), so both tabs have the same size.
  auto flood = [&](int tab, const std::string& text) -> Flood {
    const std::string index = std::to_string(tab);
    const std::string tag = "FL" + std::to_string(++floods);
    // Ctrl+U first: whatever is left typed at the prompt goes.
    json size = run(
        "const T = window.__HALCYRA_TEST__;\n"
        "T.tabs.tabs[" +
        index +
        "].button.click();\n"
        "await sleep(300);\n"
        "const sessionId = T.tabs.tabs[" +
        index +
        "].session.target().sessionId;\n"
        "window.__bench = {t0: performance.now()};\n"
        "window.__processMs = 0; window.__chunks = 0; window.__parseMs = 0; window.__renderMs = 0; window.__frames = 0;\n"
        "await ipc.invoke('ssh_write', {sessionId, data: `\\x15yes '" +
        text + "' | head -c " + std::to_string(bytes) + "; echo " + tag +
        "-$((6+6))-END\\r`});\n"
        "const s = T.size(" +
        index +
        ");\n"
        "return `${s.cols}x${s.rows}`;");
    for (;;) {
      json done = run(
          "const T = window.__HALCYRA_TEST__;\n"
          "for (const w0 = performance.now(); performance.now() - w0 < 4000;) {\n"
          "  if ((T.lines(" +
          index + ", 8) || []).join('\\n').includes('" + tag +
          "-12-END')) {\n"
          "    window.__highlighterOf[" +
          index +
          "] = window.__lastHighlighter;\n"
          "    return {ms: performance.now() - window.__bench.t0, processMs: window.__processMs, parseMs: window.__parseMs,\n"
          "            renderMs: window.__renderMs, frames: window.__frames, chunks: window.__chunks, on: window.__lastHighlighter.enabled};\n"
          "  }\n"
          "  await sleep(5);\n"
          "}\n"
          "return {};");
      if (done.contains("ms"))
        return {done["ms"].get<double>(),
                done["processMs"].get<double>(),
                widgets_timed.get<int>() == 2 ? done["parseMs"].get<double>() : -1.0,
                done["renderMs"].get<double>(),
                done["frames"].get<long>(),
                done["chunks"].get<long>(),
                size.get<std::string>(),
                done["on"].get<bool>()};
    }
  };
  auto highlight = [&](int tab, bool on) {
    run("window.__highlighterOf[" + std::to_string(tab) + "].enabled = " + (on ? "true" : "false") + ";\nreturn 1;");
  };
  auto show = [&](const char* what, const Flood& f) {
    std::printf(
        "  %-34s %8.1f MB/s  (%.0f ms: %ld messages, process %.0f ms, parse %.0f ms, render %.0f ms in %ld frames; %s, highlighter %s)\n",
        what, static_cast<double>(bytes) / (f.ms / 1000.0) / 1e6, f.ms, f.chunks, f.process_ms, f.parse_ms, f.render_ms,
        f.frames, f.size.c_str(), f.on ? "on" : "off");
  };
  const auto rate = [&](double ms) { return static_cast<double>(bytes) / (ms / 1000.0) / 1e6; };
  auto show_local = [&](const char* what, const Local& l) {
    std::printf("  %-34s %8.1f MB/s  (%.0f ms: parse %.0f ms, render %.0f ms in %ld frames)\n", what, rate(l.ms), l.ms,
                l.parse_ms, l.render_ms, l.frames);
  };
  // The plain flood, three times each and alternating with the same lines fed locally, so that neither side runs
  // on colder code than the other (the first flood of a page also compiles the widget's parser), best of each.
  std::printf("plain flood, %ld MB of 100-byte lines\n", megabytes);
  double remote_ms = 0, local_ms = 0;
  for (int round = 0; round < 3; ++round) {
    const Flood remote_flood = flood(0, line);
    show("remote shell -> tab 1", remote_flood);
    const Local local_feed = feed_locally(line);
    show_local("xterm.js fed locally", local_feed);
    remote_ms = round == 0 ? remote_flood.ms : std::min(remote_ms, remote_flood.ms);
    local_ms = round == 0 ? local_feed.ms : std::min(local_ms, local_feed.ms);
    std::fflush(stdout);
  }

  // Keystroke to echo: a key event on the terminal's text area until the widget has parsed the echo into its
  // buffer (its write-parsed event, so that no polling step adds to the figure), and until the first rendering of
  // the terminal's rows after that (the frame that shows it). In blocks of 50 keys, the prompt line cleared before
  // each (the driver's request times out at 30 s).
  run("const T = window.__HALCYRA_TEST__;\n"
      "const sessionId = T.tabs.tabs[0].session.target().sessionId;\n"
      "await ipc.invoke('ssh_write', {sessionId, data: '\\x15clear\\r'});\n"
      "await sleep(300);\n"
      "const term = T.terminal(0);\n"
      "const xs = () => { const rows = T.lines(0, 80) || []; let n = 0; for (const r of rows) n += (r.match(/x/g) || []).length; return n; };\n"
      "const echo = window.__bench.echo = {parsed: [], shown: [], xs, waiting: null};\n"
      "echo.listeners = [\n"
      "  term.onWriteParsed(() => { const w = echo.waiting; if (w && !w.parsed && xs() > w.before) w.parsed = performance.now(); }),\n"
      "  term.onRender(() => { const w = echo.waiting; if (w && w.parsed) { echo.waiting = null; w.done(performance.now()); } }),\n"
      "];\n"
      "return 1;");
  for (long sent = 0; sent < keystrokes; sent += 50) {
    run("const T = window.__HALCYRA_TEST__;\n"
        "const sessionId = T.tabs.tabs[0].session.target().sessionId;\n"
        "const echo = window.__bench.echo;\n"
        "const area = T.tabs.tabs[0].view.querySelector('.xterm-helper-textarea');\n"
        "area.focus();\n"
        "await ipc.invoke('ssh_write', {sessionId, data: '\\x15'});\n"
        "for (let k = 0; k < 400 && echo.xs() > 0; k++) await sleep(5);\n"
        "for (let i = 0; i < " +
        std::to_string(std::min(50L, keystrokes - sent)) +
        "; i++) {\n"
        "  const w = {before: echo.xs(), parsed: 0};\n"
        "  const shown = new Promise((r) => { w.done = r; });\n"
        "  echo.waiting = w;\n"
        "  const s0 = performance.now();\n"
        "  area.dispatchEvent(new KeyboardEvent('keydown', {key: 'x', code: 'KeyX', keyCode: 88, which: 88, bubbles: true, cancelable: true}));\n"
        "  area.dispatchEvent(new KeyboardEvent('keypress', {key: 'x', code: 'KeyX', charCode: 120, keyCode: 120, which: 120, bubbles: true, cancelable: true}));\n"
        "  const s1 = await Promise.race([shown, sleep(2000).then(() => 0)]);\n"
        "  if (!s1) throw new Error('no echo for keystroke ' + i);\n"
        "  echo.parsed.push(w.parsed - s0);\n"
        "  echo.shown.push(s1 - s0);\n"
        "  await sleep(5);\n"
        "}\n"
        "return 1;");
  }
  json echo = run(
      "const echo = window.__bench.echo;\n"
      "for (const l of echo.listeners) l.dispose();\n"
      "const q = (list, p) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };\n"
      "return {p50: q(echo.parsed, 0.5), p99: q(echo.parsed, 0.99), shownP50: q(echo.shown, 0.5), shownP99: q(echo.shown, 0.99), n: echo.parsed.length};");

  std::printf("keyword flood, %ld MB of 100-byte lines full of matches\n", megabytes);
  const Flood on_1 = flood(0, keywords);
  show("tab 1, highlighter on", on_1);
  const Flood off_1 = flood(1, keywords);
  show("tab 2, highlighter off", off_1);
  const Flood on_2 = flood(0, keywords);
  show("tab 1, highlighter on", on_2);
  const Flood off_2 = flood(1, keywords);
  show("tab 2, highlighter off", off_2);
  // The same two tabs with their highlighters swapped: what the tabs differ in shows apart from the highlighter.
  highlight(0, false);
  highlight(1, true);
  const Flood swapped_off = flood(0, keywords);
  show("tab 1 switched off", swapped_off);
  const Flood swapped_on = flood(1, keywords);
  show("tab 2 switched on", swapped_on);
  highlight(0, true);
  highlight(1, false);
  // A command typed into the second tab (through the widget's input, as keys would: the command, its echo, then
  // Enter) leaves a mark.
  json marked = run(
      "const T = window.__HALCYRA_TEST__;\n"
      "T.terminal(1).input('echo mark', true);\n"
      "for (let i = 0; i < 400 && !(T.lines(1, 80) || []).join('\\n').includes('$ echo mark'); i++) await sleep(25);\n"
      "T.terminal(1).input('\\r', true);\n"
      "const view = T.tabs.tabs[1].view;\n"
      "for (let i = 0; i < 200 && view.querySelectorAll('.term-command').length === 0; i++) await sleep(25);\n"
      "return view.querySelectorAll('.term-command').length;");
  const Flood off_marked = flood(1, keywords);
  show(("tab 2, off, " + marked.dump() + " command mark(s)").c_str(), off_marked);
  std::fflush(stdout);

  // The keyword lines into a fresh widget, and through the highlighter alone.
  const std::string local_body =
      "const T = window.__HALCYRA_TEST__;\n"
      "const line = " +
      json(keywords).dump() +
      ";\n"
      "const bytes = " +
      std::to_string(bytes) +
      ";\n"
      "const chunk = new TextEncoder().encode((line + '\\r\\n').repeat(327));\n";
  // Both into the highlighter's tab (shown again first): the lines as they come, and as the highlighter paints them.
  const Local kw_local = feed_locally(keywords, 0);
  const Local painted_local = feed_locally(keywords, 0, true);
  const double kw_local_ms = kw_local.ms, painted_local_ms = painted_local.ms;
  // The highlighter alone, in slices of a few seconds each (the driver's request times out at 30 s).
  double process_ms = 0;
  long processed = 0;
  for (long done = 0; done < bytes;) {
    json slice = run(
        local_body +
        "const h = window.__bench.highlighter || (window.__bench.highlighter = new T.TerminalHighlighter(true));\n"
        "let n = 0, out = 0;\n"
        "const p0 = performance.now();\n"
        "while (n < " +
        std::to_string(bytes - done) +
        " && performance.now() - p0 < 3000) {\n"
        "  out += h.process(chunk).length;\n"
        "  n += chunk.length;\n"
        "}\n"
        "return {n, ms: performance.now() - p0, out};");
    done += slice["n"].get<long>();
    processed = done;
    process_ms += slice["ms"].get<double>();
  }

  const double remote = rate(remote_ms), ceiling = rate(local_ms);
  std::printf("terminal output, %ld MB of 100-byte lines, best of each\n", megabytes);
  std::printf("  remote shell -> window   %8.1f MB/s  (%.0f ms)\n", remote, remote_ms);
  std::printf("  xterm.js fed locally     %8.1f MB/s  (%.0f ms)  renderer ceiling\n", ceiling, local_ms);
  std::printf("  share of the ceiling     %8.1f %%   (goal >= 90 %%)\n", 100.0 * remote / ceiling);
  std::printf("keystroke to echo, %ld keys (the page's clock counts whole milliseconds)\n", echo["n"].get<long>());
  std::printf("  in the buffer   p50 %.0f ms  p99 %.0f ms  (goal p50 < 5 ms, p99 < 15 ms)\n", echo["p50"].get<double>(),
              echo["p99"].get<double>());
  std::printf("  rendered        p50 %.0f ms  p99 %.0f ms  (the next frame that draws the rows)\n",
              echo["shownP50"].get<double>(), echo["shownP99"].get<double>());
  const double on = rate(std::min({on_1.ms, on_2.ms, swapped_on.ms}));
  const double off = rate(std::min({off_1.ms, off_2.ms, swapped_off.ms}));
  std::printf("keyword flood, %ld MB, best of each\n", megabytes);
  std::printf("  highlighter on           %8.1f MB/s\n", on);
  std::printf("  highlighter off          %8.1f MB/s\n", off);
  std::printf("  off, with a command mark %8.1f MB/s\n", rate(off_marked.ms));
  std::printf("  xterm.js fed locally     %8.1f MB/s  (%.0f ms)  renderer ceiling\n", rate(kw_local_ms), kw_local_ms);
  std::printf("  the same, painted        %8.1f MB/s  (%.0f ms)  the widget's cost of the colours\n",
              rate(painted_local_ms), painted_local_ms);
  std::printf("  on as a share of off     %8.1f %%   (goal >= 90 %%)\n", 100.0 * on / off);
  const double alone = static_cast<double>(processed) / (process_ms / 1000.0) / 1e6;
  const double top = std::max(ceiling, rate(kw_local_ms));
  std::printf("keyword highlighter alone (process), the same bytes\n");
  std::printf("  %8.1f MB/s  (%.0f ms), %.1f times the higher renderer ceiling  (goal >= 5)\n", alone, process_ms,
              alone / top);
  (void)desktop.close();
  return 0;
}
