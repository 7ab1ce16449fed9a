#include "core/ssh_session/session.hpp"

#include <atomic>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/memory.hpp"
#include "core/session/output_gate.hpp"
#include "core/sftp/client_slot.hpp"
#include "core/ssh_session/host_monitor.hpp"
#include "core/tunnel/tunnels.hpp"

namespace hal::ssh_session {

rt::Task<std::expected<SshSession, Error>> SshSession::open(ssh::SshOpenRequest request, ssh::HopContext context) {
  using namespace ssh;  // NOLINT(google-build-using-namespace)
  SshHop target{std::move(request.host), std::move(request.username), std::move(request.credential), request.port};
  auto chain = co_await ssh_connect_chain(std::move(request.jumps), std::move(target), context);
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  std::shared_ptr<Connection> connection = std::move(chain->back());
  chain->pop_back();

  // On any failure from here the connections drop with `connection` and `chain`: the chain closes innermost
  // first, and no task has started yet.
  auto channel = co_await connection->open_session(kShellBacklog);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  if (auto pty = co_await channel->request_pty("xterm-256color", request.cols, request.rows); !pty) {
    // Refused by a server that is still there: it offers no terminal (an SFTP-only server, PermitTTY no).
    if (!connection->alive()) co_return std::unexpected(std::move(pty.error()));
    co_return std::unexpected(Error(UserError("ssh.noTerminal").with_source(std::move(pty.error()))));
  }
  if (auto shell = co_await channel->request_shell(); !shell) co_return std::unexpected(std::move(shell.error()));

  // The tunnels start with the open shell; a tunnel that cannot start shows only in the tunnels event.
  auto executor = co_await boost::asio::this_coro::executor;
  auto forwards = std::make_shared<tunnel::RemoteForwards>();
  std::vector<TunnelTask> tunnels = tunnel::start_tunnels(std::move(request.tunnels), connection, std::move(forwards),
                                                          context.events, executor);

  auto cwd = std::make_shared<CwdSlot>();
  boost::asio::co_spawn(executor, ssh_host_monitor_task(connection, context.events, cwd), boost::asio::detached);

  const TerminalSize size = clamp_terminal_size(request.rows, request.cols);
  auto screen = std::make_shared<ScreenMirror>(size.rows, size.cols);
  auto [requests, inbox] = rt::unbounded<SshRequest>();
  auto input = std::make_shared<SessionInput>();

  SessionIo io{std::move(*channel), std::move(inbox),        screen, context.events, std::move(tunnels), connection,
               std::move(*chain),   std::move(request.flow), input};
  if (request.io_executor) {
    boost::asio::co_spawn(*request.io_executor, ssh_session_io_task(std::move(io)), boost::asio::detached);
  } else {
    boost::asio::co_spawn(executor, ssh_session_io_task(std::move(io)), boost::asio::detached);
  }
  co_return SshSession{std::move(requests), std::move(connection), std::make_shared<sftp::ClientSlot>(),
                       std::move(screen),   std::move(cwd),        std::move(input)};
}

SshSession::SshSession(rt::Sender<SshRequest> requests, std::shared_ptr<ssh::Connection> connection,
                       std::shared_ptr<sftp::ClientSlot> sftp, std::shared_ptr<ssh::ScreenMirror> screen,
                       std::shared_ptr<CwdSlot> cwd, std::shared_ptr<ssh::SessionInput> input)
    : requests(std::move(requests)), input(std::move(input)), connection(std::move(connection)), sftp(std::move(sftp)),
      screen(std::move(screen)), cwd(std::move(cwd)) {}

void SshSession::write(std::string bytes) const { ssh::ssh_send_data(*this, std::move(bytes)); }
void SshSession::resize(std::uint32_t cols, std::uint32_t rows) const { ssh::ssh_send_resize(*this, cols, rows); }
void SshSession::close() { ssh::ssh_send_close(*this); }

}  // namespace hal::ssh_session

namespace hal::ssh {

bool SessionInput::send(const rt::Sender<ssh_session::SshRequest>& requests, ssh_session::SshRequest request) {
  std::lock_guard lock(mu_);
  if (auto* write = std::get_if<ssh_session::SshWrite>(&request); write != nullptr && writer_ && queued_ == 0) {
    if (!writer_.write(std::move(write->data), [failed = failed_](std::expected<void, Error> result) {
          if (!result) (*failed)(std::move(result.error()));
        })) {
      writer_ = {};  // the connection has ended
    }
    return true;
  }
  if (!requests.send(std::move(request))) return false;
  ++queued_;
  return true;
}

void SessionInput::open(ChannelWriter writer, std::function<void(Error)> failed) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
  failed_ = std::make_shared<std::function<void(Error)>>(std::move(failed));
}

