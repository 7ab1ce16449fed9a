/*
 * Moves batches of bytes from the app to the web process through a memfd used as a ring. start()
 * creates the ring and sends its descriptor; the reply reaches settle(), which lets pump() begin
 * or sends what waited to the fallback. pump() copies the front batch into the ring and sends one
 * message per part; each answer returns through on_released() to released(), which frees the space
 * and pumps again. Callbacks hold weak references, so an answer may outlive its link. A timer
 * gives back the pages of an idle ring, and end() closes the link for good.
 */
#include "platform/desktop/ring.hpp"

#include "platform/desktop/page.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#ifndef HALCYRA_BUILD_DIR
#define HALCYRA_BUILD_DIR ""
#endif

namespace hal::desktop::detail {
namespace {

// Batch messages the extension has not answered yet, at most: beyond that batches wait, so that small
// records that keep coming while the web process is busy leave together.
constexpr std::size_t kMaxUnanswered = 8;

// Reads errno, so it has to run before any cleanup such as close() that may overwrite it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The transport is told once per process.
void log_transport(bool shared, const std::string& reason) {
  // The flag outlives the links: the first one to settle prints, and a later page load that gets
  // the other transport stays silent.
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  const char* name = g_get_prgname() != nullptr ? g_get_prgname() : "halcyra";
  if (shared) {
    std::fprintf(stderr, "%s: channel messages reach the page through shared memory\n", name);
  } else {
    std::fprintf(stderr, "%s: channel messages reach the page as Base64 text (%s)\n", name, reason.c_str());
  }
}

// The user data of one batch message: whose answer it waits for and which ring space it frees.
struct PartAnswer {
  std::weak_ptr<RingLink> link;
  std::uint64_t position;
  std::size_t length;
};

}  // namespace

std::expected<Ring, std::string> Ring::create(std::size_t size) {
  const int fd = memfd_create("halcyra-channel-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(errno_text("memfd_create"));
  // The size is set before the seals, since F_SEAL_GROW would refuse it afterwards. Once it is
  // fixed, neither process can cut the file under the other's mapping, which would turn an access
  // into SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    auto error = errno_text("sealing the ring");
    close(fd);
    return std::unexpected(error);
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    auto error = errno_text("mmap");
    close(fd);
    return std::unexpected(error);
  }
  return Ring(fd, static_cast<std::uint8_t*>(data), size);
}

// The source keeps fd -1 and a null mapping, so its destructor releases nothing.
Ring::Ring(Ring&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)), head_(other.head_), tail_(other.tail_), given_(std::move(other.given_)) {}

Ring::~Ring() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

int Ring::read_only_fd() const {
  // A descriptor opened for reading only: the web process cannot map it for writing, whatever it asks.
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

Ring::Part Ring::write(std::span<const std::uint8_t> data) {
  const std::size_t offset = static_cast<std::size_t>(head_ % size_);
  // A part stops at the ring's end even if there is room at its start. With a 32 MiB ring, tail_
  // at 10 MiB and head_ at 30 MiB, 5 MiB of data gives 2 MiB at offset 30 MiB; the caller's next
  // write puts the other 3 MiB at offset 0.
  const std::size_t length = std::min({data.size(), free(), size_ - offset});
  Part part{head_, offset, length};
  if (length == 0) return part;
  std::memcpy(data_ + offset, data.data(), length);
  head_ += length;
  return part;
}

void Ring::release(std::uint64_t position, std::size_t length) {
  if (length == 0 || position < tail_ || position + length > head_) return;
  // The tail moves only over an unbroken run. With parts 0 to 100 and 100 to 150, giving back the
  // second first leaves tail_ at 0; the first then carries it to 100 and on to 150. In a ring of
  // 1000 bytes both counters now jump to 1000, which is offset 0.
  given_.emplace(position, length);
  for (auto it = given_.begin(); it != given_.end() && it->first == tail_; it = given_.erase(it)) {
    tail_ += it->second;
  }
  // Nothing left in the ring: positions go on counting, from the next multiple of the size (offset 0).
  if (tail_ == head_ && head_ % size_ != 0) head_ = tail_ = (head_ / size_ + 1) * size_;
}

bool Ring::trim() {
  // Punching out pages under an unread part would hand the reader zeros. The file keeps its size,
  // so existing mappings stay valid.
  if (!empty()) return false;
  return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size_)) == 0;
}

