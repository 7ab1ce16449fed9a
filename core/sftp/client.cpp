#include "core/sftp/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/sftp/client_slot.hpp"
#include "core/ssh/actor.hpp"

namespace hal::sftp {

namespace detail {

// What the reader, the writer, the client and its files share.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(ssh::Channel channel, boost::asio::any_io_executor executor)
      : channel_(std::move(channel)), writer_(channel_.writer()), executor_(std::move(executor)) {}

  // Queues one request packet (its id filled in here) and gives the queue on which its reply arrives. Once
  // the client has failed the reply is that failure, at once.
  template <class Fill>
  rt::Receiver<Result> submit(std::uint8_t type, Fill&& fill) {
    PacketWriter w(type, 0);
    fill(w);
    return submit_packet(std::move(w).finish());
  }

  // The same for a whole packet built with id 0.
  rt::Receiver<Result> submit_packet(std::string packet) {
    auto [tx, rx] = rt::unbounded<Result>();
    std::unique_lock lock(mu_);
    if (failed_) {
      lock.unlock();
      tx.send(std::unexpected(Error::message(*failed_)));
      return std::move(rx);
    }
    std::uint32_t id = next_id_++;
    while (pending_.contains(id)) id = next_id_++;
    set_request_id(packet, id);
    // Small requests share one buffer; a large one (a write's data) goes as it is, never copied again.
    if (!out_.empty() && out_.back().size() + packet.size() <= kJoinedRequests) {
      out_.back() += packet;
    } else {
      out_.push_back(std::move(packet));
    }
    pending_.emplace(id, std::move(tx));
    if (!writing_) {
      writing_ = true;
      lock.unlock();
      // Posted, so that the packets queued by the caller's current step go out together.
      boost::asio::post(executor_, [self = shared_from_this()] { self->flush(); });
    }
    return std::move(rx);
  }

  // Fails every pending and later request with the text (the first failure's text stays).
  void fail(std::string_view text) {
    std::unordered_map<std::uint32_t, rt::Sender<Result>> pending;
    std::string reason;
    {
      std::lock_guard lock(mu_);
      if (!failed_) failed_.emplace(text);
      reason = *failed_;
      pending.swap(pending_);
      out_.clear();
    }
    for (auto& [id, tx] : pending) tx.send(std::unexpected(Error::message(reason)));
  }

  [[nodiscard]] bool failed() const {
    std::lock_guard lock(mu_);
    return failed_.has_value();
  }

  // Storage of bulk strings that are done with, filled again by the next ones: write requests that the channel
  // has handed back, and DATA replies that the caller has written out. A write request is larger than the heap's
  // mmap threshold (core/runtime/memory.hpp), so a new one is a fresh mapping, unmapped on the connection's
  // thread and faulted in page by page by the file's read; replies churn the workers' arenas, whose free tops go
  // back to the system at once. Kept only while some file uses them, about as many as a file has in flight.
  struct Spares {
    std::size_t min_capacity;
    std::size_t max;
    std::size_t users = 0;
    std::vector<std::string> kept;
  };
  Spares& frames() { return frames_; }
  Spares& blocks() { return blocks_; }
  void begin_using(Spares& spares) {
    std::lock_guard lock(mu_);
    ++spares.users;
  }
  void end_using(Spares& spares) {
    std::vector<std::string> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    if (--spares.users == 0) dropped.swap(spares.kept);
  }
  std::string take(Spares& spares) {
    std::lock_guard lock(mu_);
    if (spares.kept.empty()) return {};
    std::string out = std::move(spares.kept.back());
    spares.kept.pop_back();
    return out;
  }
  void keep(Spares& spares, std::string storage) {
    if (storage.capacity() < spares.min_capacity) return;
    std::lock_guard lock(mu_);
    if (spares.users == 0 || spares.kept.size() >= spares.max) return;  // freed after the lock
    storage.clear();
    spares.kept.push_back(std::move(storage));
  }

  // Asks the reader to close the channel and stop (the client's last handle is gone).
  void stop() {
    stopping_.store(true);
    bell_->ring();
  }