void SessionInput::handed_over() {
  std::lock_guard lock(mu_);
  if (queued_ > 0) --queued_;
}

void SessionInput::end() {
  std::lock_guard lock(mu_);
  writer_ = {};
  failed_.reset();
}

namespace {

// Why the loop stopped: nothing after a clean end.
struct Stop {
  std::optional<Error> error;
};

// Sees the shell channel's messages on the connection's thread: while the loop holds nothing of the channel,
// a small piece of output goes to the mirror and then the tab from there; everything else is queued for the
// loop, and from then on everything until the loop has caught up again (`settle`).
class OutputTap final : public ChannelTap {
 public:
  OutputTap(std::shared_ptr<ScreenMirror> screen, std::shared_ptr<session::OutputGate> gate)
      : screen_(std::move(screen)), gate_(std::move(gate)) {}

  Outcome pass(ChannelEvent event, const rt::Sender<ChannelEvent>& queue) override {
    std::lock_guard lock(mu_);
    if (idle_ && !gate_->full()) {
      if (auto* data = std::get_if<ChannelData>(&event); data != nullptr && data->bytes.size() <= kDirectOutput) {
        screen_->feed(data->bytes);
        (void)gate_->send_output(std::move(data->bytes));
        return Outcome::taken;
      }
    }
    idle_ = false;
    return queue.send(std::move(event)) ? Outcome::queued : Outcome::dropped;
  }

  // The loop, about to wait with nothing of the channel in hand: output may skip it while its queue stays
  // empty. (What the queue holds was queued under this lock, so nothing can overtake it.)
  void settle(const rt::Receiver<ChannelEvent>& queue) {
    std::lock_guard lock(mu_);
    if (!ended_ && queue.empty()) idle_ = true;
  }
  // The loop stops: nothing more goes past it.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    idle_ = false;
  }

 private:
  std::mutex mu_;
  bool idle_ = false;
  bool ended_ = false;
  std::shared_ptr<ScreenMirror> screen_;
  std::shared_ptr<session::OutputGate> gate_;
};

