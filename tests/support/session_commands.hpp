#pragma once
// What the tests of local shells, serial ports and session logs share: a channel that records frames and counts what
// the page has not acknowledged, the dispatcher with the local, serial and session-log commands, and waiting for a
// condition.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/session_log_state.hpp"
#include "core/local/session.hpp"
#include "core/serial/session.hpp"
#include "core/session/flow.hpp"
#include "core/session/registry.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace hal::terminal_test {

using namespace std::chrono_literals;

using hal::testing::eventually;

// The page end of a channel. With `counting`, its flow reports the output not yet acknowledged.
class TestChannel : public hal::testing::RecordingChannel {
 public:
  explicit TestChannel(bool counting = false) {
    if (counting) flow_ = std::make_shared<session::Flow>([this] { return sent_.load() - acked_.load(); });
  }
  bool send_bytes(Bytes bytes) override {
    const std::size_t output = !bytes.empty() && bytes[0] == 0 ? bytes.size() - 1 : 0;
    if (!RecordingChannel::send_bytes(std::move(bytes))) return false;
    sent_ += output;
    return true;
  }
  session::FlowPtr flow() override { return flow_; }

  void ack_all() {
    acked_ = sent_.load();
    if (flow_) flow_->wake();
  }
  // The output's size, without copying it (a test that polls must not hold the channel up).
  std::size_t output_size() { return sent_.load(); }
  // Whether the text is in the output's last `tail` bytes, copying only those.
  bool output_tail_has(std::string_view text, std::size_t tail = 4096) {
    return with_frames([&](const std::vector<Bytes>& frames) {
      std::string end;
      for (auto f = frames.rbegin(); f != frames.rend() && end.size() < tail; ++f) {
        if (!f->empty() && (*f)[0] == 0) end.insert(end.begin(), f->begin() + 1, f->end());
      }
      return end.find(text) != std::string::npos;
    });
  }
  std::vector<std::size_t> output_sizes() {
    return with_frames([](const std::vector<Bytes>& frames) {
      std::vector<std::size_t> out;
      for (const auto& f : frames) {
        if (!f.empty() && f[0] == 0) out.push_back(f.size() - 1);
      }
      return out;
    });
  }
  // The closed frames' bodies (JSON lists of parts).
  std::vector<std::string> closed() {
    return with_frames([](const std::vector<Bytes>& frames) {
      std::vector<std::string> out;
      for (const auto& f : frames) {
        if (!f.empty() && f[0] == 4) out.emplace_back(f.begin() + 1, f.end());
      }
      return out;
    });
  }
  bool last_is_closed() {
    return with_frames([](const std::vector<Bytes>& frames) {
      return !frames.empty() && !frames.back().empty() && frames.back()[0] == 4;
    });
  }
  std::size_t frame_count() {
    return with_frames([](const std::vector<Bytes>& frames) { return frames.size(); });
  }

 private:
  std::atomic<std::uint64_t> sent_{0}, acked_{0};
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
    auto logs = app::SessionLogState::create(dir_.path());
    ASSERT_TRUE(logs.has_value());
    logs_ = std::move(*logs);
    app::register_store_commands(d_, *data_);
    app::register_local_commands(d_, runtime_, local_);
    app::register_serial_commands(d_, runtime_, *data_, serial_);
    app::register_session_log_commands(d_, runtime_, logs_);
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
  std::shared_ptr<app::SessionLogState> logs_;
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
