/*
 * Chooses between two ways to put bytes at a path: replace_file for a regular or not yet existing
 * file, and an open-and-write loop for a device or pipe. The target and its kind are settled
 * first, so both ways act on the resolved path. Errors carry the path the caller gave, not the
 * resolved one.
 */
#include "core/runtime/private_file.hpp"
#include "core/runtime/file_io.hpp"
#include "core/runtime/window_thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hal {

namespace {

// Writes all bytes to a device or a pipe that already exists; 0 or the error number.
int write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = 0;
  while (failure == 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else {
      // A write may take only part of the bytes: when 4 of 10 are taken, the loop goes on with the
      // other 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  return failure;
}

}  // namespace

std::expected<void, Error> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  rt::note_slow_work("write a file");
  const auto failed = [&path](int err) {
    return std::unexpected(io_error_with_path(errno_code(err), "file.write", path));
  };
  std::filesystem::path target = path;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    std::error_code ec;
    // A rename onto a link would replace the link itself.
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return failed(ec.value());
  }
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return failed(EISDIR);
    if (!S_ISREG(info.st_mode)) {
      const int err = write_in_place(target, bytes);
      if (err != 0) return failed(err);
      return {};
    }
  }
  if (auto replaced = replace_file(target, bytes); !replaced.has_value()) return failed(replaced.error().error);
  return {};
}

}  // namespace hal
