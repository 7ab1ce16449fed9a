#pragma once
// Internal: channel records through shared memory. Per page load the app makes a ring of shared memory (a
// sealed-size memfd), hands a read-only descriptor of it to our web-process extension
// (platform/desktop/web_extension/main.cpp), then writes each batch of raw records (wire.hpp) into the ring and
// tells the extension where it lies in a small user message. The extension copies the batch once into a
// Uint8Array of the page, hands it to the page's delivery function and answers the message, which frees the
// ring's space. Without the extension (absent, disabled, a failed handshake) batches take the Base64 path.
//
// The messages (names and GVariant parameters), app to extension; every one expects an answer:
//   "halcyra-ring"  (token s, generation t, size t) + the descriptor    answer "halcyra-ring-ready" (t) or
//                                                                       "halcyra-ring-failed" (s reason)
//   "halcyra-batch" (page s, generation t, sequence t, offset t, length t, total t)   answer "halcyra-released"
// A batch travels as one part, or as several when it does not fit the free space at once or passes the ring's
// end; every part lies inside the ring (offset + length <= size), parts of a batch follow each other, and
// `total` is the whole batch's size in each of them. Sequences count the parts of one ring from 0.

#include "platform/desktop/ring_protocol.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace hal::desktop::detail {

// The shared memory and its free space. Space is taken in order and given back in any order; the space of a
// part is reused once it and every part before it were given back.
class Ring {
 public:
  static std::expected<Ring, std::string> create(std::size_t size);
  Ring(Ring&& other) noexcept;
  Ring& operator=(Ring&& other) = delete;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring();

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t free() const { return size_ - static_cast<std::size_t>(head_ - tail_); }
  // A new descriptor of the memory that can only be mapped for reading; -1 with errno set on failure.
  [[nodiscard]] int read_only_fd() const;

  struct Part {
    std::uint64_t position = 0;  // counts every byte ever written
    std::size_t offset = 0;      // inside the ring
    std::size_t length = 0;      // 0: no room now
  };
  // Copies as much of the front of `data` as fits in one contiguous piece of free space.
  Part write(std::span<const std::uint8_t> data);
  // The part written at `position` may be reused. Once everything written has been given back, the next write
  // starts again at the ring's start, so that light traffic keeps using the same few pages.
  void release(std::uint64_t position, std::size_t length);
  [[nodiscard]] bool empty() const { return head_ == tail_; }
  // Gives the memory's pages back to the system while nothing is in the ring (they read as zeros until
  // written again); false when the ring is not empty or the system refused.
  bool trim();
  // The mapping, for tests.
  [[nodiscard]] std::span<const std::uint8_t> memory() const { return {data_, size_}; }

 private:
  Ring(int fd, std::uint8_t* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}

  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t head_ = 0;                       // written up to here
  std::uint64_t tail_ = 0;                       // reusable up to here
  std::map<std::uint64_t, std::size_t> given_;  // parts given back beyond the tail
};

// The folder of the web-process extension: "web-extension" next to the executable, or, for programs that run
// from the build tree (tests, benchmarks, scripts/run), the build tree's. None when the library is in neither.
std::optional<std::filesystem::path> web_extension_dir();

// One page load's link to the extension, main thread only. Batches are handed over in order: through the ring
// once the handshake succeeded, through `fallback` when it failed; while it is under way they wait.
class RingLink : public std::enable_shared_from_this<RingLink> {
 public:
  using Delivered = std::function<void()>;
  using Fallback = std::function<void(const std::string& page, std::string batch, Delivered delivered)>;
  enum class State { pending, ready, fallback, ended };

  // `why_not`: the reason the extension is not loaded, or empty when it should be.
  RingLink(WebKitWebView* view, std::string token, std::uint64_t generation, std::string why_not, Fallback fallback);
  RingLink(const RingLink&) = delete;
  RingLink& operator=(const RingLink&) = delete;
  ~RingLink();

  // Makes the ring and sends it to the extension.
  void start();
  // `delivered` runs (posted to the main loop) once the whole batch is in the ring or with the fallback.
  void deliver(const std::string& page, std::string batch, Delivered delivered);
  // The page load has ended: batches still waiting are dropped, answers still to come are ignored.
  void end();
  // "pending", "shared-memory", "base64" ("base64" too once ended); any thread.
  [[nodiscard]] std::string transport() const;

 private:
  struct Batch {
    std::string page;
    std::string data;
    std::size_t written = 0;
    Delivered delivered;
  };
  void settle(bool ready, const std::string& reason);
  void pump();
  // After a burst: the ring's pages go back to the system once it has been empty and unused for a while.
  void arm_trim();
  static gboolean on_trim(gpointer data);
  void released(std::uint64_t position, std::size_t length);
  static void on_handshake(GObject* view, GAsyncResult* result, gpointer data);
  static void on_released(GObject* view, GAsyncResult* result, gpointer data);

  WebKitWebView* const view_;
  const std::string token_;
  const std::uint64_t generation_;
  const std::string why_not_;
  const Fallback fallback_;
  std::atomic<State> state_{State::pending};
  std::optional<Ring> ring_;
  std::deque<Batch> waiting_;
  std::uint64_t sequence_ = 0;
  std::size_t unanswered_ = 0;  // batch messages the extension has not answered yet
  std::int64_t last_write_us_ = 0;  // monotonic clock of the latest write into the ring
  guint trim_source_ = 0;
};

}  // namespace hal::desktop::detail
