#include "core/runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/runtime/memory.hpp"

namespace hal::rt {

// The processors this process may run on, not the machine's: under a CPU set (taskset, a container's
// cpuset) threads beyond it only take turns and wake one another on the same few processors.
std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
std::size_t worker_count(std::size_t asked) {
  configure_heap();  // before the pools' threads make their arenas
  if (asked != 0) return asked;
  return std::max<std::size_t>(2, processor_count());
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_(worker_count(workers)), sessions_(worker_count(workers)), blocking_(blocking) {}

Runtime::~Runtime() {
  workers_.stop();
  sessions_.stop();
  blocking_.stop();
  join();
}

void Runtime::join() {
  workers_.join();
  sessions_.join();
  blocking_.join();
}

}  // namespace hal::rt