  // Starts the reader with the bytes read after VERSION.
  void start_reader(std::string leftover) {
    channel_.events().set_notify([bell = bell_] { bell->ring(); });
    boost::asio::co_spawn(executor_, read_loop(shared_from_this(), std::move(leftover)), boost::asio::detached);
  }

 private:
  // Hands everything queued to the channel. The last piece's completion, on the connection's thread, hands
  // what was queued meanwhile: while libssh waits for the server's window, requests gather here.
  void flush() {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mu_);
      if (out_.empty() || failed_) {
        out_.clear();
        writing_ = false;
        return;
      }
      batch.swap(out_);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const bool last = i + 1 == batch.size();
      ssh::ChannelWriter::Returned done = [self = shared_from_this(), last](std::expected<void, Error> written,
                                                                            std::string storage) {
        self->keep(self->frames_, std::move(storage));
        if (!written) {
          self->fail(kClosedText);
        } else if (last) {
          self->flush();
        }
      };
      // A connection that has gone drops the completion: the reader then sees the channel end.
      if (!writer_.write(std::move(batch[i]), std::move(done))) {
        fail(kClosedText);
        return;
      }
    }
  }

  // Hands one reply to its request; false for an id nobody waits for.
  bool complete(IdReply reply) {
    rt::Sender<Result> tx;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(reply.id);
      if (it == pending_.end()) return false;
      tx = std::move(it->second);
      pending_.erase(it);
    }
    tx.send(std::move(reply.reply));  // a caller that has gone drops it
    return true;
  }

  // Decodes and completes every whole packet at the front of `bytes`; what is left is the start of the next
  // packet. False for a bad packet or a reply nobody waits for.
  bool complete_packets(std::string_view& bytes) {
    for (;;) {
      auto n = whole_packet(bytes);
      if (!n) return false;
      if (*n == 0) return true;
      const bool data = static_cast<std::uint8_t>(bytes[4]) == wire::kData;
      auto reply = decode_reply(bytes.substr(4, *n - 4), data ? take(blocks_) : std::string());
      bytes.remove_prefix(*n);
      if (!reply || !complete(std::move(*reply))) return false;
    }
  }

  // Completes the packet begun in `carry` from the front of `bytes` (only its own bytes are copied); false for
  // a bad packet.
  bool finish_carried(std::string& carry, std::string_view& bytes) {
    if (carry.size() < 4) {
      const std::size_t take = std::min(4 - carry.size(), bytes.size());
      carry.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry.size() < 4) return true;
    }
    if (!whole_packet(carry)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(carry.data());
    const std::size_t total = 4 +
                              ((std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3]);
    const std::size_t take = std::min(total - carry.size(), bytes.size());
    carry.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (carry.size() < total) return true;
    std::string_view whole(carry);
    const bool ok = complete_packets(whole);
    carry.clear();
    return ok;
  }

  // Each message of the channel is decoded where it lies and its storage handed back to the channel: only a
  // packet cut between two messages is copied (into `carry`), and the connection fills the storage again.
  static rt::Task<void> read_loop(std::shared_ptr<ClientCore> self, std::string leftover) {
    auto& events = self->channel_.events();
    std::string_view failure = kClosedText;
    std::string carry;
    std::string_view first(leftover);
    if (!self->complete_packets(first)) {
      failure = kBadPacketText;
    } else {
      carry.assign(first);
      for (;;) {
        std::optional<ssh::ChannelEvent> event;
        while (!event) {
          if (self->stopping_.load()) break;
          event = events.try_recv();
          if (event || events.ended()) break;
          co_await self->bell_->wait();
        }
        if (!event) break;
        if (auto* data = std::get_if<ssh::ChannelData>(&*event)) {
          if (data->is_stderr) continue;
          std::string_view bytes(data->bytes);
          bool ok = carry.empty() || self->finish_carried(carry, bytes);
          if (ok && carry.empty()) ok = self->complete_packets(bytes);
          if (!ok) {
            failure = kBadPacketText;
            break;
          }
          carry.append(bytes);
          self->channel_.give_back(std::move(data->bytes));
          continue;
        }
        if (std::holds_alternative<ssh::ChannelExitStatus>(*event)) continue;
        break;  // end of file or close: the server's side is gone
      }
    }
    self->fail(failure);
    self->channel_.events().set_notify(nullptr);
    self->channel_.close();
  }

  // Small requests queued together are joined up to this size.
  static constexpr std::size_t kJoinedRequests = 16 * 1024;

  ssh::Channel channel_;
  ssh::ChannelWriter writer_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<rt::Doorbell> bell_ = std::make_shared<rt::Doorbell>();
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, rt::Sender<Result>> pending_;
  std::optional<std::string> failed_;
  std::uint32_t next_id_ = 1;
  std::vector<std::string> out_;
  bool writing_ = false;  // a flush is posted or its pieces are with the channel
  // Write requests (an upload has 8 in flight and reads 4 at a time; joined small requests are not kept), and
  // replies (a download has 64 in flight and writes 16 at a time).
  Spares frames_{kJoinedRequests + 1, 16};
  Spares blocks_{16 * 1024, 80};
};

}  // namespace detail

