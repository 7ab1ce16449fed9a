/*
 * Holds one descriptor or -1 for none; moving swaps -1 into the source, so its destructor closes
 * nothing.
 */
#pragma once
// An owned file descriptor, closed when dropped.

#include <unistd.h>

#include <utility>

namespace hal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // The caller must now close the result; the destructor will not.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the old descriptor before taking `fd`, which must not be the one already held.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace hal
