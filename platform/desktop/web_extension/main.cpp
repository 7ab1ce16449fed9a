// Our extension of WebKit's web process: the page's end of the shared-memory channel transport
// (platform/desktop/ring.hpp). It maps the app's ring read-only, copies each batch the app names once into a
// Uint8Array of the page and hands it to the delivery function of the page's interface, the one the Base64
// path calls. It adds nothing to the page. Everything it reads is named by the app's messages and checked
// against the mapping; a message that does not fit is an internal fault, logged and dropped.

#include "platform/desktop/ring_protocol.hpp"

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using hal::desktop::detail::kBatchMessage;
using hal::desktop::detail::kReleased;
using hal::desktop::detail::kRingFailed;
using hal::desktop::detail::kRingMessage;
using hal::desktop::detail::kRingReady;

// The app instance we serve, from the initialization data.
std::string token;

// A batch under way: its parts are copied into `array` until it holds `total` bytes.
struct Assembly {
  JSCValue* array = nullptr;
  std::string page;
  std::uint64_t total = 0;
  std::uint64_t filled = 0;
  void reset() {
    if (array != nullptr) g_object_unref(array);
    array = nullptr;
    page.clear();
    total = filled = 0;
  }
};

// One web page's ring.
struct PageRing {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t generation = 0;
  std::uint64_t next_sequence = 0;
  Assembly assembly;

  void unmap() {
    assembly.reset();
    if (data != nullptr) munmap(const_cast<std::uint8_t*>(data), size);
    data = nullptr;
    size = 0;
  }
  ~PageRing() { unmap(); }
};

void fault(const std::string& what) {
  std::fprintf(stderr, "halcyra web extension: %s\n", what.c_str());
  std::fflush(stderr);
}

void answer(WebKitUserMessage* message, const char* name, GVariant* params) {
  webkit_user_message_send_reply(message, webkit_user_message_new(name, params));
}

void take_ring(PageRing& ring, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  auto fail = [&](const std::string& why) {
    fault(why);
    answer(message, kRingFailed, g_variant_new("(s)", why.c_str()));
  };
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(stt)")))
    return fail("a malformed ring message");
  const gchar* from = nullptr;
  guint64 generation = 0;
  guint64 size = 0;
  g_variant_get(params, "(&stt)", &from, &generation, &size);
  if (token.empty() || from != token) return fail("a ring from another app instance");
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return fail("a ring message without its descriptor");
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return fail("cannot take the ring's descriptor");
  struct stat st {};
  if (fstat(fd, &st) != 0 || size == 0 || static_cast<guint64>(st.st_size) < size) {
    close(fd);
    return fail("the ring is smaller than announced");
  }
  void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (data == MAP_FAILED) return fail(std::string("mmap: ") + std::strerror(errno));
  ring.unmap();
  ring.data = static_cast<const std::uint8_t*>(data);
  ring.size = static_cast<std::size_t>(size);
  ring.generation = generation;
  ring.next_sequence = 0;
  answer(message, kRingReady, g_variant_new("(t)", generation));
}

// Hands a whole batch to window.__HALCYRA_IPC__'s delivery function in the page's main world.
void hand_over(WebKitWebPage* web_page, const std::string& page, JSCValue* array) {
  JSCContext* context = jsc_value_get_context(array);
  JSCValue* ipc = jsc_context_get_value(context, "__HALCYRA_IPC__");
  if (jsc_value_is_object(ipc)) {
    JSCValue* deliver = jsc_value_object_get_property(ipc, "__deliver");
    if (jsc_value_is_function(deliver)) {
      JSCValue* result = jsc_value_function_call(deliver, G_TYPE_STRING, page.c_str(), JSC_TYPE_VALUE, array,
                                                 G_TYPE_NONE);
      if (result != nullptr) g_object_unref(result);
    }
    g_object_unref(deliver);
  }
  g_object_unref(ipc);
  jsc_context_clear_exception(context);
  (void)web_page;
}

void take_batch(PageRing& ring, WebKitWebPage* web_page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  // The app frees the part's space once answered, whatever became of it here.
  auto drop = [&](const std::string& why) {
    fault(why);
    ring.assembly.reset();
    answer(message, kReleased, nullptr);
  };
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sttttt)")))
    return drop("a malformed batch message");
  const gchar* page = nullptr;
  guint64 generation = 0;
  guint64 sequence = 0;
  guint64 offset = 0;
  guint64 length = 0;
  guint64 total = 0;
  g_variant_get(params, "(&sttttt)", &page, &generation, &sequence, &offset, &length, &total);
  if (ring.data == nullptr || generation != ring.generation) return drop("a batch for a ring that is not mapped");
  if (sequence != ring.next_sequence) return drop("a batch out of sequence");
  ring.next_sequence = sequence + 1;
  if (length == 0 || offset > ring.size || length > ring.size - offset) return drop("a batch outside the ring");
  Assembly& a = ring.assembly;
  if (a.array == nullptr) {
    if (total < length) return drop("a batch longer than its total");
    // Marked deprecated in recent WebKitGTK, yet the way to the main frame's script context in this interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    WebKitFrame* frame = webkit_web_page_get_main_frame(web_page);
#pragma GCC diagnostic pop
    JSCContext* context = frame != nullptr ? webkit_frame_get_js_context(frame) : nullptr;
    if (context == nullptr) return drop("a batch for a page without a script context");
    a.array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(total));
    g_object_unref(context);
    if (a.array == nullptr) return drop("cannot make the batch's array");
    a.page = page;
    a.total = total;
    a.filled = 0;
  } else if (a.page != page || a.total != total || length > a.total - a.filled) {
    return drop("a part that does not continue its batch");
  }
  gsize room = 0;
  auto* into = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(a.array, &room));
  if (into == nullptr || room != a.total) return drop("the batch's array went away");
  std::memcpy(into + a.filled, ring.data + offset, static_cast<std::size_t>(length));
  a.filled += length;
  // The space is free again before the page's handlers run, so that the app writes on meanwhile.
  answer(message, kReleased, nullptr);
  if (a.filled < a.total) return;
  JSCValue* array = a.array;
  const std::string target = std::move(a.page);
  a.array = nullptr;
  a.reset();
  hand_over(web_page, target, array);
  g_object_unref(array);
}

gboolean on_message(WebKitWebPage* web_page, WebKitUserMessage* message, gpointer data) {
  auto& ring = *static_cast<PageRing*>(data);
  const std::string_view name = webkit_user_message_get_name(message);
  if (name == kRingMessage) {
    take_ring(ring, message);
    return TRUE;
  }
  if (name == kBatchMessage) {
    take_batch(ring, web_page, message);
    return TRUE;
  }
  return FALSE;
}

void free_ring(gpointer data, GClosure*) { delete static_cast<PageRing*>(data); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
  g_signal_connect_data(web_page, "user-message-received", G_CALLBACK(on_message), new PageRing, &free_ring,
                        static_cast<GConnectFlags>(0));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* value = const_cast<GVariant*>(data);
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    fault("started without the app's token");
    return;
  }
  token = g_variant_get_string(value, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
