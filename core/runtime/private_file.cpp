#include "core/runtime/private_file.hpp"
#include "core/runtime/window_thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hal {

std::expected<void, Error> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  rt::note_slow_work("write a file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error_with_path(errno_code(errno), "file.write", path));
  int failure = 0;
  if (::fchmod(fd, 0600) != 0) failure = errno;
  std::size_t done = 0;
  while (failure == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    return std::unexpected(io_error_with_path(errno_code(failure), "file.write", path));
  }
  return {};
}

}  // namespace hal
