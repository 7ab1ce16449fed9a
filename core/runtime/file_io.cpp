#include "core/runtime/file_io.hpp"
#include "core/runtime/window_thread.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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

std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  // A unique name, made new (O_EXCL, mode 0600): writers never share it, and a file or link already there is
  // never followed or reused.
  std::string name = temp_path_for(target).string();
  name.insert(name.size() - 4, ".XXXXXX");
  Descriptor fd(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ReplaceFailure{errno, false, fs::path(name)});
  const fs::path temp(name);
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.release();
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{err, true, temp});
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{err, false, temp});
  }
  if (err = sync_folder(folder); err != 0) return std::unexpected(ReplaceFailure{err, true, temp});
  return {};
}

std::expected<void, Error> write_file_atomic(const fs::path& target, std::string_view bytes) {
  rt::note_slow_work("write a file");
  const TargetLocks::Guard guard(TargetLocks::instance(), lock_key(target));
  if (auto created = create_folders(target.parent_path()); !created.has_value()) return created;
  auto replaced = replace_file(target, bytes);
  if (!replaced.has_value()) {
    const ReplaceFailure& failure = replaced.error();
    return std::unexpected(
        io_error_with_path(errno_code(failure.error), "file.write", failure.at_rename ? target : failure.temp));
  }
  return {};
}

void remove_stale_temporaries(const fs::path& folder, std::initializer_list<std::string_view> targets) {
  rt::note_slow_work("list a folder");
  const auto unique_name = [](std::string_view name) {
    constexpr std::string_view kEnd = ".tmp";
    if (name.size() < 7 + kEnd.size() + 1 || !name.ends_with(kEnd)) return false;
    const std::string_view random = name.substr(name.size() - kEnd.size() - 6, 6);
    return name[name.size() - kEnd.size() - 7] == '.' && std::all_of(random.begin(), random.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c));
           });
  };
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool stale = unique_name(name);
    for (const std::string_view target : targets) stale = stale || name == temp_path_for(fs::path(target)).string();
    std::error_code kind;
    if (stale && it->symlink_status(kind).type() == fs::file_type::regular) ::unlink(it->path().c_str());
  }
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  rt::note_slow_work("read a file");
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_code(errno));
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
      return std::unexpected(errno_code(errno));
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

std::expected<std::optional<std::string>, Error> read_whole_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (bytes.has_value()) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory) {
    return std::optional<std::string>();
  }
  return std::unexpected(io_error_with_path(bytes.error(), "file.read", path));
}

}  // namespace hal