namespace {

using detail::Result;

// The reply of one request; a queue that ended without one is a closed channel.
rt::Task<Result> await_reply(rt::Receiver<Result> rx) {
  // A reply that is already there is taken at once: a wait resumes through the executor, which wakes another
  // worker for it (a download consumes most of its replies that way, four wake-ups per file write).
  if (auto ready = rx.try_recv()) co_return std::move(*ready);
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(Error::message(std::string(kClosedText)));
  co_return std::move(*r);
}

Error status_error(const StatusReply& s) { return Error::message(s.message.empty() ? status_name(s.code) : s.message); }

Error unexpected_reply() { return Error::message("an unexpected SFTP reply"); }

// A reply that must be STATUS OK.
std::expected<void, Error> expect_ok(Result r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (const auto* s = std::get_if<StatusReply>(&*r)) {
    if (s->code == wire::kOk) return {};
    return std::unexpected(status_error(*s));
  }
  return std::unexpected(unexpected_reply());
}

template <class T>
std::expected<T, Error> expect_kind(Result r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto* t = std::get_if<T>(&*r)) return std::move(*t);
  if (const auto* s = std::get_if<StatusReply>(&*r)) return std::unexpected(status_error(*s));
  return std::unexpected(unexpected_reply());
}

}  // namespace

// ---- File ---------------------------------------------------------------------------------------------

struct File::State {
  std::shared_ptr<Client> client;  // keeps the client open while the file is
  std::shared_ptr<detail::ClientCore> shared;
  std::size_t read_chunk = kReadChunk;
  std::size_t write_chunk = kWriteChunk;
  std::size_t reads_in_flight = 1;
  std::size_t writes_in_flight = 1;
  std::string handle;
  bool closed = false;
  bool writing = false, reading = false;  // counted among the users of the client's spare storage

  // Reading: requests in file order, the bytes received and not handed out yet.
  struct PendingRead {
    std::uint64_t offset;
    std::uint32_t length;
    rt::Receiver<Result> reply;
  };
  std::deque<PendingRead> reads;
  std::uint64_t next_read = 0;
  bool at_end = false;
  std::string ready;
  std::size_t ready_pos = 0;

  // Writing: the outstanding writes' replies, oldest first.
  std::deque<rt::Receiver<Result>> writes;
  std::uint64_t next_write = 0;

  detail::ClientCore& core() const { return *shared; }

  void stop_using_spares() {
    if (writing) core().end_using(core().frames());
    if (reading) core().end_using(core().blocks());
    writing = reading = false;
  }

  rt::Receiver<Result> ask_read(std::uint64_t offset, std::uint32_t length) {
    return core().submit(wire::kRead, [&](PacketWriter& w) { w.string(handle).u64(offset).u32(length); });
  }

