#pragma once
// Internal: the back-end's view of one loaded page (its channels, listeners and queued messages), the
// pending answer of one command, and the hand-over of work to the main thread.

#include "platform/desktop/wire.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace hal::desktop::detail {

// Runs `fn` on the thread that runs the default GLib main context, after everything posted before it.
void post_to_main(std::function<void()> fn);

// Hands a batch of raw records (wire.hpp) to the page `page_id`; called on the main thread. `delivered` is called on
// the main thread once the page has taken the batch (or the page is gone): only then is the next batch handed over, so
// that what arrives meanwhile travels together and the page is never handed more batches than it can take.
using Deliver = std::function<void(const std::string& page_id, std::string batch, std::function<void()> delivered)>;

struct ChannelState;

// Channels and listeners of one page. Lives from the page's first command until the page goes away
// (close()); channels that producers still hold keep it as a husk whose sends fail.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  // The largest batch handed to the page at once.
  static constexpr std::size_t kMaxBatch = std::size_t{8} << 20;

  PageSession(std::string id, Deliver deliver);

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] bool live() const { return live_.load(); }
  // How batches reach the page: "shared-memory", "base64" or "pending"; set before the page's first command.
  std::function<std::string()> transport;

  // Any thread: queues a record; false once the page has gone away.
  bool send(std::string record);
  // Any thread: the channel that `value` refers to.
  [[nodiscard]] std::expected<std::shared_ptr<ChannelState>, std::string> channel(const nlohmann::ordered_json& value);
  // Called by the last copy of a channel: the page is told that it has ended.
  void channel_dropped(std::uint32_t id);
  // Main thread: the page has consumed `bytes` more of the channel's messages.
  void acknowledge(std::uint32_t channel, std::uint64_t bytes);

  // Main thread.
  bool listen(std::uint32_t listener, std::string event);
  void unlisten(std::uint32_t listener);
  void emit(std::string_view event, std::string_view payload);
  // Main thread: the page has gone away. Every live channel closes (its close callbacks run), listeners and
  // queued messages are dropped.
  void close();

 private:
  void drain();

  const std::string id_;
  const Deliver deliver_;
  std::atomic<bool> live_{true};
  bool in_flight_ = false;  // main thread only: a batch is with the page
  wire::Outbox outbox_;
  std::mutex mutex_;  // guards channels_ and ended_
  std::unordered_map<std::uint32_t, std::weak_ptr<ChannelState>> channels_;
  std::unordered_set<std::uint32_t> ended_;
  std::map<std::uint32_t, std::string> listeners_;  // main thread only; in order of registration
};

struct ChannelState {
  ChannelState(std::shared_ptr<PageSession> owner, std::uint32_t channel) : page(std::move(owner)), id(channel) {}
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  // Marks the channel closed and runs its close callbacks; main thread.
  void close();
  // Counts bytes handed to the page (any thread) and bytes it acknowledged (main thread; never more than
  // were sent), then runs the acknowledgement callback.
  void sent(std::uint64_t bytes);
  void acknowledged(std::uint64_t bytes);

  const std::shared_ptr<PageSession> page;
  const std::uint32_t id;
  std::atomic<bool> closed{false};
  std::mutex mutex;  // guards on_close and on_ack
  std::vector<std::function<void()>> on_close;
  std::function<void()> on_ack;
  // Bytes of messages sent and not yet acknowledged by the page as consumed.
  std::atomic<std::uint64_t> undelivered{0};
};

// One pending command. `sink` receives the answer exactly once, on whichever thread answers: ok with the
// reply's JSON text, or not ok with the rejection value's JSON text.
struct Call {
  Call(std::string name, std::shared_ptr<PageSession> owner, std::function<void(bool ok, std::string body)> answer_sink)
      : command(std::move(name)), page(std::move(owner)), sink(std::move(answer_sink)) {}
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // False when the call was already answered.
  bool answer(bool ok, std::string body);

  const std::string command;
  const std::shared_ptr<PageSession> page;
  std::function<void(bool ok, std::string body)> sink;
  std::atomic<bool> answered{false};
};

}  // namespace hal::desktop::detail
