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
// The connection actor installs one on its thread for its stream while it serves the connection (libssh is
// only ever called from that thread).

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace hal::ssh::detail {

inline constexpr std::size_t kReadAheadBytes = 256 * 1024;
inline constexpr unsigned kPollEvery = 64;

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

  // The calling thread's read-ahead, if any.
  static ReadAhead* current() noexcept;

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  unsigned skipped_ = 0;
  bool quiet_ = false;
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