  // Tops the read window up once an eighth of it is free (or it is empty): the requests then leave in one SSH
  // packet and reach the server's SFTP process in one write, not one wake-up of each process per request.
  void fill_window() {
    if (at_end) return;
    const std::size_t step = std::max<std::size_t>(1, reads_in_flight / 8);
    if (!reads.empty() && reads.size() + step > reads_in_flight) return;
    const auto chunk = static_cast<std::uint32_t>(read_chunk);
    while (reads.size() < reads_in_flight) {
      reads.push_back(PendingRead{next_read, chunk, ask_read(next_read, chunk)});
      next_read += chunk;
    }
  }

  // Waits for the next reply in file order and makes its data the ready bytes; nothing ready at the end.
  rt::Task<std::expected<void, Error>> next_reply() {
    if (!reading) {
      reading = true;
      core().begin_using(core().blocks());
    }
    core().keep(core().blocks(), std::exchange(ready, {}));
    ready_pos = 0;
    fill_window();
    if (reads.empty()) co_return std::expected<void, Error>{};
    PendingRead front = std::move(reads.front());
    reads.pop_front();
    auto reply = co_await await_reply(std::move(front.reply));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (const auto* st = std::get_if<StatusReply>(&*reply)) {
      if (st->code != wire::kEof) co_return std::unexpected(status_error(*st));
      // Only an end-of-file status ends the file; the requests beyond it are dropped.
      at_end = true;
      reads.clear();
      co_return std::expected<void, Error>{};
    }
    auto* data = std::get_if<DataReply>(&*reply);
    if (data == nullptr || data->data.empty() || data->data.size() > front.length) {
      co_return std::unexpected(Error::message(std::string(kBadPacketText)));
    }
    // A short reply is not the end: the rest of its range is asked for again, ahead of the later ones.
    if (data->data.size() < front.length) {
      const std::uint64_t offset = front.offset + data->data.size();
      const auto rest = static_cast<std::uint32_t>(front.length - data->data.size());
      reads.push_front(PendingRead{offset, rest, ask_read(offset, rest)});
    }
    ready = std::move(data->data);
    fill_window();
    co_return std::expected<void, Error>{};
  }

  // Waits for the oldest outstanding write's status.
  rt::Task<std::expected<void, Error>> settle_oldest_write() {
    rt::Receiver<Result> rx = std::move(writes.front());
    writes.pop_front();
    co_return expect_ok(co_await await_reply(std::move(rx)));
  }
};

