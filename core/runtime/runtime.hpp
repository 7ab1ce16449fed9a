#pragma once
// The asynchronous runtime: a pool of worker threads that run tasks (Asio coroutines), a pool of its own for
// the sessions' output paths (the I/O tasks and event pumps, which may have work for as long as a flood lasts,
// so that the commands on the workers never wait behind them), and a separate pool for blocking work (opening
// devices, spawning processes, reading local files).

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hal::rt {

using Executor = boost::asio::thread_pool::executor_type;
template <class T>
using Task = boost::asio::awaitable<T>;

// The processors the calling thread may run on (its CPU affinity), at least 1.
std::size_t processor_count();

class Runtime {
 public:
  // workers == 0: one per processor it may run on (processor_count()), at least 2; the session pool has as many threads
  // as the workers.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }
  // Where the sessions' I/O tasks and event pumps run.
  Executor session_executor() { return sessions_.get_executor(); }

  // Starts a task on the workers; nobody waits for it.
  template <class Awaitable>
  void spawn(Awaitable&& task) {
    boost::asio::co_spawn(executor(), std::forward<Awaitable>(task), boost::asio::detached);
  }

  // Runs `f` on the blocking pool and resumes the awaiting task with its result. The callable is kept on the
  // heap and handed over as a pointer, never as a closure living inside a coroutine expression, because g++ 12
  // can destroy such a temporary twice. Callers name a callable with real captures before awaiting:
  //   auto job = [path = std::move(path)] { ... };  co_await runtime.run_blocking(std::move(job));
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F f) {
    return boost::asio::co_spawn(blocking_executor(), call_owned(std::make_unique<F>(std::move(f))),
                                 boost::asio::use_awaitable);
  }

  // Waits for every queued task to finish and ends the threads. (The destructor stops them without waiting.)
  void join();

 private:
  template <class F>
  static Task<std::invoke_result_t<F&>> call_owned(std::unique_ptr<F> f) {
    co_return (*f)();
  }

  boost::asio::thread_pool workers_;
  boost::asio::thread_pool sessions_;
  boost::asio::thread_pool blocking_;
};

}  // namespace hal::rt
