// A small program around the desktop window for the end-to-end tests: it serves a test page and answers a
// few test commands. Started by WebKitWebDriver with --automation.

#include "platform/desktop/app.hpp"
#include "platform/desktop/policy.hpp"
#include "tests/desktop/support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace hal::testapp {
const desktop::AssetTable& assets();
}

namespace {

using json = nlohmann::ordered_json;
using hal::desktop::Channel;
using hal::desktop::Responder;

// The bytes of binary message i of a stream: its number, then a pattern of `size` bytes.
std::vector<std::uint8_t> stream_bytes(std::uint32_t i, std::size_t size) {
  std::vector<std::uint8_t> out(4 + size);
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
  for (std::size_t k = 0; k < size; ++k) out[4 + k] = static_cast<std::uint8_t>((k * 31 + i) & 0xff);
  return out;
}

bool send_item(const Channel& channel, std::uint32_t i, std::size_t size) {
  if (i % 2 == 0) return channel.send_bytes(stream_bytes(i, size));
  return channel.send_json(json{{"n", i}, {"text", "é ✓ \"quoted\""}}.dump());
}

// A producer that sends until its channel reports the page gone.
struct Ticker {
  std::atomic<bool> running{false};
  std::atomic<bool> stopped_by_send{false};
  std::atomic<bool> close_callback{false};
  std::atomic<std::uint32_t> sent{0};
};

}  // namespace

int main(int argc, char** argv) {
  hal::desktop::AppConfig config;
  config.identifier = "com.halcyradesk.app";
  config.version = "0.2.2";
  config.window.title = "Halcyra";
  config.assets = &hal::testapp::assets();
  config.window.url = "index.html";
  config.content_security_policy = hal::desktop::content_security_policy(hal::testing::kPolicy,
                                                                         config.assets->script_hashes);
  hal::desktop::App app(config);
  static Ticker ticker;

  app.command("echo", [](json args, Responder r) { r.resolve(args.value("value", json()).dump()); });
  app.command("fail", [](json, Responder r) {
    r.reject(json{{"parts", json::array({json{{"code", "test.failed"}, {"params", {{"n", "1"}}}}})}}.dump());
  });
  app.command("late", [](json args, Responder r) {
    std::thread([r, value = args.value("value", json())] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r.resolve(value.dump());
    }).detach();
  });
  app.command("drop", [](json, Responder) {});
  app.command("twice", [](json, Responder r) {
    r.resolve("1");
    r.resolve("2");
    r.reject("3");
  });
  app.command("throws", [](json args, Responder) { (void)args.at("missing"); });
  // Sends `count` messages alternating binary and JSON: `before` of them before answering, the rest from
  // another thread after the answer.
  app.command("stream", [](json args, Responder r) {
    auto channel = r.channel(args.value("onEvent", json()));
    if (!channel) return r.refuse(channel.error());
    const auto count = args.value("count", 0u);
    const auto before = args.value("before", 0u);
    const auto size = args.value("size", std::size_t{16});
    for (std::uint32_t i = 0; i < before && i < count; ++i) send_item(*channel, i, size);
    r.resolve(std::to_string(count));
    std::thread([ch = *channel, before, count, size] {
      for (std::uint32_t i = before; i < count; ++i) send_item(ch, i, size);
    }).detach();
  });
  // A producer that runs until its channel reports the page gone; it leaves marker files in the data folder
  // ("ticker-stopped" when a send failed, "ticker-closed" when the close callback ran) for tests that lose
  // their page, and so their way of asking.
  app.command("ticker", [&app](json args, Responder r) {
    auto channel = r.channel(args.value("onEvent", json()));
    if (!channel) return r.refuse(channel.error());
    if (ticker.running.exchange(true)) return r.refuse("a ticker is running");
    ticker.stopped_by_send = false;
    ticker.close_callback = false;
    ticker.sent = 0;
    const auto dir = app.data_dir();
    channel->on_close([dir] {
      ticker.close_callback = true;
      std::ofstream(dir / "ticker-closed") << "closed";
    });
    std::thread([ch = *channel, dir] {
      for (std::uint32_t i = 0;; ++i) {
        if (!ch.send_json(json{{"tick", i}}.dump())) break;
        ++ticker.sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ticker.stopped_by_send = true;
      ticker.running = false;
      std::ofstream(dir / "ticker-stopped") << ticker.sent.load();
    }).detach();
    r.resolve("null");
  });
  app.command("ticker_status", [](json, Responder r) {
    r.resolve(json{{"running", ticker.running.load()},
                   {"stoppedBySend", ticker.stopped_by_send.load()},
                   {"closeCallback", ticker.close_callback.load()},
                   {"sent", ticker.sent.load()}}
                  .dump());
  });
  app.command("emit", [&app](json args, Responder r) {
    app.emit(args.value("event", std::string()), args.value("payload", json()).dump());
    r.resolve("null");
  });
  // Sends `count` binary messages of `size` bytes and keeps the channel, so that "held_undelivered" can tell
  // how much of it the page has not acknowledged yet.
  static std::mutex held_mutex;
  static std::vector<Channel> held;
  app.command("held", [](json args, Responder r) {
    auto channel = r.channel(args.value("onEvent", json()));
    if (!channel) return r.refuse(channel.error());
    const auto count = args.value("count", 0u);
    const auto size = args.value("size", std::size_t{16});
    for (std::uint32_t i = 0; i < count; ++i) channel->send_bytes(std::vector<std::uint8_t>(size, 7));
    std::lock_guard lock(held_mutex);
    held.push_back(*channel);
    r.resolve(std::to_string(channel->id()));
  });
  app.command("held_undelivered", [](json args, Responder r) {
    const auto id = args.value("id", 0u);
    std::lock_guard lock(held_mutex);
    for (const auto& channel : held) {
      if (channel.id() == id) return r.resolve(std::to_string(channel.undelivered()));
    }
    r.refuse("no such channel");
  });
  app.command("transport", [](json, Responder r) { r.resolve(json(r.channel_transport()).dump()); });
  app.command("data_dir", [&app](json, Responder r) { r.resolve(json(app.data_dir().string()).dump()); });
  // With --slow-setup the setup step lasts until the test puts the file "setup-go" into the data folder (30 s at
  // most); "setup_ended_at" answers when it ended (wall clock, milliseconds).
  static std::atomic<double> setup_ended_at{0};
  if (std::any_of(argv, argv + argc, [](const char* arg) { return std::string_view(arg) == "--slow-setup"; })) {
    app.setup([](hal::desktop::App& self) -> std::expected<void, std::string> {
      for (int i = 0; i < 3000 && !std::filesystem::exists(self.data_dir() / "setup-go"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      setup_ended_at =
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      return {};
    });
  }
  app.command("setup_ended_at", [](json, Responder r) { r.resolve(json(setup_ended_at.load()).dump()); });
  app.fallback([](const std::string& name, json&, Responder& r) {
    if (!name.starts_with("fallback_")) return false;
    r.resolve(json("fallback " + name).dump());
    return true;
  });
  app.run(argc, argv);
}
