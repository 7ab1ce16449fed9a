#include "core/runtime/file_io.hpp"
#include "core/runtime/window_thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>

namespace hal {

namespace fs = std::filesystem;

namespace {

// Closes a file descriptor when it goes out of scope; release() closes it now and reports failure.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // 0 on success (EINTR counts: Linux has closed the descriptor then), else the error number.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// One mutex per target, alive while some writer holds or waits for it.
class TargetLocks {
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;
  };

 public:
  class Guard {
   public:
    Guard(TargetLocks& locks, std::string key) : locks_(locks) {
      {
        const std::lock_guard registry(locks_.mutex_);
        entry_ = locks_.entries_.try_emplace(std::move(key)).first;
        ++entry_->second.users;
      }
      entry_->second.mutex.lock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      entry_->second.mutex.unlock();
      const std::lock_guard registry(locks_.mutex_);
      if (--entry_->second.users == 0) locks_.entries_.erase(entry_);
    }

   private:
    TargetLocks& locks_;
    std::map<std::string, Entry>::iterator entry_;
  };

  // Never destroyed, so that a writer on a thread that outlives static destruction still finds it.
  static TargetLocks& instance() {
    static auto* const locks = new TargetLocks();
    return *locks;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The key of a target's lock: its absolute path, the folder's symbolic links resolved as far as the
// folder exists, then normalised.
std::string lock_key(const fs::path& target) {
  std::error_code failure;
  fs::path absolute = fs::absolute(target, failure);
  if (failure) absolute = target;
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), failure);
  if (failure) folder = absolute.parent_path();
  return (folder / absolute.filename()).lexically_normal().string();
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folder and every missing folder above it with mode 0700.
std::expected<void, Error> create_folders(const fs::path& folder) {
  if (folder.empty() || is_folder(folder)) return {};
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return std::unexpected(Error::os(err));
    if (!is_folder(prefix)) return std::unexpected(Error::os(EEXIST));
  }
  return {};
}

// Creates the temporary file new (mode 0600), removing a stale file or symbolic link at its name first;
// a symbolic link is never followed. Returns the descriptor, or -1 with errno set.
int create_temp(const fs::path& temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
    fd = ::open(temp.c_str(), kFlags, 0600);
  }
  return fd;
}

// Writes all bytes; 0 or the error number.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Creates, writes, syncs and closes the temporary file; 0 or the error number.
int write_temp(const fs::path& temp, std::string_view bytes) {
  Descriptor fd(create_temp(temp));
  if (fd.get() < 0) return errno;
  if (const int err = write_all(fd.get(), bytes); err != 0) return err;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.release();
}

// Syncs the folder so that the rename is on disk; 0 or the error number. File systems that cannot
// sync a folder (EINVAL, EOPNOTSUPP) count as success.
int sync_folder(const fs::path& folder) {
  Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP) return errno;
  return fd.release();
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name.append(".tmp");
  } else {
    name.replace(dot + 1, std::string::npos, "tmp");
  }
  return target.parent_path() / name;
}

std::expected<void, Error> write_file_atomic(const fs::path& target, std::string_view bytes) {
  rt::note_slow_work("write a file");
  const TargetLocks::Guard guard(TargetLocks::instance(), lock_key(target));
  const fs::path folder = target.parent_path();
  if (auto created = create_folders(folder); !created.has_value()) return created;
  const fs::path temp = temp_path_for(target);
  if (const int err = write_temp(temp, bytes); err != 0) {
    return std::unexpected(io_error_with_path(errno_code(err), "file.write", temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(io_error_with_path(errno_code(errno), "file.write", target));
  }
  if (const int err = sync_folder(folder); err != 0) {
    return std::unexpected(io_error_with_path(errno_code(err), "file.write", target));
  }
  return {};
}

std::expected<std::optional<std::string>, Error> read_whole_file(const fs::path& path) {
  rt::note_slow_work("read a file");
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(io_error_with_path(errno_code(err), "file.read", path));
  }
  std::string bytes;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_with_path(errno_code(errno), "file.read", path));
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace hal
