#pragma once
// A small tmpfs of its own, for tests of a full file system. Mounting needs root (as CI runs); elsewhere the
// test skips with skip_line(). The mount goes with the object.

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace hal::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t kib) : dir_("halcyra-full") {
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  // The skip line of a test that found no mount.
  [[nodiscard]] std::string skip_line() const { return "skipped: no full file system to test on (" + why_ + ")"; }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

  // Fills what is left with one file until a write fails with ENOSPC; true when it did.
  bool fill(const std::string& name = "filler") const {
    const int fd = ::open((dir_.path() / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    bool full = false;
    for (std::size_t size = chunk.size(); !full && size > 0;) {
      if (::write(fd, chunk.data(), size) < 0) {
        if (errno != ENOSPC) break;
        if (size == 1) full = true;
        size /= 2;
      }
    }
    ::close(fd);
    return full;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace hal::testing
