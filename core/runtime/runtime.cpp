#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include "core/runtime/memory.hpp"

namespace hal::rt {
namespace {
std::size_t worker_count(std::size_t asked) {
  configure_heap();  // before the pools' threads make their arenas
  if (asked != 0) return asked;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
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