class SessionLoop {
 public:
  explicit SessionLoop(SessionIo& io) : io_(io), bell_(std::make_shared<rt::Doorbell>()) {
    // Both sources ring the bell on every new item and at their end; the loop then looks at both again.
    io_.channel.events().set_notify([bell = bell_] { bell->ring(); });
    io_.requests.set_notify([bell = bell_] { bell->ring(); });
  }
  ~SessionLoop() {
    if (io_.channel) io_.channel.events().set_notify(nullptr);
    io_.requests.set_notify(nullptr);
  }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  rt::Task<Stop> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    // Both short cuts start once the tap is in place: from then on every message of the channel passes it.
    auto install = io_.channel.set_tap(tap_);
    if (auto tapped = co_await std::move(install); tapped && io_.input) {
      io_.input->open(io_.channel.writer(), [failed = direct_failed_, bell = bell_](Error error) {
        if (failed->done.load()) return;  // the first failure stops the loop
        failed->error = std::move(error);
        failed->done.store(true);
        bell->ring();
      });
    }
    Stop stop = co_await serve();
    end_short_cuts();
    co_return stop;
  }

 private:
  rt::Task<Stop> serve() {
    for (;;) {
      if (write_ && write_->done.load()) {
        const auto finished = std::move(write_);
        if (finished->error) {
          co_return Stop{Error(UserError("ssh.sendFailed").with_source(std::move(*finished->error)))};
        }
      }
      if (direct_failed_->done.load()) {
        co_return Stop{Error(UserError("ssh.sendFailed").with_source(std::move(*direct_failed_->error)))};
      }
      // Neither source has priority: when both have something, the one looked at first is picked at random.
      const bool channel_first = (random_() & 1U) != 0;
      std::optional<Stop> stop;
      bool served = false;
      for (int turn = 0; turn < 2 && !served; ++turn) {
        if ((turn == 0) == channel_first) {
          if (auto message = next_channel_message()) {
            served = true;
            stop = on_channel(std::move(*message));
          }
        } else if (auto request = next_request()) {
          served = true;
          stop = co_await on_request(std::move(*request));
        }
      }
      if (stop) co_return std::move(*stop);
      if (!served) {
        if (!after_output_) tap_->settle(io_.channel.events());
        co_await bell_->wait();
        start_slice();
      } else if (slice_bytes_ >= kOutputSlice || std::chrono::steady_clock::now() - slice_start_ >= kSliceTime) {
        // A channel that always has data would keep this thread: the tasks queued behind it run first.
        co_await boost::asio::post(executor_, boost::asio::use_awaitable);
        start_slice();
      }
    }
  }

  void start_slice() {
    slice_bytes_ = 0;
    slice_start_ = std::chrono::steady_clock::now();
  }

  void end_short_cuts() {
    tap_->end();
    if (io_.input) io_.input->end();
  }

  // A channel message, or the end of the channel's queue.
  struct ChannelEnded {};
  using ChannelMessage = std::variant<ChannelEvent, ChannelEnded>;
  struct RequestsEnded {};
  using RequestMessage = std::variant<ssh_session::SshRequest, RequestsEnded>;

  // The one place where the next message of the shell channel is read (none when nothing is there yet, or
  // while the window holds too much of the session's output).
  std::optional<ChannelMessage> next_channel_message() {
    if (output_held()) return std::nullopt;
    if (after_output_) return std::exchange(after_output_, std::nullopt);
    auto& events = io_.channel.events();
    if (auto event = events.try_recv()) return ChannelMessage{std::move(*event)};
    if (events.ended()) return ChannelMessage{ChannelEnded{}};
    return std::nullopt;
  }

  // True while `kOutputWindow` bytes or more of this session's output are queued for the pump or unconsumed
  // by the tab: then the channel is left unread (its requests are still served, so Ctrl+C gets through) and the
  // gate rings the bell once the pump or the page has caught up, or at once when the page has gone away.
  bool output_held() { return gate_->paused(); }

  // The next request; none while a write is in flight (requests run in order).
  std::optional<RequestMessage> next_request() {
    if (write_) return std::nullopt;
    if (auto request = io_.requests.try_recv()) return RequestMessage{std::move(*request)};
    if (io_.requests.ended()) return RequestMessage{RequestsEnded{}};
    return std::nullopt;
  }

  std::optional<Stop> on_channel(ChannelMessage message) {
    if (std::holds_alternative<ChannelEnded>(message)) {
      // The queue ended without the channel's close: the connection went away under it.
      return Stop{Error(UserError("ssh.connectionLost"))};
    }
    auto& event = std::get<ChannelEvent>(message);
    if (auto* data = std::get_if<ChannelData>(&event)) {
      // Standard error is terminal output like standard output. The mirror sees exactly what the tab sees.
      // Output already queued behind this piece leaves with it as one message, up to kOutputMessage bytes: a
      // flood comes in pieces of a few KiB, and every message costs the page a handler call and a write. Nothing
      // waits for more to come; an event other than data that is met on the way is next. A message is never
      // larger (the rest of a piece is next), so the output bound is passed by one message at most.
      std::string bytes = std::move(data->bytes);
      split_at(bytes, kOutputMessage);
      while (bytes.size() < kOutputMessage && !after_output_) {
        auto next = io_.channel.events().try_recv();
        if (!next) break;
        auto* more = std::get_if<ChannelData>(&*next);
        if (more == nullptr) {
          after_output_ = ChannelMessage{std::move(*next)};
          break;
        }
        split_at(more->bytes, kOutputMessage - bytes.size());
        bytes += more->bytes;
      }
      io_.screen->feed(bytes);
      // The bound counts bytes, not what holds them: a piece cut from a large batch gives back the rest.
      if (bytes.capacity() > 2 * bytes.size() + 4096) bytes.shrink_to_fit();
      slice_bytes_ += bytes.size();
      (void)gate_->send_output(std::move(bytes));
      return std::nullopt;
    }
    if (std::holds_alternative<ChannelEof>(event) || std::holds_alternative<ChannelClose>(event)) return Stop{};
    return std::nullopt;  // the exit status and anything else
  }

  // Keeps what is past `size` of a piece of output as the next channel message.
  void split_at(std::string& piece, std::size_t size) {
    if (piece.size() <= size) return;
    after_output_ = ChannelMessage{ChannelEvent{ChannelData{piece.substr(size), false}}};
    piece.resize(size);
  }

  rt::Task<std::optional<Stop>> on_request(RequestMessage message) {
    if (std::holds_alternative<RequestsEnded>(message)) {
      end_short_cuts();
      io_.channel.close();
      co_return Stop{};
    }
    auto& request = std::get<ssh_session::SshRequest>(message);
    if (auto* write = std::get_if<ssh_session::SshWrite>(&request)) {
      // The write completes once the peer's window has taken it; the channel is read meanwhile (a remote
      // program that echoes a paste waits for its output to be taken before it reads more of the paste).
      write_ = std::make_shared<PendingWrite>();
      auto sent = io_.channel.write(std::move(write->data));  // queued on the channel from here
      handed_over();
      boost::asio::co_spawn(executor_, finish_write(std::move(sent), write_, bell_), boost::asio::detached);
      co_return std::nullopt;
    }
    if (const auto* resize = std::get_if<ssh_session::SshResize>(&request)) {
      const TerminalSize size = clamp_terminal_size(resize->rows, resize->cols);
      io_.screen->resize(size.rows, size.cols);
      // Not awaited (a failure changes nothing): the change may have to wait on the channel behind a write that
      // went straight to it, a paste whose echo the loop must keep reading meanwhile.
      (void)io_.channel.window_change(resize->cols, resize->rows);
      handed_over();
      co_return std::nullopt;
    }
    end_short_cuts();  // Close
    io_.channel.close();
    co_return Stop{};
  }

  void handed_over() {
    if (io_.input) io_.input->handed_over();
  }

  struct PendingWrite {
    std::optional<Error> error;  // set before `done`
    std::atomic<bool> done{false};
  };
  static rt::Task<void> finish_write(rt::Task<std::expected<void, Error>> sent, std::shared_ptr<PendingWrite> write,
                                     std::shared_ptr<rt::Doorbell> bell) {
    auto result = co_await std::move(sent);
    if (!result) write->error = std::move(result.error());
    write->done.store(true);
    bell->ring_last();  // this task ends here: the loop goes on on this thread
  }

  SessionIo& io_;
  std::shared_ptr<rt::Doorbell> bell_;
  std::shared_ptr<PendingWrite> write_;  // the write in flight, if any
  // The first failure of a write that went straight to the channel.
  std::shared_ptr<PendingWrite> direct_failed_ = std::make_shared<PendingWrite>();
  std::shared_ptr<session::OutputGate> gate_ = std::make_shared<session::OutputGate>(
      io_.events, io_.flow, [bell = bell_] { bell->ring(); }, kShellOutputWindow);
  std::shared_ptr<OutputTap> tap_ = std::make_shared<OutputTap>(io_.screen, gate_);
  std::optional<ChannelMessage> after_output_;  // taken from the queue while joining output, handled next
  static constexpr std::size_t kOutputMessage = 64 * 1024;
  boost::asio::any_io_executor executor_;
  std::size_t slice_bytes_ = 0;  // output served since the task last gave up its thread
  std::chrono::steady_clock::time_point slice_start_ = std::chrono::steady_clock::now();
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