File::File(std::unique_ptr<State> state) : s_(std::move(state)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

File::~File() {
  if (!s_) return;
  s_->stop_using_spares();
  if (s_->closed) return;
  s_->core().submit(wire::kClose, [&](PacketWriter& w) { w.string(s_->handle); });  // the answer is not awaited
}

rt::Task<std::expected<std::size_t, Error>> File::read(std::span<char> buffer) {
  State& s = *s_;
  if (buffer.empty()) co_return 0;
  if (s.ready_pos == s.ready.size()) {
    if (auto more = co_await s.next_reply(); !more) co_return std::unexpected(std::move(more.error()));
  }
  const std::size_t n = std::min(buffer.size(), s.ready.size() - s.ready_pos);
  if (n > 0) std::memcpy(buffer.data(), s.ready.data() + s.ready_pos, n);
  s.ready_pos += n;
  co_return n;
}

void File::give_back(std::string block) {
  if (s_) s_->core().keep(s_->core().blocks(), std::move(block));
}

rt::Task<std::expected<std::string, Error>> File::read_block() {
  State& s = *s_;
  if (s.ready_pos == s.ready.size()) {
    if (auto more = co_await s.next_reply(); !more) co_return std::unexpected(std::move(more.error()));
  }
  std::string block = s.ready_pos == 0 ? std::move(s.ready) : s.ready.substr(s.ready_pos);
  s.ready.clear();
  s.ready_pos = 0;
  co_return block;
}

WriteFrame File::write_frame() const {
  if (!s_->writing) {
    s_->writing = true;
    s_->core().begin_using(s_->core().frames());
  }
  return WriteFrame(s_->handle, s_->write_chunk, s_->core().take(s_->core().frames()));
}

rt::Task<std::expected<void, Error>> File::write(WriteFrame frame, std::size_t size) {
  State& s = *s_;
  size = std::min(size, frame.capacity());
  if (size == 0) co_return std::expected<void, Error>{};
  if (s.writes.size() >= s.writes_in_flight) {
    if (auto ok = co_await s.settle_oldest_write(); !ok) co_return ok;
  }
  s.writes.push_back(s.core().submit_packet(std::move(frame).finish(s.next_write, size)));
  s.next_write += size;
  co_return std::expected<void, Error>{};
}

rt::Task<std::expected<void, Error>> File::write(std::string_view buffer) {
  while (!buffer.empty()) {
    WriteFrame frame = write_frame();
    const std::size_t n = std::min(buffer.size(), frame.capacity());
    std::memcpy(frame.data(), buffer.data(), n);
    if (auto ok = co_await write(std::move(frame), n); !ok) co_return ok;
    buffer.remove_prefix(n);
  }
  co_return std::expected<void, Error>{};
}

rt::Task<std::expected<void, Error>> File::finish() {
  State& s = *s_;
  std::optional<Error> first;
  while (!s.writes.empty()) {
    auto ok = co_await s.settle_oldest_write();
    if (!ok && !first) first.emplace(std::move(ok.error()));
  }
  s.closed = true;
  s.stop_using_spares();
  auto rx = s.core().submit(wire::kClose, [&](PacketWriter& w) { w.string(s.handle); });
  auto closed = expect_ok(co_await await_reply(std::move(rx)));
  if (first) co_return std::unexpected(std::move(*first));
  co_return closed;
}

// ---- Client -------------------------------------------------------------------------------------------

Client::Client(Private, std::shared_ptr<detail::ClientCore> core, Version version)
    : core_(std::move(core)), version_(std::move(version)) {}

Client::~Client() {
  if (core_) core_->stop();
}

bool Client::failed() const { return core_->failed(); }

rt::Task<std::expected<std::shared_ptr<Client>, Error>> Client::start(ssh::Channel channel) {
  PacketWriter init_packet(wire::kInit, std::nullopt);
  init_packet.u32(wire::kVersion);
  std::string init = std::move(init_packet).finish();
  if (auto sent = co_await channel.write(std::move(init)); !sent) co_return std::unexpected(std::move(sent.error()));

  // VERSION, read directly: nothing else runs on the channel yet.
  std::string buffer;
  std::size_t whole = 0;
  for (;;) {
    auto n = whole_packet(buffer);
    if (!n) co_return std::unexpected(Error::message(std::string(kBadPacketText)));
    if (*n != 0) {
      whole = *n;
      break;
    }
    auto event = co_await channel.events().recv();
    if (!event) co_return std::unexpected(Error::message(std::string(kClosedText)));
    if (auto* data = std::get_if<ssh::ChannelData>(&*event)) {
      if (!data->is_stderr) buffer.append(data->bytes);
      continue;
    }
    if (std::holds_alternative<ssh::ChannelExitStatus>(*event)) continue;
    co_return std::unexpected(Error::message(std::string(kClosedText)));
  }
  auto version = decode_version(std::string_view(buffer).substr(4, whole - 4));
  if (!version) co_return std::unexpected(Error::message(std::string(kBadPacketText)));
  if (version->version != wire::kVersion) {
    co_return std::unexpected(
        Error::message("the server speaks SFTP version " + std::to_string(version->version) + ", not 3"));
  }
  const bool limits = std::ranges::any_of(version->extensions,
                                          [](const auto& e) { return e.first == "limits@openssh.com"; });

  auto executor = co_await boost::asio::this_coro::executor;
  ssh::detail::set_receive_window(channel, kChannelWindow);
  auto core = std::make_shared<detail::ClientCore>(std::move(channel), executor);
  core->start_reader(buffer.substr(whole));
  auto client = std::make_shared<Client>(Private{}, core, std::move(*version));

  if (limits) {
    auto rx = core->submit(wire::kExtended, [](PacketWriter& w) { w.string("limits@openssh.com"); });
    auto reply = expect_kind<ExtendedReply>(co_await await_reply(std::move(rx)));
    if (reply) {
      if (auto l = decode_limits(reply->data)) {
        // Chunks as large as the server takes, up to kMaxReadChunk and kMaxChunk. A packet carries its handle,
        // offset and header too: keep well inside the packet limit (a DATA reply or a WRITE over it ends the
        // channel).
        std::uint64_t read_chunk = kMaxReadChunk;
        std::uint64_t write_chunk = kMaxChunk;
        if (l->max_read > 0) read_chunk = std::min<std::uint64_t>(read_chunk, l->max_read);
        if (l->max_write > 0) write_chunk = std::min<std::uint64_t>(write_chunk, l->max_write);
        if (l->max_packet > 1024) {
          read_chunk = std::min<std::uint64_t>(read_chunk, l->max_packet - 1024);
          write_chunk = std::min<std::uint64_t>(write_chunk, l->max_packet - 1024);
        }
        // A server that offers the limits but names none keeps the defaults.
        if (l->max_read > 0 || l->max_packet > 1024) client->read_chunk_ = read_chunk;
        if (l->max_write > 0 || l->max_packet > 1024) client->write_chunk_ = write_chunk;
      }
    } else if (core->failed()) {
      co_return std::unexpected(std::move(reply.error()));
    }
  }
  co_return client;
}

rt::Task<std::expected<std::string, Error>> Client::realpath(std::string_view path) {
  auto rx = core_->submit(wire::kRealpath, [&](PacketWriter& w) { w.string(path); });
  auto name = expect_kind<NameReply>(co_await await_reply(std::move(rx)));
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (name->entries.empty()) co_return std::unexpected(Error::message("the server gave no name"));
  co_return std::move(name->entries.front().name);
}

rt::Task<std::expected<std::vector<NameEntry>, Error>> Client::read_dir(std::string_view path) {
  auto open_rx = core_->submit(wire::kOpendir, [&](PacketWriter& w) { w.string(path); });
  auto handle = expect_kind<HandleReply>(co_await await_reply(std::move(open_rx)));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  std::vector<NameEntry> entries;
  std::optional<Error> failure;
  for (;;) {
    auto rx = core_->submit(wire::kReaddir, [&](PacketWriter& w) { w.string(handle->handle); });
    Result r = co_await await_reply(std::move(rx));
    if (r) {
      if (const auto* s = std::get_if<StatusReply>(&*r); s != nullptr && s->code == wire::kEof) break;
    }
    auto batch = expect_kind<NameReply>(std::move(r));
    if (!batch) {
      failure.emplace(std::move(batch.error()));
      break;
    }
    for (auto& e : batch->entries) entries.push_back(std::move(e));
  }
  auto close_rx = core_->submit(wire::kClose, [&](PacketWriter& w) { w.string(handle->handle); });
  auto closed = expect_ok(co_await await_reply(std::move(close_rx)));
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return entries;
}

rt::Task<std::expected<Attrs, Error>> Client::stat(std::string_view path) {
  auto rx = core_->submit(wire::kStat, [&](PacketWriter& w) { w.string(path); });
  auto attrs = expect_kind<AttrsReply>(co_await await_reply(std::move(rx)));
  if (!attrs) co_return std::unexpected(std::move(attrs.error()));
  co_return attrs->attrs;
}

rt::Task<std::expected<File, Error>> Client::open(std::string_view path, std::uint32_t flags,
                                                  std::optional<std::uint32_t> permissions) {
  auto rx = core_->submit(wire::kOpen, [&](PacketWriter& w) {
    w.string(path).u32(flags);
    if (permissions) {
      w.u32(wire::kAttrPermissions).u32(*permissions);
    } else {
      w.empty_attrs();
    }
  });
  auto handle = expect_kind<HandleReply>(co_await await_reply(std::move(rx)));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto state = std::make_unique<File::State>();
  state->client = shared_from_this();
  state->shared = core_;
  state->read_chunk = read_chunk_;
  state->write_chunk = write_chunk_;
  state->reads_in_flight = reads_in_flight();
  state->writes_in_flight = writes_in_flight();
  state->handle = std::move(handle->handle);
  co_return File(std::move(state));
}

rt::Task<std::expected<void, Error>> Client::mkdir(std::string_view path) {
  auto rx = core_->submit(wire::kMkdir, [&](PacketWriter& w) { w.string(path).empty_attrs(); });
  auto reply = co_await await_reply(std::move(rx));
  // Version 3 has no status for an existing name, and OpenSSH's server answers a bare failure: the name is
  // looked up (not followed, so a dangling link counts) to tell the user what happened.
  const auto* status = reply ? std::get_if<StatusReply>(&*reply) : nullptr;
  if (status != nullptr && status->code == wire::kFailure) {
    auto lookup = core_->submit(wire::kLstat, [&](PacketWriter& w) { w.string(path); });
    if (expect_kind<AttrsReply>(co_await await_reply(std::move(lookup)))) {
      co_return std::unexpected(Error(UserError("sftp.exists")));
    }
  }
  co_return expect_ok(std::move(reply));
}

rt::Task<std::expected<void, Error>> Client::rename(std::string_view from, std::string_view to) {
  auto rx = core_->submit(wire::kRename, [&](PacketWriter& w) { w.string(from).string(to); });
  co_return expect_ok(co_await await_reply(std::move(rx)));
}

rt::Task<std::expected<void, Error>> Client::rmdir(std::string_view path) {
  auto rx = core_->submit(wire::kRmdir, [&](PacketWriter& w) { w.string(path); });
  co_return expect_ok(co_await await_reply(std::move(rx)));
}

rt::Task<std::expected<void, Error>> Client::remove(std::string_view path) {
  auto rx = core_->submit(wire::kRemove, [&](PacketWriter& w) { w.string(path); });
  co_return expect_ok(co_await await_reply(std::move(rx)));
}

rt::Task<std::expected<void, Error>> Client::posix_rename(std::string_view from, std::string_view to) {
  auto rx = core_->submit(wire::kExtended,
                          [&](PacketWriter& w) { w.string("posix-rename@openssh.com").string(from).string(to); });
  co_return expect_ok(co_await await_reply(std::move(rx)));
}

bool Client::offers_posix_rename() const noexcept {
  return std::ranges::any_of(version_.extensions, [](const auto& e) { return e.first == "posix-rename@openssh.com"; });
}

// ---- The session's client ---------------------------------------------------------------------------

namespace {

// A session whose connection has ended answers as a closed session, whatever step noticed it.
Error closed_or(const std::shared_ptr<ssh::Connection>& connection, Error error) {
  if (!connection->alive()) return Error(UserError("ssh.sessionClosed"));
  return error;
}

rt::Task<std::expected<std::shared_ptr<Client>, Error>> open_client(std::shared_ptr<ssh::Connection> connection) {
  auto channel = co_await connection->open_session();
  if (!channel) {
    if (!connection->alive()) co_return std::unexpected(Error(UserError("ssh.sessionClosed")));
    // Refused by a server that is still there: it allows no other session channel beside the terminal's.
    co_return std::unexpected(Error(UserError("ssh.sftpNoChannel").with_source(std::move(channel.error()))));
  }
  if (auto sub = co_await channel->request_subsystem("sftp"); !sub) {
    co_return std::unexpected(
        closed_or(connection, Error(UserError("ssh.sftpRefused").with_source(std::move(sub.error())))));
  }
  auto client = co_await Client::start(std::move(*channel));
  if (!client) {
    co_return std::unexpected(
        closed_or(connection, Error(UserError("ssh.sftpRefused").with_source(std::move(client.error())))));
  }
  co_return std::move(*client);
}

}  // namespace

rt::Task<std::expected<std::shared_ptr<Client>, Error>> session_sftp(std::shared_ptr<ClientSlot> slot,
                                                                     std::shared_ptr<ssh::Connection> connection) {
  if (!slot || !connection) co_return std::unexpected(Error(UserError("ssh.sessionClosed")));
  // A named initialiser: g++ 12 destroys a temporary argument of a coroutine call inside co_await twice.
  auto init = [connection] { return open_client(connection); };
  co_return co_await slot->get_or_init(std::move(init));
}

}  // namespace hal::sftp
