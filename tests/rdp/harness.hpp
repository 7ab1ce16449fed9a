#pragma once
// What the RDP tests share: a recording tab channel that reads the frames back, and a fixture that
// registers the store, SSH and RDP commands over a private data folder and calls them as the page would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/log/log.hpp"
#include "core/rdp/command.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/rdp/peers.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::rdp::test {

using namespace std::chrono_literals;

using hal::testing::eventually;

// The suites' log: warnings, and the RDP module's debug lines, on standard error.
inline void log_to_stderr() {
  (void)log::install_subscriber("warn,halcyra::rdp=debug", false,
                                [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
}

// A display with a root colour and freerdp-shadow-cli (NLA) sharing it, in a folder of their own.
struct ShadowDesk {
  ShadowDesk(const std::string& name, int width, int height, const std::string& colour = "#336699")
      : dir(name), display(dir.path(), width, height, colour), shadow(dir.path() / "shadow", display) {}
  [[nodiscard]] std::string shadow_log() const {
    return run("tail -n 20 " + (dir.path() / "shadow/shadow.log").string());
  }
  hal::testing::TempDir dir;
  Display display;
  Shadow shadow;
};

class Channel : public hal::testing::RecordingChannel {
 public:
  // Tags in order (frames as 1, sizes as 2 with their size).
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& f : frames()) {
      if (f.empty()) continue;
      if (f[0] == 2) out.push_back("size " + std::to_string(f[1] | f[2] << 8) + "x" + std::to_string(f[3] | f[4] << 8));
      else if (f[0] == 1) out.push_back("frame");
      else out.push_back(std::to_string(f[0]) + std::string(f.begin() + 1, f.end()));
    }
    return out;
  }
  std::vector<std::string> notices_and_closed() {
    std::vector<std::string> out;
    for (auto& k : kinds()) {
      if (k[0] == '3' || k[0] == '4') out.push_back(k);
    }
    return out;
  }
  bool has_frame() {
    for (const auto& f : frames()) {
      if (!f.empty() && f[0] == 1) return true;
    }
    return false;
  }
  bool closed() {
    for (const auto& f : frames()) {
      if (!f.empty() && f[0] == 4) return true;
    }
    return false;
  }
  std::string sample() {
    std::string out;
    for (const auto& f : frames()) {
      if (f.empty() || f[0] != 1) continue;
      char b[96];
      std::snprintf(b, sizeof b, "[%d,%d %dx%d: %02x%02x%02x%02x] ", f[1] | f[2] << 8, f[3] | f[4] << 8,
                    f[5] | f[6] << 8, f[7] | f[8] << 8, f[9], f[10], f[11], f[12]);
      out += b;
      std::map<std::uint32_t, int> colours;
      for (std::size_t i = 9; i + 4 <= f.size(); i += 4)
        colours[static_cast<std::uint32_t>(f[i] << 16 | f[i + 1] << 8 | f[i + 2])]++;
      for (auto [c, n] : colours) out += std::to_string(c) + ":" + std::to_string(n) + " ";
    }
    return out;
  }
  // Whether some frame holds a pixel of this colour.
  bool frame_with(std::array<std::uint8_t, 4> rgba) {
    for (const auto& f : frames()) {
      if (f.empty() || f[0] != 1) continue;
      for (std::size_t i = 9; i + 4 <= f.size(); i += 4) {
        // Shadow's codec is lossy: a few units off in each channel.
        const auto near = [&](std::size_t k) { return std::abs(int{f[i + k]} - int{rgba[k]}) <= 8; };
        if (near(0) && near(1) && near(2) && f[i + 3] == rgba[3]) return true;
      }
    }
    return false;
  }
};

class CommandsFixture : public ::testing::Test {
 protected:
  using Request = app::Request;
  using Capture = app::Capture;
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto loaded = app::load_data_state(data_.path(), vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    state_ = std::move(*loaded);
    app::register_store_commands(d_, *state_);
    app::register_ssh_commands(d_, runtime_, *state_, sessions_);
    app::register_rdp_commands(d_, runtime_, *state_, sessions_, rdp_setup());
  }
  // The RDP commands' setup: the system resolver, a private FreeRDP folder and the linked-in client, unless a test
  // says otherwise.
  virtual app::RdpSetup rdp_setup() {
    return app::RdpSetup{.config_dir = data_.path() / "freerdp", .connect = rdp::rdp_connect};
  }

  // Sessions a failed test left open end before the runtime they use does.
  void TearDown() override {
    for (const auto& [id, info] : sessions_->infos()) {
      (void)info;
      close(id);
    }
    EXPECT_TRUE(eventually([&] { return sessions_->infos().empty(); }));
  }

  std::pair<bool, std::string> call(std::string name, std::string payload, std::shared_ptr<Channel> channel = nullptr) {
    auto r = std::make_shared<Capture>();
    d_.dispatch(Request{std::move(name), json::Value::parse(payload), r,
                        [channel](std::uint64_t n) -> session::ChannelPtr { return n == 1 ? channel : nullptr; }});
    return r->get();
  }
  std::string ok(std::string name, std::string payload) {
    auto [good, json] = call(std::move(name), std::move(payload));
    EXPECT_TRUE(good) << json;
    return json;
  }

  void save(const std::string& id, const std::string& host, std::uint16_t port, const std::string& protocol = "rdp") {
    ok("tree_save_connection", R"({"connection":{"id":")" + id + R"(","name":"desk","protocol":")" + protocol +
                                   R"(","host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"username":")" +
                                   kUser + R"("},"forgetSecret":false})");
  }
  std::pair<bool, std::string> open(const std::string& id, std::shared_ptr<Channel> ch,
                                    const std::string& extra = std::string(R"("secret":")") + kPassword +
                                                               R"(","remember":false)") {
    return call("rdp_open", R"({"connectionId":")" + id + R"(",)" + extra + R"(,"onEvent":"__CHANNEL__:1"})",
                std::move(ch));
  }
  static Uuid session_id(const std::string& reply) { return *Uuid::parse(reply.substr(1, reply.size() - 2)); }
  std::string close(const Uuid& id) { return ok("session_close", R"({"sessionId":")" + id.to_string() + R"("})"); }
  // A screenshot of an open session, or its error.
  rdp::ScreenshotReply screenshot(const Uuid& id) {
    auto found = sessions_->find<rdp::RdpSession>(id);
    if (!found) return std::unexpected(Error::message("no RDP session"));
    return boost::asio::co_spawn(runtime_.executor(), rdp::rdp_screenshot(std::move(*found)), boost::asio::use_future)
        .get();
  }
  std::string trust_file() {
    std::ifstream in(data_.path() / "rdp_trust.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  hal::testing::TempDir data_{"halcyra-rdp-data"};
  rt::Runtime runtime_;
  app::Dispatcher d_{runtime_};
  std::unique_ptr<app::DataState> state_;
  std::shared_ptr<session::Registry> sessions_ = std::make_shared<session::Registry>();
};

}  // namespace hal::rdp::test
