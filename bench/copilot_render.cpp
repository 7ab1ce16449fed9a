// Rendering a streamed copilot answer, end to end, in the real window (the halcyra program under Xvfb, driven by
// WebKitWebDriver): a stand-in provider in this process streams a Markdown answer of about 1 MB (paragraphs,
// lists, code blocks) in 100-byte deltas, 1,000 a second. Measured in the page:
//   - the longest gap of a heartbeat (a MessageChannel loop stamping performance.now()) while the answer streams;
//   - the main-thread time the panel spent rendering the answer during the whole stream, against one whole
//     rendering of the final text in the same page (the renderer's own floor).
// Goals: the longest gap under 50 ms; the streamed rendering at most 2 times the whole rendering.
//
// The stream counts until the answer is shown whole (a backlog is shown a step per frame).
//
//   xvfb-run is not needed (the harness starts its own display):
//   build/release/bench/bench_copilot_render [--profile] [kilobytes]
// --profile adds, for finding where the time goes: a second heartbeat from timers alone, every gap over 50 ms
// with the records parsed in it, each timer and frame callback split into script, style and forced layout, and,
// once the answer is shown, the layout of small, flush-sized (4 KB) and large appends and of a full relayout.
// BENCH_VARIANTS, a comma-separated list of quoted CSS rules, repeats that probe with each rule added to the
// page's style sheet.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The window driver of the tests (one definition, compiled into this program too) and the provider stand-in.
#include "bench/page_script.hpp"
#include "tests/desktop/webdriver.cpp"
#include "tests/support/provider_peer.hpp"

namespace {

using nlohmann::json;

using hal::bench::script;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_copilot_render: %s\n", what.c_str());
  return 1;
}

// About `bytes` of Markdown: sections of a heading, paragraphs with bold and code spans, lists and a code block.
std::string answer_text(std::size_t bytes) {
  std::string out;
  for (int n = 1; out.size() < bytes; ++n) {
    const std::string k = std::to_string(n);
    out += "## Step " + k + "\n\n";
    out += "The **disk** on `/dev/sda" + k + "` is filling up; the logs under `/var/log` grew by " + k +
           " MB since the last rotation,\nand the journal keeps **several weeks** of entries.\n\n";
    out += "1. Check the largest folders\n2. Rotate the logs\n   and compress the old ones\n3. Vacuum the journal\n\n";
    out += "- one item\n- another item with `code`\n* and a third\n\n";
    out += "```sh\ndu -xh /var | sort -h | tail -n 20\njournalctl --vacuum-size=200M\nls -la /var/log/" + k +
           "\n```\n\n";
  }
  return out;
}