std::optional<std::filesystem::path> web_extension_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  if (auto dir = exe.parent_path() / "web-extension"; std::filesystem::is_regular_file(dir / kExtensionFile, error)) {
    return dir;
  }
  // Only a program of the build tree takes the build tree's library.
  const std::filesystem::path build = HALCYRA_BUILD_DIR;
  if (build.empty()) return std::nullopt;
  // Compares the paths as text: against /src/build, /src/build/tests/t gives tests/t, while
  // /usr/bin/app gives ../../usr/bin/app and is turned away.
  const auto relative = exe.lexically_relative(build);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  if (auto dir = build / "web-extension"; std::filesystem::is_regular_file(dir / kExtensionFile, error)) return dir;
  return std::nullopt;
}

RingLink::RingLink(WebKitWebView* view, std::string token, std::uint64_t generation, std::string why_not,
                   Fallback fallback)
    : view_(view), token_(std::move(token)), generation_(generation), why_not_(std::move(why_not)),
      fallback_(std::move(fallback)) {}

// The link must already be owned by a shared_ptr, or weak_from_this() yields an empty reference
// and the reply is lost. Each failure here ends in settle(), so batches already queued take the
// fallback instead of waiting on.
void RingLink::start() {
  if (!why_not_.empty()) return settle(false, why_not_);
  auto ring = Ring::create(kRingSize);
  if (!ring) return settle(false, ring.error());
  const int fd = ring->read_only_fd();
  if (fd < 0) return settle(false, errno_text("a read-only descriptor of the ring"));
  ring_.emplace(std::move(*ring));
  GUnixFDList* fds = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(fds, fd, nullptr);
  // The list holds its own duplicate of the descriptor, so ours is closed whether or not the
  // append worked.
  close(fd);
  if (index < 0) {
    g_object_unref(fds);
    return settle(false, "cannot pass the ring's descriptor");
  }
  GVariant* params = g_variant_new("(stt)", token_.c_str(), static_cast<guint64>(generation_),
                                   static_cast<guint64>(ring_->size()));
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(kRingMessage, params, fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view_, message, nullptr, &RingLink::on_handshake,
                                       new std::weak_ptr<RingLink>(weak_from_this()));
}

void RingLink::on_handshake(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<RingLink>> weak(static_cast<std::weak_ptr<RingLink>*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  auto link = weak->lock();
  bool ready = false;
  std::string reason;
  if (reply != nullptr) {
    const std::string_view name = webkit_user_message_get_name(reply);
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (name == kRingReady) {
      ready = true;
    } else if (name == kRingFailed && params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const gchar* text = nullptr;
      // "&s" borrows the text from the reply, so it is copied into reason before the reply is
      // released.
      g_variant_get(params, "(&s)", &text);
      reason = std::string("the web extension could not map the ring: ") + text;
    } else {
      reason = "the web extension answered the handshake with " + std::string(name);
    }
    g_object_unref(reply);
  } else {
    reason = error != nullptr &&
                     g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)
                 ? std::string("the web extension is not loaded")
                 : std::string("the handshake failed: ") + (error != nullptr ? error->message : "no answer");
  }
  if (error != nullptr) g_error_free(error);
  if (link) link->settle(ready, reason);
}

void RingLink::settle(bool ready, const std::string& reason) {
  // Only the first outcome counts: a reply that arrives after end() must not revive the link.
  if (state_.load() != State::pending) return;
  state_ = ready ? State::ready : State::fallback;
  log_transport(ready, reason);
  if (!ready) {
    ring_.reset();
    for (auto& batch : std::exchange(waiting_, {})) {
      fallback_(batch.page, std::move(batch.data), std::move(batch.delivered));
    }
  }
  pump();
}

void RingLink::deliver(const std::string& page, std::string batch, Delivered delivered) {
  switch (state_.load()) {
    case State::fallback: return fallback_(page, std::move(batch), std::move(delivered));
    // The batch is dropped, yet its sender still gets the callback and is not left waiting.
    case State::ended: return post_to_main(std::move(delivered));
    case State::pending:
    case State::ready: waiting_.push_back({page, std::move(batch), 0, std::move(delivered)}); pump();
  }
}

