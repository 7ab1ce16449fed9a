/*
 * Carries messages from any thread to one page and answers to its commands. A channel message is
 * counted as undelivered, queued in the session's outbox and drained on the main thread, one batch
 * at a time; the page's acknowledgements lower the count again. A channel's shared state keeps its
 * session alive, while the session holds the state weakly, so dropping the last copy ends the
 * channel and tells the page. Closing a session first marks it dead, then closes its channels.
 * Callbacks are run with the locks released, because they may call back into the same objects.
 */
#include "platform/desktop/page.hpp"

#include "platform/desktop/app.hpp"
#include "platform/desktop/channel.hpp"

#include <glib.h>

#include <algorithm>
#include <deque>

namespace hal::desktop::detail {
namespace {

// One idle source drains every posted closure in posting order.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::run, this, nullptr);
  }

 private:
  static gboolean run(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue->mutex_);
      batch.swap(queue->pending_);
      // Cleared under the same lock as the swap: a closure posted from now on finds it false and
      // adds a new idle source, so none is left behind. The batch then runs unlocked, and its
      // closures may post more.
      queue->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
};

MainQueue& main_queue() {
  // Never destroyed: producers on other threads may still post while the process ends.
  static auto* queue = new MainQueue;
  return *queue;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void post_to_main(std::function<void()> fn) { main_queue().post(std::move(fn)); }

PageSession::PageSession(std::string id, Deliver deliver) : id_(std::move(id)), deliver_(std::move(deliver)) {}

bool PageSession::send(std::string record) {
  if (!live()) return false;
  if (outbox_.push(std::move(record))) {
    // The closure holds a shared pointer, so the session outlives a drain that is still waiting in
    // the main queue.
    post_to_main([self = shared_from_this()] { self->drain(); });
  }
  return true;
}

void PageSession::drain() {
  if (!live()) {
    outbox_.clear();
    return;
  }
  // One batch with the page at a time; the records that arrive meanwhile stay queued (the outbox stays
  // scheduled, so no other drain is posted) and leave together when the page has taken it.
  if (in_flight_) return;
  std::string batch = outbox_.take(kMaxBatch);
  if (batch.empty()) return;
  in_flight_ = true;
  // Completion clears the flag before draining again; in the other order the nested drain would
  // return at once and the queued records would stay.
  deliver_(id_, std::move(batch), [self = shared_from_this()] {
    self->in_flight_ = false;
    self->drain();
  });
}

std::expected<std::shared_ptr<ChannelState>, std::string> PageSession::channel(const nlohmann::ordered_json& value) {
  auto id = wire::parse_channel_reference(value);
  if (!id) return std::unexpected(id.error());
  std::lock_guard lock(mutex_);
  auto ended = [&] {
    return std::unexpected("invalid channel value `" + wire::channel_reference(*id) + "`: the channel has ended");
  };
  if (ended_.contains(*id)) return ended();
  if (auto it = channels_.find(*id); it != channels_.end()) {
    if (auto state = it->second.lock()) return state;
    return ended();  // its last copy is being dropped right now
  }
  auto state = std::make_shared<ChannelState>(shared_from_this(), *id);
  // close() clears live_ before it takes this mutex. A channel made here therefore either sees the
  // page as gone, or is in the map by the time close() collects the open ones.
  if (!live()) state->closed = true;
  channels_.emplace(*id, state);
  return state;
}

void PageSession::channel_dropped(std::uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    channels_.erase(id);
    // The id is remembered, so a later reference to it is refused instead of making a second
    // channel under an id the page has dropped.
    ended_.insert(id);
  }
  send(wire::raw_record(wire::Kind::end, id, {}));
}

bool PageSession::listen(std::uint32_t listener, std::string event) {
  if (!live()) return false;
  // A listener id already in use keeps its first event name, and the call returns false.
  return listeners_.emplace(listener, std::move(event)).second;
}

void PageSession::unlisten(std::uint32_t listener) { listeners_.erase(listener); }

void PageSession::emit(std::string_view event, std::string_view payload) {
  // The body is built per listener because it carries the listener's id. Sending only queues the
  // record, so the map does not change during the loop.
  for (const auto& [listener, name] : listeners_) {
    if (name == event)
      send(wire::raw_record(wire::Kind::event, listener, bytes_of(wire::event_body(event, listener, payload))));
  }
}