rt::Task<void> ssh_session_io_task(SessionIo io) {
  Stop stop;
  {
    SessionLoop loop(io);
    stop = co_await loop.run();
  }
  // Nothing is written to the channel from here on.
  // The ports are closed before the closed event, so a client that hears of the end finds them refusing.
  co_await tunnel::stop_tunnel_tasks(io.tunnels);
  io.tunnels.clear();
  if (io.connection) (void)co_await io.connection->disconnect();
  for (auto it = io.jumps.rbegin(); it != io.jumps.rend(); ++it) (void)co_await (*it)->disconnect();
  std::vector<Part> parts;
  if (stop.error) parts = error_parts(*stop.error);
  (void)io.events.send(session::SessionEvent{session::Closed{std::move(parts)}});
  // The channel, the request queue (later sends are dropped), the mirror, the event sender and the connections
  // are released here, and what they held goes back to the system.
  { const SessionIo released = std::move(io); }
  rt::release_free_memory();
}

namespace {
bool send_request(const ssh_session::SshSession& session, ssh_session::SshRequest request) {
  if (session.input) return session.input->send(session.requests, std::move(request));
  return session.requests.send(std::move(request));
}
}  // namespace

void ssh_send_data(const ssh_session::SshSession& session, std::string bytes) {
  (void)ssh_send_data_queued(session, std::move(bytes));
}

bool ssh_send_data_queued(const ssh_session::SshSession& session, std::string bytes) {
  return send_request(session, ssh_session::SshWrite{std::move(bytes)});
}

void ssh_send_resize(const ssh_session::SshSession& session, std::uint32_t cols, std::uint32_t rows) {
  (void)send_request(session, ssh_session::SshResize{cols, rows});
}

void ssh_send_close(const ssh_session::SshSession& session) { (void)send_request(session, ssh_session::SshClose{}); }

std::expected<ssh_session::SshSession, Error> ssh_session_by_id(const session::Registry& registry, const Uuid& id) {
  if (auto found = registry.find<ssh_session::SshSession>(id)) return std::move(*found);
  return std::unexpected(Error(UserError("ssh.sessionClosed")));
}

ScreenSnapshot session_screen(const ssh_session::SshSession& session) { return session.screen->snapshot(); }

std::optional<std::string> session_cwd(const ssh_session::SshSession& session) {
  std::lock_guard lock(session.cwd->mu);
  return session.cwd->cwd;
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace hal::ssh
