// Rendering a streamed copilot answer, end to end, in the real window (the halcyra program under Xvfb, driven by
// WebKitWebDriver): a stand-in provider in this process streams a Markdown answer of about 1 MB (paragraphs,
// lists, code blocks) in 100-byte deltas, 1,000 a second. Measured in the page:
//   - the longest gap of a heartbeat (a MessageChannel loop stamping performance.now()) while the answer streams;
//   - the main-thread time the panel spent rendering the answer during the whole stream, against one whole
//     rendering of the final text in the same page (the renderer's own floor).
// Goals: the longest gap under 50 ms; the streamed rendering at most 2 times the whole rendering.
//
//   xvfb-run is not needed (the harness starts its own display):
//   build/release/bench/bench_copilot_render [kilobytes]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The window driver of the tests (one definition, compiled into this program too) and the provider stand-in.
#include "tests/desktop/webdriver.cpp"
#include "tests/support/provider_peer.hpp"

namespace {

using nlohmann::json;

std::string script(const std::string& body) {
  return "const done = arguments[0]; const ipc = window.__HALCYRA_IPC__;\n"
         "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "(async () => {\n" + body + "\n})().then(done, (e) => done({scriptError: String(e && e.stack || e)}));";
}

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
    out += "```sh\ndu -xh /var | sort -h | tail -n 20\njournalctl --vacuum-size=200M\nls -la /var/log/" + k + "\n```\n\n";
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
  const long kilobytes = argc > 1 ? std::atol(argv[1]) : 1000;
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

  // Send, then keep a heartbeat going until the turn ends; each script waits at most a few seconds.
  run(R"(
    for (let i = 0; i < 200 && !window.__HALCYRA_TEST__; i++) await sleep(25);
    if (document.getElementById('copilot').hidden) document.getElementById('btn-copilot').click();
    const beat = { last: performance.now(), longest: 0, on: true, renderBefore: window.__HALCYRA_TEST__.copilot.renderMs() };
    window.__beat = beat;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      const now = performance.now();
      beat.longest = Math.max(beat.longest, now - beat.last);
      beat.last = now;
      if (beat.on) channel.port2.postMessage(0);
    };
    const area = document.getElementById('cp-text');
    area.value = 'Walk me through freeing disk space';
    document.getElementById('cp-form').requestSubmit();
    beat.started = performance.now();
    channel.port2.postMessage(0);
    return 1;)");
  json figures;
  for (int i = 0; i < 600; ++i) {
    figures = run(R"(
      const C = window.__HALCYRA_TEST__.copilot;
      for (let i = 0; i < 100 && C.busy(); i++) await sleep(50);
      if (C.busy()) return null;
      const beat = window.__beat;
      beat.on = false;
      const streamMs = performance.now() - beat.started;
      const items = C.items();
      const last = items[items.length - 1];
      const text = last && last.kind === 'assistant' ? last.text : '';
      const streamed = C.renderMs() - beat.renderBefore;
      const wholes = [C.renderWhole(text), C.renderWhole(text), C.renderWhole(text)].sort((a, b) => a - b);
      return { longest: beat.longest, streamMs, streamed, whole: wholes[1], chars: text.length };)");
    if (!figures.is_null()) break;
  }
  if (figures.is_null()) return fail("the turn did not end");
  if (figures["chars"].get<std::size_t>() != text.size()) {
    return fail("the answer shown has " + figures["chars"].dump() + " characters, not " + std::to_string(text.size()));
  }
  const double longest = figures["longest"].get<double>();
  const double streamed = figures["streamed"].get<double>();
  const double whole = figures["whole"].get<double>();
  std::printf("answer: %zu bytes in 100-byte deltas, streamed in %.0f ms\n", text.size(), figures["streamMs"].get<double>());
  std::printf("longest heartbeat gap while streaming: %.1f ms (goal < 50 ms)\n", longest);
  std::printf("rendering during the stream: %.1f ms; one whole rendering: %.1f ms; ratio %.2f (goal <= 2)\n", streamed,
              whole, whole > 0 ? streamed / whole : 0.0);
  return 0;
}