void PageSession::close() {
  // The exchange lets one call through, and sends fail from here on, before the queue is emptied.
  if (!live_.exchange(false)) return;
  outbox_.clear();
  listeners_.clear();
  std::vector<std::shared_ptr<ChannelState>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : channels_) {
      if (auto state = weak.lock()) open.push_back(std::move(state));
    }
  }
  // Close callbacks run outside the lock: they may drop the last copy of their channel.
  for (auto& state : open) state->close();
}

void PageSession::acknowledge(std::uint32_t channel, std::uint64_t bytes) {
  // Declared outside the locked block on purpose: if this becomes the last copy, its destructor
  // calls channel_dropped, which takes the same mutex and would deadlock.
  std::shared_ptr<ChannelState> state;
  {
    std::lock_guard lock(mutex_);
    if (auto it = channels_.find(channel); it != channels_.end()) state = it->second.lock();
  }
  if (state) state->acknowledged(bytes);
}

ChannelState::~ChannelState() { page->channel_dropped(id); }

void ChannelState::sent(std::uint64_t bytes) { undelivered.fetch_add(bytes); }

void ChannelState::acknowledged(std::uint64_t bytes) {
  std::uint64_t now = undelivered.load();
  // A failed exchange reloads `now`, so the subtraction is redone on the current value. The count
  // stops at zero: with 100 outstanding, an acknowledgement of 150 takes off 100 and does not
  // wrap.
  while (!undelivered.compare_exchange_weak(now, now - std::min(now, bytes))) {
  }
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex);
    callback = on_ack;
  }
  if (callback) callback();
}

void ChannelState::close() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex);
    // Set under the mutex that Channel::on_close holds while it checks the flag, so a callback is
    // either in the list swapped here or run by its registrant, never lost or run twice.
    if (closed.exchange(true)) return;
    callbacks.swap(on_close);
  }
  for (auto& callback : callbacks) callback();
}

bool Call::answer(bool ok, std::string body) {
  // The first answer wins, even when two threads answer at once; later ones do not reach the sink.
  if (answered.exchange(true)) return false;
  sink(ok, std::move(body));
  return true;
}

Call::~Call() {
  // A command whose last holder lets go unanswered is rejected here, so the page's promise does
  // not wait forever.
  if (!answered.load()) {
    sink(false, nlohmann::ordered_json("Command " + command + " ended without an answer").dump());
  }
}

}  // namespace hal::desktop::detail

namespace hal::desktop {

bool Channel::send_bytes(std::span<const std::uint8_t> data) const {
  // Base64 of more than 3 GiB would not fit the page's strings (nor a raw record's 32-bit length); no message is
  // ever near that size.
  if (state_->closed.load() || data.size() > std::size_t{3} << 30) return false;
  // Counted before the record is queued: an acknowledgement that overtook the count would be cut
  // to the smaller value, and these bytes would stay counted.
  state_->sent(data.size());
  return state_->page->send(wire::raw_record(wire::Kind::binary, state_->id, data));
}

bool Channel::send_json(std::string_view json) const {
  if (state_->closed.load() || json.size() > std::size_t{3} << 30) return false;
  // Counts the raw text's bytes, the same length the page acknowledges after unpacking the record.
  state_->sent(json.size());
  return state_->page->send(wire::raw_record(wire::Kind::json, state_->id,
                                             {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}));
}

bool Channel::closed() const { return state_->closed.load(); }

void Channel::on_close(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed.load()) {
      state_->on_close.push_back(std::move(callback));
      return;
    }
  }
  // Already closed: the callback runs at once on the calling thread, outside the lock.
  callback();
}

std::uint32_t Channel::id() const { return state_->id; }

std::uint64_t Channel::undelivered() const { return state_->undelivered.load(); }

void Channel::on_acknowledged(std::function<void()> callback) const {
  std::lock_guard lock(state_->mutex);
  // There is one slot, so a new callback replaces the earlier one.
  state_->on_ack = std::move(callback);
}

void Responder::resolve(std::string json) const { call_->answer(true, std::move(json)); }

void Responder::reject(std::string json) const { call_->answer(false, std::move(json)); }

void Responder::refuse(std::string_view text) const {
  // Invalid UTF-8 in the text is replaced; the default handler would throw instead of answering.
  call_->answer(
      false,
      nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool Responder::answered() const { return call_->answered.load(); }

const std::string& Responder::command() const { return call_->command; }

std::string Responder::channel_transport() const {
  return call_->page->transport ? call_->page->transport() : std::string("base64");
}

std::expected<Channel, std::string> Responder::channel(const nlohmann::ordered_json& value) const {
  auto state = call_->page->channel(value);
  if (!state) return std::unexpected(state.error());
  return Channel(std::move(*state));
}

}  // namespace hal::desktop
