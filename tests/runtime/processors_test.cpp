// The runtime sizes its pools by the processors the process may run on: under a CPU set (taskset, a
// container's cpuset) that is the set's size, not the machine's.

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "core/runtime/runtime.hpp"

namespace hal::rt {
namespace {

// Restores the calling thread's CPU affinity when the test ends.
class AffinityGuard {
 public:
  AffinityGuard() {
    CPU_ZERO(&saved_);
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
  }
  ~AffinityGuard() {
    if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  AffinityGuard(const AffinityGuard&) = delete;
  AffinityGuard& operator=(const AffinityGuard&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::vector<int> cpus() const {
    std::vector<int> out;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &saved_)) out.push_back(i);
    return out;
  }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(Processors, CountFollowsTheAffinityNotTheMachine) {
  AffinityGuard guard;
  ASSERT_TRUE(guard.ok());
  const auto cpus = guard.cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(processor_count(), cpus.size());

  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (want > cpus.size()) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(processor_count(), want);
  }
}

}  // namespace
}  // namespace hal::rt