// Called after whatever may unblock it: a new batch, the handshake or an answer. In other states,
// or with eight messages unanswered, it does nothing and the queue keeps its order.
void RingLink::pump() {
  while (state_.load() == State::ready && !waiting_.empty() && unanswered_ < kMaxUnanswered) {
    Batch& batch = waiting_.front();
    const auto rest =
        std::span(reinterpret_cast<const std::uint8_t*>(batch.data.data()), batch.data.size()).subspan(batch.written);
    // The bytes are in the ring before the message that names them leaves, so the extension cannot
    // read a part too early. A batch that does not fit goes on from batch.written in a later pass.
    const Ring::Part part = ring_->write(rest);
    if (part.length == 0) return;  // the ring is full: its answers free space and pump again
    batch.written += part.length;
    GVariant* params = g_variant_new("(sttttt)", batch.page.c_str(), static_cast<guint64>(generation_),
                                     static_cast<guint64>(sequence_++), static_cast<guint64>(part.offset),
                                     static_cast<guint64>(part.length), static_cast<guint64>(batch.data.size()));
    ++unanswered_;
    last_write_us_ = g_get_monotonic_time();
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kBatchMessage, params), nullptr,
                                         &RingLink::on_released,
                                         new PartAnswer{weak_from_this(), part.position, part.length});
    // The callback is posted, not called here: a sender that answers it with deliver() would
    // otherwise change waiting_ while batch still refers into it.
    if (batch.written == batch.data.size()) {
      post_to_main(std::move(batch.delivered));
      waiting_.pop_front();
    }
  }
}

void RingLink::on_released(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PartAnswer> answer(static_cast<PartAnswer*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (reply != nullptr) g_object_unref(reply);
  // An error means the web process went away with the page: its link ends, the space is given back all the same.
  if (error != nullptr) g_error_free(error);
  if (auto link = answer->link.lock()) link->released(answer->position, answer->length);
}

void RingLink::released(std::uint64_t position, std::size_t length) {
  if (unanswered_ > 0) --unanswered_;
  if (!ring_) return;
  ring_->release(position, length);
  // Pumping comes first, as waiting data may fill the ring again at once and make the timer
  // needless.
  pump();
  if (ring_ && ring_->empty()) arm_trim();
}

RingLink::~RingLink() {
  // on_trim gets a raw pointer to the link, so a timer left behind would run on freed memory.
  if (trim_source_ != 0) g_source_remove(trim_source_);
}

void RingLink::arm_trim() {
  if (trim_source_ != 0) return;
  const std::int64_t idle_ms = (g_get_monotonic_time() - last_write_us_) / 1000;
  // If the last write was 400 ms ago, the timer waits the remaining 600 ms; the lower bound of 1
  // covers a ring that has been unwritten for longer than the limit.
  const auto wait = static_cast<guint>(std::clamp<std::int64_t>(kRingTrimAfterMs - idle_ms, 1, kRingTrimAfterMs));
  // The source holds no reference: the link removes it when it goes, and ends it when the ring does.
  trim_source_ = g_timeout_add(wait, &RingLink::on_trim, this);
}

gboolean RingLink::on_trim(gpointer data) {
  auto* link = static_cast<RingLink*>(data);
  // Cleared first, because returning G_SOURCE_REMOVE destroys the source: a stale id would keep
  // arm_trim() from arming again and make a later g_source_remove() name a source that is gone.
  link->trim_source_ = 0;
  if (!link->ring_ || !link->ring_->empty()) return G_SOURCE_REMOVE;  // busy again: its next release re-arms
  if ((g_get_monotonic_time() - link->last_write_us_) / 1000 < kRingTrimAfterMs) {
    link->arm_trim();  // written since: wait for the rest of the idle time
  } else {
    (void)link->ring_->trim();
  }
  return G_SOURCE_REMOVE;
}

void RingLink::end() {
  // The exchange makes a second call do nothing, and from here on deliver(), pump() and settle()
  // see the ended state.
  if (state_.exchange(State::ended) == State::ended) return;
  for (auto& batch : std::exchange(waiting_, {})) post_to_main(std::move(batch.delivered));
  ring_.reset();
  if (trim_source_ != 0) g_source_remove(std::exchange(trim_source_, 0));
}

std::string RingLink::transport() const {
  switch (state_.load()) {
    case State::pending: return "pending";
    case State::ready: return "shared-memory";
    case State::fallback:
    case State::ended: break;
  }
  return "base64";
}

}  // namespace hal::desktop::detail
