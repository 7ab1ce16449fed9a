/*
 * Starts a detached thread, passing its name and body in one heap block that changes owner only
 * once the thread exists.
 */
#include "core/runtime/thread.hpp"

#include <pthread.h>

#include <memory>

namespace hal::rt {
namespace {

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  // Takes over the block, so the body is destroyed on this thread, when this function returns or
  // unwinds.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The kernel keeps 15 bytes and a terminating zero; a longer name would make the call fail.
  std::string name = start->name.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, Error> spawn_thread(std::string name, std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(Error::os(rc));
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  (void)::pthread_attr_destroy(&attr);
  // The block still belongs to this function here, so a failed start frees it on return.
  if (rc != 0) return std::unexpected(Error::os(rc));
  (void)start.release();
  return {};
}

}  // namespace hal::rt
