#pragma once
// What the terminal tests share: a channel that records frames and counts what the page has not acknowledged,
// the dispatcher with the local, serial and tools commands, and waiting for a condition.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/tools_state.hpp"
#include "core/local/session.hpp"
#include "core/serial/session.hpp"
#include "core/session/flow.hpp"
#include "core/session/registry.hpp"
#include "tests/app/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::terminal_test {

using namespace std::chrono_literals;

using hal::testing::eventually;

// The page end of a channel. With `counting`, its flow reports the output not yet acknowledged.
class TestChannel : public session::Channel {
 public:
  explicit TestChannel(bool counting = false) {
    if (counting) {
      flow_ = std::make_shared<session::Flow>([this] {
        std::lock_guard lock(mu_);
        return sent_ - acked_;
      });
    }
  }
  bool send_bytes(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    if (!bytes.empty() && bytes[0] == 0) sent_ += bytes.size() - 1;
    frames_.push_back(std::move(bytes));
    return true;
  }
  bool send_json(std::string) override { return false; }
  session::FlowPtr flow() override { return flow_; }

  void ack_all() {
    {
      std::lock_guard lock(mu_);
      acked_ = sent_;
    }
    if (flow_) flow_->wake();
  }
  void go_away() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  // The output's size, without copying it (a test that polls must not hold the channel up).
  std::size_t output_size() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : frames_) {
      if (!f.empty() && f[0] == 0) out.append(f.begin() + 1, f.end());
    }
    return out;
  }
  std::vector<std::size_t> output_sizes() {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> out;
    for (const auto& f : frames_) {
      if (!f.empty() && f[0] == 0) out.push_back(f.size() - 1);
    }
    return out;
  }
  // The closed frames' bodies (JSON lists of parts).
  std::vector<std::string> closed() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : frames_) {
      if (!f.empty() && f[0] == 4) out.emplace_back(f.begin() + 1, f.end());
    }
    return out;
  }
  bool last_is_closed() {
    std::lock_guard lock(mu_);
    return !frames_.empty() && !frames_.back().empty() && frames_.back()[0] == 4;
  }
  std::size_t frame_count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::uint64_t sent_ = 0, acked_ = 0;
  bool gone_ = false;
  session::FlowPtr flow_;
};

// The dispatcher with the local, serial and log commands over a fresh data folder.
class CommandsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto loaded = app::load_data_state(dir_.path(), vault::KdfParams{64, 1, 1});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    data_ = std::move(*loaded);
    auto tools = app::ToolsState::create(dir_.path());
    ASSERT_TRUE(tools.has_value());
    tools_ = std::move(*tools);
    app::register_store_commands(d_, *data_);
    app::register_local_commands(d_, runtime_, local_);
    app::register_serial_commands(d_, runtime_, *data_, serial_);
    app::register_tools_commands(d_, runtime_, tools_);
  }

  // A session's reader thread posts its last events to the runtime after the session is closed, so every
  // session a test opened is closed, and its closed frame awaited, before the runtime goes.
  void TearDown() override {
    for (const auto& o : opened_) (void)call(o.kind + "_close", R"({"sessionId":")" + o.id.to_string() + R"("})");
    for (const auto& o : opened_) {
      EXPECT_TRUE(hal::testing::eventually([&] { return o.channel->last_is_closed(); })) << o.kind << " session";
    }
  }

  std::pair<bool, std::string> call(std::string name, std::string payload,
                                    std::shared_ptr<TestChannel> channel = nullptr) {
    auto r = std::make_shared<app::Capture>();
    const std::string kind = name == "local_open" ? "local" : name == "serial_open" ? "serial" : "";
    d_.dispatch(app::Request{std::move(name), json::Value::parse(payload), r,
                             [channel](std::uint64_t n) -> session::ChannelPtr { return n == 1 ? channel : nullptr; }});
    auto answer = r->get();
    if (answer.first && !kind.empty() && channel) opened_.push_back({kind, session_id(answer.second), channel});
    return answer;
  }
  std::string ok(std::string name, std::string payload, std::shared_ptr<TestChannel> channel = nullptr) {
    auto [good, json] = call(std::move(name), std::move(payload), std::move(channel));
    EXPECT_TRUE(good) << json;
    return json;
  }
  static Uuid session_id(const std::string& reply) { return *Uuid::parse(reply.substr(1, reply.size() - 2)); }

  testing::TempDir dir_;
  // Before the sessions, so that it outlives them.
  rt::Runtime runtime_{3, 4};
  std::unique_ptr<app::DataState> data_;
  std::shared_ptr<app::ToolsState> tools_;
  // The registry of every session; local_ and serial_ name it where a test looks at shells or ports.
  std::shared_ptr<session::Registry> sessions_ = std::make_shared<session::Registry>();
  const std::shared_ptr<session::Registry>& local_ = sessions_;
  const std::shared_ptr<session::Registry>& serial_ = sessions_;
  app::Dispatcher d_{runtime_};

 private:
  struct Opened {
    std::string kind;
    Uuid id;
    std::shared_ptr<TestChannel> channel;
  };
  std::vector<Opened> opened_;
};

}  // namespace hal::terminal_test
