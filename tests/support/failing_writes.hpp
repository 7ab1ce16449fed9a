#pragma once
// While a FailingWrites lives, every write of this process to a regular file fails with EFBIG: the file-size
// limit is 0 and SIGXFSZ is ignored. Files are still created, so a store's write fails after its temporary
// file was made (as root, file modes would not stop it). Devices and pipes are not limited.

#include <signal.h>
#include <sys/resource.h>

namespace hal::testing {

class FailingWrites {
 public:
  FailingWrites() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &signal_);
    ::getrlimit(RLIMIT_FSIZE, &limit_);
    struct rlimit none = limit_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FailingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &limit_);
    ::sigaction(SIGXFSZ, &signal_, nullptr);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  struct rlimit limit_ {};
  struct sigaction signal_ {};
};

}  // namespace hal::testing
