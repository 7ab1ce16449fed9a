#include "platform/desktop/instance.hpp"

#include "core/runtime/thread.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hal::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "shown\n";

std::string os_text(int err) { return std::strerror(err); }

// The socket's address. A folder path too long for sun_path is reached through /proc/self/fd and a descriptor
// of the folder, which `folder` keeps open until the call is done.
bool socket_address(const fs::path& dir, sockaddr_un& address, UniqueFd& folder) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string path = (dir / kSocketFileName).string();
  if (path.size() >= sizeof address.sun_path) {
    folder.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + std::string(kSocketFileName);
    if (path.size() >= sizeof address.sun_path) return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one line of at most `limit` bytes (its line feed included); false on a timeout, an error or too much.
bool read_line(int fd, std::string& line, std::size_t limit) {
  char c = 0;
  while (line.size() < limit) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.push_back(c);
    if (c == '\n') return true;
  }
  return false;
}

// Listens on the folder's socket; a socket left by a program that ended is replaced (the lock is ours).
UniqueFd listen_on(const fs::path& dir) {
  sockaddr_un address{};
  UniqueFd folder;
  if (!socket_address(dir, address, folder)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  ::unlink(address.sun_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  if (::chmod(address.sun_path, 0600) != 0 || ::listen(fd.get(), 8) != 0) return {};
  return fd;
}

// Asks the holder to show its window: empty when it did, else what went wrong.
std::string ask_to_show(const fs::path& dir, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  UniqueFd folder;
  if (!socket_address(dir, address, folder)) return "the folder's path is too long for its socket";
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_text(errno);
  set_timeout(fd.get(), timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "no answer on " + (dir / kSocketFileName).string() + ": " + os_text(errno);
  }
  if (::send(fd.get(), kShow.data(), kShow.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShow.size())) {
    return "the request was not taken: " + os_text(errno);
  }
  std::string line;
  if (!read_line(fd.get(), line, kShown.size()) || line != kShown) return "it did not show its window";
  return {};
}

}  // namespace

FolderClaim claim_data_folder(const fs::path& dir, std::chrono::milliseconds patience) {
  FolderClaim claim;
  const fs::path lock_path = dir / kLockFileName;
  claim.lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim.lock.valid()) {
    claim.reason = "cannot open " + lock_path.string() + ": " + os_text(errno);
    return claim;
  }
  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (::flock(claim.lock.get(), LOCK_EX | LOCK_NB) == 0) {
      claim.outcome = FolderClaim::Outcome::held;
      claim.listener = listen_on(dir);
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.reason = "cannot lock " + lock_path.string() + ": " + os_text(errno);
      claim.lock.reset();
      return claim;
    }
    // A holder that is still starting has no socket yet, one that is ending lets go of the lock soon: each
    // question waits a second at most, then the lock is tried again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    claim.reason = ask_to_show(dir, std::min(left, std::chrono::milliseconds(1000)));
    if (claim.reason.empty()) {
      claim.outcome = FolderClaim::Outcome::shown;
      claim.lock.reset();
      return claim;
    }
    if (Clock::now() >= deadline) {
      claim.outcome = FolderClaim::Outcome::busy;
      claim.lock.reset();
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void serve_show_requests(UniqueFd listener, std::function<void(UniqueFd)> on_show) {
  auto served = rt::spawn_thread("show-requests", [listener = std::move(listener), on_show = std::move(on_show)] {
    for (;;) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory for a moment: try again a little later rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        continue;
      }
      set_timeout(connection.get(), std::chrono::seconds(2));
      std::string line;
      if (read_line(connection.get(), line, kShow.size()) && line == kShow) on_show(std::move(connection));
    }
  });
  (void)served;  // without the thread later starts find no answer and say that the folder is in use
}

void answer_shown(const UniqueFd& connection) {
  (void)::send(connection.get(), kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string folder_in_use_text(const fs::path& dir, std::string_view reason) {
  return "The data folder " + dir.string() + " is in use by another Halcyra, which did not answer (" +
         std::string(reason) + "). Close that Halcyra, or end it if it no longer responds, then start Halcyra again.";
}

}  // namespace hal::desktop