std::string delta(const std::string& text) {
  json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", "bench"},
                {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool profile = false;
  long kilobytes = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--profile") profile = true;
    else kilobytes = std::atol(argv[i]);
  }
  const std::string text = answer_text(static_cast<std::size_t>(kilobytes) * 1000);

  hal::testing::ProviderPeer peer;
  hal::testing::PeerResponse stream;
  for (std::size_t at = 0; at < text.size(); at += 100) stream.chunks.push_back(delta(text.substr(at, 100)));
  stream.chunks.push_back("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
  stream.chunks.push_back("data: [DONE]\n\n");
  stream.pause = std::chrono::milliseconds(1);
  peer.push(stream);

  auto started = hal::testing::Desktop::start();
  if (!started) return fail(started.error());
  auto& desktop = **started;
  json settings = {{"provider", "ollama"},
                   {"models", {{"anthropic", "a"}, {"openai", "o"}, {"ollama", "bench"}}},
                   {"anthropicBaseUrl", peer.base()},
                   {"openaiBaseUrl", peer.base() + "/v1"},
                   {"ollamaBaseUrl", peer.base()},
                   {"approval", "ask"},
                   {"mcpEnabled", false},
                   {"mcpPort", 47821},
                   {"mcpToken", "bench-token"}};
  std::filesystem::create_directories(desktop.app_dir());
  std::ofstream(desktop.app_dir() / "copilot-settings.json") << settings.dump(2);
  if (auto s = desktop.open({"--automation"}, 30000, HALCYRA_APP); !s) return fail(s.error());

  // A failed script ends the benchmark through main's return, so that the window and its display are closed.
  std::string failure;
  auto run = [&](const std::string& body) -> json {
    auto r = desktop.run(script(body));
    if (!r) {
      failure = "script failed: " + r.error();
      return json();
    }
    if (r->is_object() && r->contains("scriptError")) {
      failure = "script error: " + (*r)["scriptError"].dump();
      return json();
    }
    return *r;
  };

  // Send, then keep a heartbeat going until the turn ends; each script waits at most a few seconds.
  run(std::string("const PROFILE = ") + (profile ? "true" : "false") + ";\n" + R"(
    for (let i = 0; i < 200 && !window.__HALCYRA_TEST__; i++) await sleep(25);
    if (document.getElementById('copilot').hidden) document.getElementById('btn-copilot').click();
    const beat = { last: performance.now(), longest: 0, on: true, renderBefore: window.__HALCYRA_TEST__.copilot.renderMs() };
    window.__beat = beat;
    // Each beat is a MessageChannel message; the next one is posted from a timer, since a bare message loop
    // would starve the page's timers (the panel's 40 ms flush among them) in this engine.
    const channel = new MessageChannel();
    const plainTimeout = window.setTimeout.bind(window);
    const prof = { gaps: [], tasks: [], parses: 0, parseMs: 0, burst: 0, maxBurst: 0 };
    beat.prof = prof;
    if (PROFILE) {
      const wrap = (name, orig) => function (cb, ...rest) {
        if (typeof cb !== 'function') return orig(cb, ...rest);
        return orig(function (...a) {
          const s = performance.now();
          try { return cb.apply(this, a); } finally {
            const e = performance.now();
            // Force the layout the callback left pending, to time it apart.
            const log = document.getElementById('cp-log');
            void getComputedStyle(log.lastElementChild || log).color;
            const st = performance.now();
            void log.scrollHeight;
            const l = performance.now();
            if (l - s > 5) prof.tasks.push([name, Math.round(s - beat.started), Math.round(e - s), Math.round(st - e), Math.round(l - st)]);
          }
        }, ...rest);
      };
      window.setTimeout = wrap('timeout', window.setTimeout.bind(window));
      window.requestAnimationFrame = wrap('frame', window.requestAnimationFrame.bind(window));
      // The engine's own work after each frame's callbacks (style, layout, paint): from the end of a frame
      // callback to the task a message posted there runs in.
      prof.updates = [];
      const probe = new MessageChannel();
      let posted = 0;
      probe.port1.onmessage = () => {
        const took = performance.now() - posted;
        if (took > 5) prof.updates.push([Math.round(posted - beat.started), Math.round(took)]);
      };
      const frame = window.requestAnimationFrame;
      window.requestAnimationFrame = (cb) => frame((ts) => { try { cb(ts); } finally { posted = performance.now(); probe.port2.postMessage(0); } });
      const parse = JSON.parse;
      JSON.parse = function (...a) {
        const s = performance.now();
        try { return parse.apply(this, a); } finally { prof.parses++; prof.burst++; prof.parseMs += performance.now() - s; }
      };
    }
    // A second heartbeat from timers alone, to check the first one's own delivery.
    prof.timerLongest = 0; prof.timerGaps = [];
    let timerLast = performance.now();
    const timerBeat = () => {
      const now = performance.now();
      const gap = now - timerLast;
      prof.timerLongest = Math.max(prof.timerLongest, gap);
      if (gap > 50) prof.timerGaps.push([Math.round(timerLast - beat.started), Math.round(gap)]);
      timerLast = now;
      if (beat.on) plainTimeout(timerBeat, 0);
    };
    if (PROFILE) plainTimeout(timerBeat, 0);
    channel.port1.onmessage = () => {
      const now = performance.now();
      const gap = now - beat.last;
      beat.longest = Math.max(beat.longest, gap);
      if (gap > 50) prof.gaps.push([Math.round(beat.last - beat.started), Math.round(gap), prof.burst]);
      prof.maxBurst = Math.max(prof.maxBurst, prof.burst);
      prof.burst = 0;
      beat.last = now;
      if (beat.on) plainTimeout(() => channel.port2.postMessage(0), 0);
    };
    if (PROFILE) {
      // The same heartbeat on the idle page first: what the machine's load alone costs.
      beat.started = performance.now();
      beat.last = beat.started;
      channel.port2.postMessage(0);
      await sleep(2000);
      prof.idleLongest = beat.longest;
      prof.idleGaps = prof.gaps;
      prof.gaps = [];
      beat.longest = 0;
      prof.idleTimerLongest = prof.timerLongest;
      prof.timerLongest = 0; prof.timerGaps = [];
    }
    const area = document.getElementById('cp-text');
    area.value = 'Walk me through freeing disk space';
    document.getElementById('cp-form').requestSubmit();
    beat.started = performance.now();
    if (!PROFILE) channel.port2.postMessage(0);
    return 1;)");
  if (!failure.empty()) return fail(failure);
  json figures;
  for (int i = 0; i < 600; ++i) {
    figures = run("const EXPECTED = " + std::to_string(text.size()) + ";\n" + R"(
      const C = window.__HALCYRA_TEST__.copilot;
      // The turn ends with its done event or the reply of the send, whichever comes first: wait for both the
      // end and the whole text.
      const shownLength = () => { const items = C.items(); const l = items[items.length - 1]; return l && l.kind === 'assistant' ? l.text.length : 0; };
      const going = () => C.busy() || shownLength() < EXPECTED || C.rendering();
      const until = performance.now() + 5000;
      while (going() && performance.now() < until) await sleep(50);
      if (going()) return null;
      const beat = window.__beat;
      beat.on = false;
      const streamMs = performance.now() - beat.started;
      const items = C.items();
      const last = items[items.length - 1];
      window.__answer = last && last.kind === 'assistant' ? last.text : '';
      return { longest: beat.longest, streamMs, streamed: C.renderMs() - beat.renderBefore, chars: window.__answer.length, prof: beat.prof };)");
    if (!failure.empty()) return fail(failure);
    if (!figures.is_null()) break;
  }
  if (figures.is_null()) return fail("the turn did not end");
  // The floor, in a script of its own: one whole rendering of the final text in the same page.
  const json floor = run("return window.__HALCYRA_TEST__.copilot.renderWhole(window.__answer);");
  if (!failure.empty()) return fail(failure);
  figures["whole"] = floor;
  if (figures["chars"].get<std::size_t>() != text.size()) {
    return fail("the answer shown has " + figures["chars"].dump() + " characters, not " + std::to_string(text.size()));
  }
  const double longest = figures["longest"].get<double>();
  const double streamed = figures["streamed"].get<double>();
  const double whole = figures["whole"].get<double>();
  std::printf("answer: %zu bytes in 100-byte deltas, streamed in %.0f ms\n", text.size(),
              figures["streamMs"].get<double>());
  std::printf("longest heartbeat gap while streaming: %.1f ms (goal < 50 ms)\n", longest);
  std::printf("rendering during the stream: %.1f ms; one whole rendering: %.1f ms; ratio %.2f (goal <= 2)\n", streamed,
              whole, whole > 0 ? streamed / whole : 0.0);
  if (profile) {
    std::printf("profile: %s\n", figures["prof"].dump().c_str());
    // The cost of one small change once the whole answer is shown: a paragraph appended to the answer, then
    // the forced layout, under a few style variants.
    const json probe = run(std::string("const VARIANTS = [") +
                           (std::getenv("BENCH_VARIANTS") ? std::getenv("BENCH_VARIANTS") : "") + "];\n" + R"(
      const sh = document.styleSheets[0];
      const md = document.querySelector('.cp-msg.assistant:last-of-type .cp-md') || [...document.querySelectorAll('.cp-md')].pop();
      const log = document.getElementById('cp-log');
      const frame = () => new Promise((r) => requestAnimationFrame(() => { const s = performance.now(); setTimeout(() => r(performance.now() - s), 0); }));
      const round = (x) => Math.round(x * 10) / 10;
      const measure = async () => {
        const times = [];
        for (let i = 0; i < 5; i++) {
          await frame();
          const p = document.createElement('p'); p.textContent = 'probe ' + i;
          md.append(p);
          const s = performance.now();
          void log.scrollHeight;
          const layout = performance.now() - s;
          log.scrollTop = log.scrollHeight;
          const update = await frame();
          times.push([round(layout), round(update)]);
        }
        return times;
      };
      // A flush's worth of new text (about 4 KB, new to the page each time), laid out on its own.
      const measure4k = async () => {
        const times = [];
        for (let i = 0; i < 5; i++) {
          await frame();
          const frag = window.__HALCYRA_TEST__.copilot.renderFragment(window.__answer.slice(i * 4000, i * 4000 + 4000));
          const added = [...frag.childNodes];
          const s = performance.now();
          md.append(frag);
          void log.scrollHeight;
          const layout = performance.now() - s;
          log.scrollTop = log.scrollHeight;
          const update = await frame();
          for (const n of added) n.remove();
          times.push([round(layout), round(update)]);
        }
        return times;
      };
      const out = { base: await measure(), base4k: await measure4k() };
      const timed = (f) => { f(); const s = performance.now(); void log.scrollHeight; return round(performance.now() - s); };
      const C = window.__HALCYRA_TEST__.copilot;
      out.append20k = [];
      out.full = [];
      for (let i = 0; i < 3; i++) {
        await frame();
        const frag = C.renderFragment(window.__answer.slice(0, 20000));
        const n = frag.childNodes.length;
        out.append20k.push(timed(() => md.append(frag)));
        for (let k = 0; k < n; k++) md.lastChild.remove();
        await frame();
        out.full.push(timed(() => { log.style.paddingLeft = (11 + i) + 'px'; }));
      }
      log.style.paddingLeft = '';
      const indicator = document.querySelector('.cp-thinking');
      indicator.hidden = false;
      out.indicator = await measure();
      indicator.hidden = true;
      for (const v of VARIANTS) {
        const at = sh.cssRules.length;
        sh.insertRule(v, at);
        void log.scrollHeight;
        await frame();
        out[v] = await measure();
        indicator.hidden = false;
        out[v + ' +indicator'] = await measure();
        indicator.hidden = true;
        out[v + ' 4k'] = await measure4k();
        sh.deleteRule(at);
      }
      out.children = md.childElementCount;
      return out;)");
    std::printf("layout probe: %s\n", probe.dump().c_str());
  }
  return 0;
}
