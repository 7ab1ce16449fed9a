#pragma once
// Large reads of a connection's stream underneath libssh.
//
// libssh 0.10 reads its socket 4 KiB per poll (a fixed size in its socket layer: one `poll` and one `recv` per
// 4 KiB), and on this kind of machine each system call costs several microseconds: a download spent more time
// entering the kernel than decrypting. `ReadAhead` is a user-space extension of the socket's receive buffer for
// one thread: while one is installed on a thread, that thread's `recv` of its descriptor reads up to
// `kReadAheadBytes` from the kernel at once and hands out the bytes from there, and that thread's `poll` of a
// set that watches the descriptor for reading reports it readable at once while bytes are buffered (without
// entering the kernel, except every `kPollEvery` such polls, when the rest of the set is polled without waiting
// so that the other descriptors are served too). Every other thread, every other descriptor and every other
// call pass straight through. Bytes leave in the order the kernel gave them; an end of stream or an error is
// reported once the buffered bytes are out.
//
// While the stream floods (kFloodBytes or more read within kFloodWindow), a poll that would wait for it first
// lets the stream gather for kGatherWait (the rest of the set still watched) and then takes whatever is
// there: one wake-up of the thread (and one batch for each consumer after it) per 200 microseconds of the flood
// instead of one per packet the server wrote, which on a busy machine also puts the server off its core each
// time. A wait after which less than kGatherLeast bytes are there ends the flood. Only while the socket's receive
// buffer holds kGatherRoom or more (the kernel grows it as a connection streams): with a young connection's small
// window the server would wait on the gathering. (The kernel's low-water mark, SO_RCVLOWAT, would gather
// without a wait, but it clamps the TCP window to the mark.)
//
// The connection actor installs one on its thread for its stream while it serves the connection (libssh is
// only ever called from that thread).

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace hal::ssh::detail {

inline constexpr std::size_t kReadAheadBytes = 256 * 1024;
inline constexpr unsigned kPollEvery = 64;
inline constexpr std::size_t kFloodBytes = 128 * 1024;
inline constexpr std::chrono::milliseconds kFloodWindow{4};
inline constexpr int kGatherLeast = 4096;
inline constexpr std::chrono::nanoseconds kGatherWait{200'000};
inline constexpr int kGatherRoom = 512 * 1024;
inline constexpr unsigned kRoomEvery = 64;  // gathers between two looks at the receive buffer

class ReadAhead {
 public:
  // Installs the read-ahead for `fd` on the calling thread (one per thread; a second one replaces the first).
  explicit ReadAhead(int fd);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Uninstalls it; bytes still buffered are dropped (the stream is no longer read).
  ~ReadAhead();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Bytes read from the kernel and not handed out yet.
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - pos_; }
  // Drops what is buffered (the stream has ended under it).
  void drop() noexcept { pos_ = end_ = 0; }

  // The thread's `recv` of the descriptor: buffered bytes first, else one large read from the kernel.
  ssize_t recv(void* out, std::size_t len);
  // Counts one poll answered from the buffer; true when this one should poll the rest of the set too.
  bool skip_kernel_poll() noexcept { return ++skipped_ % kPollEvery != 0; }
  // While set, a poll that would not wait answers "nothing ready" at once, without entering the kernel: for
  // libssh's calls that only look whether an answer has come in (the caller's own poll reads the stream).
  void set_quiet(bool quiet) noexcept { quiet_ = quiet; }
  [[nodiscard]] bool quiet() const noexcept { return quiet_; }

  // Whether the stream floods now (see above).
  [[nodiscard]] bool flooding() const noexcept { return flooding_; }
  // The thread's `poll` of a set in which `mine` watches the descriptor for reading while nothing is buffered.
  int poll(pollfd* fds, nfds_t nfds, int timeout, pollfd& mine);

  // The calling thread's read-ahead, if any.
  static ReadAhead* current() noexcept;

 private:
  void count_read(std::size_t n);
  void end_flood();
  // Whether the receive buffer is large enough to gather in (looked at every kRoomEvery gathers).
  bool roomy();

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  unsigned skipped_ = 0;
  bool quiet_ = false;
  bool flooding_ = false;
  bool roomy_ = false;
  unsigned gathers_ = 0;
  std::size_t window_bytes_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  ReadAhead* previous_;
};

// Quiet polls on the calling thread's read-ahead (if any) for the guard's life.
class QuietPolls {
 public:
  QuietPolls() : ahead_(ReadAhead::current()), was_quiet_(ahead_ != nullptr && ahead_->quiet()) {
    if (ahead_ != nullptr) ahead_->set_quiet(true);
  }
  QuietPolls(const QuietPolls&) = delete;
  QuietPolls& operator=(const QuietPolls&) = delete;
  ~QuietPolls() {
    if (ahead_ != nullptr) ahead_->set_quiet(was_quiet_);  // guards nest
  }

 private:
  ReadAhead* ahead_;
  bool was_quiet_;
};

}  // namespace hal::ssh::detail
