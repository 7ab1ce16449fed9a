/*
 * Runs one RDP session on a thread of its own. rdp_connect resolves the host, starts the thread
 * and waits for the connect's result; afterwards commands arrive through one queue and session
 * events leave through another. The thread loops over FreeRDP's handles, commands and clipboard
 * events, sends the changed desktop area as frames, and finishes with a Closed event. Channel
 * callbacks come from other threads: they answer the server where the protocol wants it, set
 * atomics or queue events, and ring a shared wake event. Clipboard, input and drawing state stays
 * with the session thread.
 */
#include "core/rdp/session.hpp"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/scancode.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/log/log.hpp"
#include "core/model/socket_address.hpp"
#include "core/rdp/clipboard.hpp"
#include "core/rdp/frame.hpp"
#include "core/rdp/input.hpp"
#include "core/rdp/outcome.hpp"
#include "core/rdp/pin.hpp"
#include "core/rdp/settings.hpp"

// FreerdpSink hands flag values to FreeRDP unchanged, so our own constants must equal FreeRDP's. A
// difference stops the build here instead of sending wrong input.
static_assert(PTR_FLAGS_MOVE == hal::rdp::kPtrMove && PTR_FLAGS_DOWN == hal::rdp::kPtrDown);
static_assert(PTR_FLAGS_BUTTON1 == hal::rdp::kPtrButton1 && PTR_FLAGS_BUTTON2 == hal::rdp::kPtrButton2 &&
              PTR_FLAGS_BUTTON3 == hal::rdp::kPtrButton3);
static_assert(PTR_FLAGS_WHEEL == hal::rdp::kPtrWheel && PTR_FLAGS_HWHEEL == hal::rdp::kPtrHWheel);
static_assert(PTR_XFLAGS_DOWN == hal::rdp::kPtrXDown && PTR_XFLAGS_BUTTON1 == hal::rdp::kPtrXButton1 &&
              PTR_XFLAGS_BUTTON2 == hal::rdp::kPtrXButton2 && KBD_FLAGS_RELEASE == hal::rdp::kKbdRelease);

namespace hal::rdp {
namespace {

constexpr std::string_view kTarget = "halcyra::rdp";

// ---- FreeRDP's log into ours ----

BOOL on_wlog_message(const wLogMessage* msg) {
  if (msg == nullptr || msg->TextString == nullptr) return TRUE;
  // WLog's levels grow with severity: errors and fatal messages become our error, warnings stay
  // warnings, and lower levels are dropped by the next test.
  const log::Level level = msg->Level >= WLOG_ERROR ? log::Level::error : log::Level::warn;
  if (msg->Level < WLOG_WARN) return TRUE;
  log::write(level, "freerdp", msg->TextString);
  return TRUE;
}

// ---- the session ----

using ConnectResult = std::expected<void, Error>;

class Session;

// FreeRDP allocates this block itself from ContextSize and treats it as an rdpContext. `base` must
// therefore stay the first member, or the casts between the two types would point at the wrong
// place.
struct HalContext {
  rdpContext base;
  Session* session;
};

Session* session_of(rdpContext* context) { return reinterpret_cast<HalContext*>(context)->session; }

// A winpr event that rings the session thread; kept alive by everything that may still ring it.
using Wake = std::shared_ptr<void>;
// The event is of the manual-reset kind and starts unsignalled: it stays set until the loop resets
// it, so a ring that comes while the thread is working is not lost. Null on failure, which
// connect() reports.
Wake make_wake() {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return nullptr;
  // The handle is closed when the last holder lets go, which may be a notify callback that
  // outlives the session.
  return Wake(h, [](void* p) { CloseHandle(static_cast<HANDLE>(p)); });
}
void ring(const Wake& w) {
  if (w) SetEvent(static_cast<HANDLE>(w.get()));
}

// Passes input on to FreeRDP and turns its BOOL results into bool. The has_ methods read the
// connection's settings at each call, so they reflect what those settings hold at that moment.
class FreerdpSink final : public InputSink {
 public:
  explicit FreerdpSink(freerdp* instance) : instance_(instance) {}
  bool mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y) override {
    return freerdp_input_send_mouse_event(instance_->input, flags, x, y) != FALSE;
  }
  bool extended_mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y) override {
    return freerdp_input_send_extended_mouse_event(instance_->input, flags, x, y) != FALSE;
  }
  bool key(bool down, std::uint8_t code, bool extended) override {
    return freerdp_input_send_keyboard_event_ex(instance_->input, down ? TRUE : FALSE,
                                                MAKE_RDP_SCANCODE(code, extended)) != FALSE;
  }
  bool unicode(std::uint16_t flags, std::uint16_t unit) override {
    return freerdp_input_send_unicode_keyboard_event(instance_->input, flags, unit) != FALSE;
  }
  bool has_unicode() const override { return freerdp_settings_get_bool(instance_->settings, FreeRDP_UnicodeInput); }
  bool has_horizontal_wheel() const override {
    return freerdp_settings_get_bool(instance_->settings, FreeRDP_HasHorizontalWheel);
  }
  bool has_extended_buttons() const override {
    return freerdp_settings_get_bool(instance_->settings, FreeRDP_HasExtendedMouseEvent);
  }
  // Lets the input code tell a lost connection from an event that merely was not sent.
  bool transport_failed() const override {
    return freerdp_get_last_error(instance_->context) == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED ||
           freerdp_shall_disconnect(instance_);
  }

 private:
  freerdp* instance_;
};

// A short-lived wrapper around FreeRDP's clipboard channel. It owns neither the channel nor the
// ready flag, and is made anew for each event or command, because the channel can come and go
// during a session.
class CliprdrChannel final : public ClipboardChannel {
 public:
  CliprdrChannel(CliprdrClientContext* c, const std::atomic<bool>& ready) : c_(c), ready_(ready) {}
  bool ready() const override { return ready_.load(); }
  std::expected<void, Error> format_list(bool text) override {
    // Only one format is ever offered. Without text the list is sent empty, with no formats behind
    // it. `format` lives on the stack, so the pointer in the list is good only for the duration of
    // the call.
    CLIPRDR_FORMAT format{kUnicodeText, nullptr};
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = text ? 1 : 0;
    list.formats = text ? &format : nullptr;
    return check(c_->ClientFormatList(c_, &list), "the format list was not sent");
  }
  std::expected<void, Error> data_request(std::uint32_t format) override {
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = format;
    return check(c_->ClientFormatDataRequest(c_, &request), "the data request was not sent");
  }
  std::expected<void, Error> data_response(std::vector<std::uint8_t> data, bool error) override {
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = error ? CB_RESPONSE_FAIL : CB_RESPONSE_OK;
    response.dataLen = static_cast<UINT32>(data.size());
    // An empty answer carries a null pointer with length 0.
    response.requestedFormatData = data.empty() ? nullptr : data.data();
    return check(c_->ClientFormatDataResponse(c_, &response), "the data response was not sent");
  }

 private:
  // Turns a channel return code into an error whose text names the failed step and the code.
  static std::expected<void, Error> check(UINT rc, const char* what) {
    if (rc == CHANNEL_RC_OK) return {};
    return std::unexpected(Error::message(std::string(what) + " (error " + std::to_string(rc) + ")"));
  }
  CliprdrClientContext* c_;
  const std::atomic<bool>& ready_;
};

// Owns the FreeRDP instance and all state of one session. The static methods are FreeRDP's
// callbacks; they find their session through the context or through a channel's `custom` pointer,
// so the object must not move or die while FreeRDP is alive.
class Session {
 public:
  Session(RdpConnectParams params, RdpEnvironment env, rt::Sender<session::SessionEvent> events, std::string target,
          std::optional<SocketAddress> first_address, rt::Sender<ConnectResult> connected)
      : params_(std::move(params)), first_address_(std::move(first_address)), env_(std::move(env)),
        events_(std::move(events)), target_(std::move(target)), connected_(std::move(connected)) {}

  // The thread's whole life: connect, report, run, end.
  void run(rt::Receiver<RdpCommand> commands) {
    commands_ = std::move(commands);
    // The clipboard queue and the wake event are made before connect(), because channel callbacks
    // can already use both while freerdp_connect is running.
    auto [ctx, crx] = rt::unbounded<ClipboardEvent>();
    clip_tx_ = std::move(ctx);
    clip_rx_ = std::move(crx);
    wake_ = make_wake();

    ConnectResult connected = connect();
    if (!connected) {
      // FreeRDP is torn down before the result is sent, so whoever receives the error finds no
      // callbacks still at work.
      release();
      // Nothing of the session stays: the open fails with the connect's error.
      events_ = {};
      clip_tx_ = {};
      (void)connected_.send(std::move(connected));
      return;
    }
    (void)connected_.send(ConnectResult{});
    connected_ = {};

    std::optional<Error> failure = loop();
    // Released before Closed is sent, so that no FreeRDP callback can queue another event behind
    // it.
    release();
    std::vector<Part> parts;
    // An orderly end leaves `parts` empty; otherwise they describe the failure.
    if (failure) parts = error_parts(*failure);
    (void)events_.send(session::SessionEvent{session::Closed{std::move(parts)}});
  }

 private:
  // ---- connect ----

  ConnectResult connect() {
    if (!wake_) return std::unexpected(Error::message("the session's wake-up event could not be made"));
    instance_ = freerdp_new();
    if (instance_ == nullptr) return std::unexpected(Error::message("FreeRDP could not start"));
    // The size and the callbacks are set before freerdp_context_new, which allocates the context
    // with this size, and before the connect that calls them.
    instance_->ContextSize = sizeof(HalContext);
    instance_->PreConnect = &Session::pre_connect;
    instance_->PostConnect = &Session::post_connect;
    instance_->PostDisconnect = &Session::post_disconnect;
    instance_->Authenticate = &Session::authenticate;
    instance_->VerifyX509Certificate = &Session::verify_x509;
    if (!freerdp_context_new(instance_)) {
      // No context exists on this path, so the instance is freed here and set to null; release()
      // then has nothing left to do.
      freerdp_free(instance_);
      instance_ = nullptr;
      return std::unexpected(Error::message("FreeRDP could not start"));
    }
    context_made_ = true;
    // Stored before freerdp_connect, since verify_x509 and the channel callbacks read the session
    // from the context.
    reinterpret_cast<HalContext*>(instance_->context)->session = this;
    rdpSettings* settings = instance_->settings;
    std::error_code ec;
    std::filesystem::create_directories(env_.config_dir, ec);
    bool ok = rdp_connector_config(settings, params_);
    // The setter stands before `&& ok`, so it runs even if the earlier settings failed, and one
    // failure is enough to stop the connect.
    ok = freerdp_settings_set_string(settings, FreeRDP_ConfigPath, env_.config_dir.c_str()) && ok;
    // Dropped before the result is looked at, so our copy is gone on the failing path too.
    params_.password.clear();
    if (!ok) return std::unexpected(Error::message("FreeRDP refused a connection setting"));

    const BOOL up = freerdp_connect(instance_);
    // The password is not needed after the login: FreeRDP's copy is wiped.
    if (const char* pw = freerdp_settings_get_string(settings, FreeRDP_Password); pw != nullptr) {
      std::memset(const_cast<char*>(pw), 0, std::strlen(pw));
      (void)freerdp_settings_set_string(settings, FreeRDP_Password, nullptr);
    }
    if (up) return {};
    ConnectFacts facts;
    // FreeRDP reports a refused TCP connection as a transport failure, like a connection dropped during the
    // negotiation: before the pin ran, one plain connect to the address tells the two apart.
    facts.tcp_refused = !pin_accepted_ && !recorded_ && !reachable(first_address_);
    facts.last_error = freerdp_get_last_error(instance_->context);
    if (const char* text = freerdp_get_last_error_string(facts.last_error)) facts.last_error_text = text;
    facts.pin_accepted = pin_accepted_;
    facts.recorded = std::move(recorded_);
    facts.target = target_;
    return std::unexpected(classify_connect_failure(std::move(facts)));
  }

  // Answers true whenever it cannot tell, with no address or no socket, so that only a connect
  // that was tried and failed counts against the server. The connect blocks, which holds up only
  // the session thread.
  static bool reachable(const std::optional<SocketAddress>& address) {
    if (!address) return true;
    const sockaddr_storage& storage = address->storage();
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // The length must match the address family: the storage is larger than either kind of address.
    const socklen_t length = storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return ok;
  }

  // Runs inside freerdp_connect before the connection is made. The subscriptions come before the
  // addins are loaded, so that the channels are announced to on_channel_connected.
  static BOOL pre_connect(freerdp* instance) {
    rdpContext* context = instance->context;
    rdpSettings* settings = instance->settings;
    PubSub_SubscribeChannelConnected(context->pubSub, &Session::on_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, &Session::on_channel_disconnected);
    // FreeRDP takes the arguments as char**, so the names are writable arrays rather than
    // literals.
    char cliprdr[] = "cliprdr";
    char disp[] = "disp";
    char* cliprdr_args[] = {cliprdr};
    char* disp_args[] = {disp};
    // The channel is added only if the settings do not list it yet, which keeps it from being
    // loaded twice. The dynamic channel below follows the same rule.
    if (freerdp_static_channel_collection_find(settings, cliprdr) == nullptr &&
        !freerdp_client_add_static_channel(settings, 1, cliprdr_args)) {
      return FALSE;
    }
    if (freerdp_dynamic_channel_collection_find(settings, disp) == nullptr &&
        !freerdp_client_add_dynamic_channel(settings, 1, disp_args)) {
      return FALSE;
    }
    return freerdp_client_load_addins(context->channels, settings);
  }

  static BOOL post_connect(freerdp* instance) {
    // RGBA32 puts red, green and blue in the first three bytes of each pixel, the order reduce_rgb
    // reads them in.
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32)) return FALSE;
    instance->update->EndPaint = &Session::end_paint;
    instance->update->DesktopResize = &Session::desktop_resize;
    // Pointer updates are accepted and ignored: the server's cursor shape is not drawn into the
    // framebuffer and so appears neither in frames nor in screenshots.
    rdpPointer pointer{};
    pointer.size = sizeof(rdpPointer);
    pointer.New = [](rdpContext*, rdpPointer*) -> BOOL { return TRUE; };
    pointer.Free = [](rdpContext*, rdpPointer*) {};
    pointer.Set = [](rdpContext*, const rdpPointer*) -> BOOL { return TRUE; };
    pointer.SetNull = [](rdpContext*) -> BOOL { return TRUE; };
    pointer.SetDefault = [](rdpContext*) -> BOOL { return TRUE; };
    pointer.SetPosition = [](rdpContext*, UINT32, UINT32) -> BOOL { return TRUE; };
    graphics_register_pointer(instance->context->graphics, &pointer);
    return TRUE;
  }

  // Called by freerdp_disconnect. release() frees the drawing state itself when this has not run.
  static void post_disconnect(freerdp* instance) { gdi_free(instance); }

  // A server asking for credentials again gets none: the open fails with "rdp.login".
  static BOOL authenticate(freerdp*, char**, char**, char**) { return FALSE; }

  // After the TLS handshake and before CredSSP: the pin. 2 accepts for this connection only, 0 refuses.
  static int verify_x509(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
    Session* s = session_of(instance->context);
    auto key = certificate_public_key(std::string_view(reinterpret_cast<const char*>(data), length));
    if (!key) {
      // The callback can return only a number, so the reason is kept here; connect() passes it to
      // classify_connect_failure once freerdp_connect has failed.
      s->recorded_ = std::move(key.error());
      return 0;
    }
    const std::string fingerprint = rdp_key_fingerprint(*key);
    auto pin = check_rdp_certificate(*s->env_.trust, s->params_.host, s->params_.port, fingerprint,
                                     s->params_.accept_new_certificate);
    if (!pin) {
      s->recorded_ = std::move(pin.error());
      return 0;
    }
    // A key that was already trusted passes silently. A newly stored or replaced one is announced
    // with its fingerprint, so the user can compare it.
    if (*pin != RdpPin::Trusted) {
      UserError notice(*pin == RdpPin::NewlyTrusted ? UserError("rdp.certTrusted") : UserError("rdp.certReplaced"));
      notice = std::move(notice)
                   .with_param("target", pin_target(s->params_.host, s->params_.port))
                   .with_param("fingerprint", fingerprint);
      (void)s->events_.send(session::SessionEvent{session::Notice{notice.to_part()}});
    }
    // Set only after the key passed, so a later failure is known not to come from the pin.
    s->pin_accepted_ = true;
    return 2;
  }

  // ---- channels (called on FreeRDP's channel threads) ----

  static void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
    Session* s = session_of(static_cast<rdpContext*>(context));
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
      auto* c = static_cast<CliprdrClientContext*>(e->pInterface);
      // `custom` and the callbacks are filled in before the pointer is stored: once the session
      // thread can load it, the interface is complete.
      c->custom = s;
      c->MonitorReady = &Session::clip_monitor_ready;
      c->ServerCapabilities = [](CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) -> UINT { return CHANNEL_RC_OK; };
      c->ServerFormatList = &Session::clip_server_format_list;
      c->ServerFormatListResponse = &Session::clip_format_list_response;
      c->ServerFormatDataRequest = &Session::clip_data_request;
      c->ServerFormatDataResponse = &Session::clip_data_response;
      s->cliprdr_.store(c);
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
      auto* d = static_cast<DispClientContext*>(e->pInterface);
      d->custom = s;
      d->DisplayControlCaps = &Session::disp_caps;
      s->disp_.store(d);
    }
  }

  static void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    Session* s = session_of(static_cast<rdpContext*>(context));
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
      s->cliprdr_.store(nullptr);
      // The flag falls with the pointer, so a channel that connects again must have a format list
      // accepted before it counts as ready.
      s->clip_ready_.store(false);
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
      s->disp_caps_.store(false);
      s->disp_.store(nullptr);
    }
  }

  static Session* of(CliprdrClientContext* c) { return static_cast<Session*>(c->custom); }

  // Hands an event from a channel thread to the session thread. It is queued before the ring, so
  // the loop finds it when it wakes. This way the clipboard state needs no lock.
  void queue_clip(ClipboardEvent e) {
    (void)clip_tx_.send(std::move(e));
    ring(wake_);
  }

  // The server's clipboard is up: our capabilities go out first, then the session thread is asked
  // for a format list, since only it knows whether there is text to offer.
  static UINT clip_monitor_ready(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) {
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
    CLIPRDR_CAPABILITIES caps{};
    caps.msgType = CB_CLIP_CAPS;
    caps.cCapabilitiesSets = 1;
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    const UINT rc = c->ClientCapabilities(c, &caps);
    of(c)->queue_clip(FormatListRequested{});
    return rc;
  }

  // The list is acknowledged whatever it contains. Only Unicode text is of interest, so a list
  // with only images or files queues nothing.
  static UINT clip_server_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    const UINT rc = c->ClientFormatListResponse(c, &response);
    bool text = false;
    for (UINT32 i = 0; i < list->numFormats; ++i) text = text || list->formats[i].formatId == kUnicodeText;
    if (text) of(c)->queue_clip(RemoteTextOffered{});
    return rc;
  }

  static UINT clip_format_list_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* r) {
    Session* s = of(c);
    // exchange() reports the old value, so ClipboardReady is queued only for the first accepted
    // list of a channel connection. A refused list leaves the channel not ready.
    if ((r->msgFlags & CB_RESPONSE_OK) != 0 && !s->clip_ready_.exchange(true)) s->queue_clip(ClipboardReady{});
    return CHANNEL_RC_OK;
  }

  static UINT clip_data_request(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* r) {
    of(c)->queue_clip(DataRequest{r->requestedFormatId});
    return CHANNEL_RC_OK;
  }

  static UINT clip_data_response(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
    // Without data the length is taken as 0, whatever the message claims. Some answers yield no
    // event and are dropped.
    auto event = data_response_event(r->requestedFormatData, r->requestedFormatData ? r->dataLen : 0,
                                     (r->msgFlags & CB_RESPONSE_FAIL) != 0);
    if (event) of(c)->queue_clip(std::move(*event));
    return CHANNEL_RC_OK;
  }

  // The server allows layouts from now on. The ring makes the loop reach send_wanted_size without
  // waiting out its timeout, and a size asked for earlier goes out.
  static UINT disp_caps(DispClientContext* d, UINT32, UINT32, UINT32) {
    auto* s = static_cast<Session*>(d->custom);
    s->disp_caps_.store(true);
    ring(s->wake_);
    return CHANNEL_RC_OK;
  }

  // ---- drawing (session thread, inside freerdp_check_event_handles) ----

  static BOOL end_paint(rdpContext* context) {
    Session* s = session_of(context);
    rdpGdi* gdi = context->gdi;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    // `null` set means that nothing was drawn since the last paint.
    if (!hwnd->invalid->null) {
      for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
        const GDI_RGN& r = hwnd->cinvalid[i];
        if (r.w <= 0 || r.h <= 0) continue;
        // GDI gives origin and size, while Region takes the first and last pixel inclusive: x = 10
        // with w = 5 covers 10 to 14. Negative values are raised to 0 before the narrowing to 16
        // bits.
        merge_region(s->pending_,
                     Region{static_cast<std::uint16_t>(std::max(0, r.x)), static_cast<std::uint16_t>(std::max(0, r.y)),
                            static_cast<std::uint16_t>(std::max(0, r.x + r.w - 1)),
                            static_cast<std::uint16_t>(std::max(0, r.y + r.h - 1))});
      }
    }
    // The list is emptied by hand; otherwise the next paint would report the same rectangles
    // again.
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
  }

  static BOOL desktop_resize(rdpContext* context) {
    Session* s = session_of(context);
    rdpSettings* settings = context->settings;
    const UINT32 w = freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth);
    const UINT32 h = freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight);
    if (!gdi_resize(context->gdi, w, h)) return FALSE;
    // The buffer is fetched after gdi_resize, which replaces it, and is cleared so that no
    // undefined pixels are shown before the server redraws.
    rdpGdi* gdi = context->gdi;
    std::memset(gdi->primary_buffer, 0, std::size_t{gdi->stride} * static_cast<std::size_t>(gdi->height));
    // The collected region belongs to the old size and could lie outside the new one. The size is
    // announced before any frame of the new desktop.
    s->pending_.reset();
    s->send_size();
    return TRUE;
  }

  // A borrowed look at the framebuffer, good only until it is resized or freed. Callers therefore
  // ask for a new one each time instead of keeping it.
  FramebufferView view() const {
    rdpGdi* gdi = instance_->context->gdi;
    if (gdi == nullptr) return {};
    return FramebufferView{gdi->primary_buffer, static_cast<std::uint32_t>(gdi->width),
                           static_cast<std::uint32_t>(gdi->height), gdi->stride};
  }

  void send_size() {
    const FramebufferView fb = view();
    (void)events_.send(session::SessionEvent{
        session::DesktopSize{static_cast<std::uint16_t>(fb.width), static_cast<std::uint16_t>(fb.height)}});
  }

  // The pending region goes out as one Frame unless the tab is too far behind; then it keeps growing and
  // goes out when the tab's acknowledgements bring the count under the bound.
  void flush_pending() {
    if (!pending_) return;
    const FramebufferView fb = view();
    // Without flow control, or after it was closed, there is nobody to wait for and the region is
    // sent directly.
    if (env_.flow && !env_.flow->closed()) {
      const std::uint64_t bound = frame_bound(fb.width, fb.height);
      if (env_.flow->undelivered() >= bound) {
        // Only the first pass over the bound registers a wait; later passes find the flag set and
        // just leave the region growing.
        if (!flow_waiting_->exchange(true)) {
          // The callback captures the two shared pointers and not the session, because it may run
          // after the session is gone. It clears the flag before it rings, so the woken loop can
          // register again if needed.
          env_.flow->wait_below(bound, [wake = wake_, waiting = flow_waiting_] {
            waiting->store(false);
            ring(wake);
          });
        }
        return;
      }
    }
    send_frame_region(fb, *pending_, events_);
    // Cleared only after sending: on the early return above the region is kept for a later pass.
    pending_.reset();
  }

  // ---- the loop ----

  std::optional<Error> loop() {
    send_size();
    // From here on a new command or clipboard event ends the wait. Anything queued earlier is
    // picked up by the first pass, which does not wait because `busy` starts as true.
    commands_.set_notify([wake = wake_] { ring(wake); });
    clip_rx_.set_notify([wake = wake_] { ring(wake); });
    FreerdpSink sink(instance_);
    std::minstd_rand random(std::random_device{}());
    std::array<int, 3> order{0, 1, 2};
    bool busy = true;
    for (;;) {
      std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles{};
      // One slot is held back for the wake event, which follows FreeRDP's handles.
      const DWORD n = freerdp_get_event_handles(instance_->context, handles.data(), MAXIMUM_WAIT_OBJECTS - 1);
      if (n == 0) return end_facts(EndCause::CheckFailed);
      handles[n] = static_cast<HANDLE>(wake_.get());
      // After a pass that found work the wait is 0, since each queue gives up one item per pass
      // and may hold more. An idle loop sleeps for at most a second.
      WaitForMultipleObjects(n + 1, handles.data(), FALSE, busy ? 0 : 1000);
      // Reset before the queues are read: an item that arrives later rings again. Resetting after
      // the reads could wipe out the ring for an item not yet seen.
      ResetEvent(static_cast<HANDLE>(wake_.get()));
      busy = false;
      // The order changes with each pass, so no source always goes first and a steady stream of
      // commands cannot hold back drawing or the clipboard.
      std::shuffle(order.begin(), order.end(), random);
      for (const int source : order) {
        if (source == 0) {
          // Called even when none of FreeRDP's handles was signalled. Drawing callbacks run inside
          // this call and fill `pending_`.
          if (!freerdp_check_event_handles(instance_->context)) return end_facts(EndCause::CheckFailed);
        } else if (source == 1) {
          if (auto command = commands_.try_recv()) {
            busy = true;
            if (auto end = serve(std::move(*command), sink)) return std::move(*end);
          } else if (commands_.ended()) {
            freerdp_disconnect(instance_);
            return std::nullopt;
          }
        } else if (auto event = clip_rx_.try_recv()) {
          busy = true;
          CliprdrClientContext* c = cliprdr_.load();
          // With no channel connected the dispatcher gets a null pointer; the ready flag is passed
          // by reference and so is read when needed.
          std::optional<CliprdrChannel> channel;
          if (c != nullptr) channel.emplace(c, clip_ready_);
          rdp_clipboard_dispatch(clipboard_, channel ? &*channel : nullptr, std::move(*event), events_);
        }
        // After each source rather than once per pass, so a region is not held up by the work of
        // the others.
        flush_pending();
      }
      // Catches a size that was waiting for the display channel's caps.
      send_wanted_size();
    }
  }

  // Some(none) ends the session in order, Some(error) with the error; none goes on.
  std::optional<std::optional<Error>> serve(RdpCommand command, InputSink& sink) {
    struct Visitor {
      Session& s;
      InputSink& sink;
      std::optional<std::optional<Error>> operator()(InputCommand& c) {
        if (auto sent = apply_rdp_inputs(s.tracker_, sink, c.inputs); !sent) {
          // The optional inside the optional is filled, so the loop ends with this error.
          return std::optional<Error>(std::move(sent.error()));
        }
        return std::nullopt;
      }
      // Drawing happens on this same thread, so the framebuffer cannot change while the picture is
      // being made. A failure goes to the asker and the session goes on.
      std::optional<std::optional<Error>> operator()(ScreenshotCommand& c) {
        (void)c.reply.send(rdp_screenshot_png(s.view()));
        return std::nullopt;
      }
      std::optional<std::optional<Error>> operator()(ResizeCommand& c) {
        s.request_resize(c.width, c.height);
        return std::nullopt;
      }
      std::optional<std::optional<Error>> operator()(ClipboardCommand& c) {
        CliprdrClientContext* cc = s.cliprdr_.load();
        std::optional<CliprdrChannel> channel;
        if (cc != nullptr) channel.emplace(cc, s.clip_ready_);
        rdp_clipboard_set(s.clipboard_, channel ? &*channel : nullptr, std::move(c.text));
        return std::nullopt;
      }
      std::optional<std::optional<Error>> operator()(CloseCommand&) {
        freerdp_disconnect(s.instance_);
        // The outer optional is filled and the inner one empty, which means an orderly end.
        // Returning std::nullopt here would mean to go on.
        return std::optional<Error>();
      }
    };
    return std::visit(Visitor{*this, sink}, command);
  }

  // FreeRDP's display control may only be used once the server sent its caps: until then the latest size
  // asked for waits here.
  void request_resize(std::uint32_t width, std::uint32_t height) {
    // A newer request overwrites one still waiting, so the server sees only the latest size.
    wanted_ = adjust_monitor_size(width, height);
    send_wanted_size();
  }

  void send_wanted_size() {
    // The size is kept while the channel is not usable, and the loop tries again after each pass.
    if (!wanted_ || !disp_caps_.load()) return;
    DispClientContext* d = disp_.load();
    if (d == nullptr) return;
    const auto [w, h] = *wanted_;
    // Taken before sending, so a refused layout is logged once and not repeated on every pass.
    wanted_.reset();
    const FramebufferView fb = view();
    // The desktop already has this size, so no layout is sent.
    if (w == fb.width && h == fb.height) return;
    DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    layout.Width = w;
    layout.Height = h;
    if (const UINT rc = d->SendMonitorLayout(d, 1, &layout); rc != CHANNEL_RC_OK) {
      log::warn(kTarget, "RDP resize not sent: the display control channel refused the layout (error " +
                             std::to_string(rc) + ")");
    }
  }

  // Collects what FreeRDP knows about the end before freerdp_disconnect, which changes the
  // connection's state; `active` read afterwards would say nothing about the moment of failure.
  std::optional<Error> end_facts(EndCause cause) {
    EndFacts facts;
    facts.cause = cause;
    facts.last_error = freerdp_get_last_error(instance_->context);
    facts.error_info = freerdp_error_info(instance_);
    facts.active = freerdp_get_state(instance_->context) == CONNECTION_STATE_ACTIVE;
    if (const char* text = freerdp_get_last_error_string(facts.last_error)) facts.text = text;
    freerdp_disconnect(instance_);
    return classify_session_end(facts);
  }

  // Takes down whatever connect() got to build, so it serves a failed connect as well as a
  // finished session. The notify callbacks go first, and the context must be freed before the
  // instance that holds it.
  void release() {
    commands_.set_notify(nullptr);
    clip_rx_.set_notify(nullptr);
    if (instance_ == nullptr) return;
    if (context_made_) {
      // Still set when freerdp_disconnect has not run, so the drawing state is freed here.
      if (instance_->context->gdi != nullptr) gdi_free(instance_);
      freerdp_context_free(instance_);
    }
    freerdp_free(instance_);
    instance_ = nullptr;
  }

  RdpConnectParams params_;
  std::optional<SocketAddress> first_address_;
  RdpEnvironment env_;
  rt::Sender<session::SessionEvent> events_;
  std::string target_;
  rt::Sender<ConnectResult> connected_;
  rt::Receiver<RdpCommand> commands_;
  rt::Sender<ClipboardEvent> clip_tx_;
  rt::Receiver<ClipboardEvent> clip_rx_;
  Wake wake_;
  freerdp* instance_ = nullptr;
  // Tells release() whether there is a context to look into and free.
  bool context_made_ = false;

  // Both are written by verify_x509 and read by connect() after a failure; at most one of them is
  // set.
  bool pin_accepted_ = false;
  std::optional<Error> recorded_;

  // These four are written on the channel threads and read on the session thread, hence atomic.
  std::atomic<CliprdrClientContext*> cliprdr_{nullptr};
  std::atomic<bool> clip_ready_{false};
  std::atomic<DispClientContext*> disp_{nullptr};
  std::atomic<bool> disp_caps_{false};
  // The size asked for last and not yet sent; empty when there is nothing to do.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> wanted_;

  // The area drawn since the last frame, in desktop pixels; empty when the tab has everything.
  std::optional<Region> pending_;
  // True while a wait on the flow is registered. Shared, because its callback may outlive the
  // session.
  std::shared_ptr<std::atomic<bool>> flow_waiting_ = std::make_shared<std::atomic<bool>>(false);
  InputTracker tracker_;
  RdpClipboard clipboard_;
};

}  // namespace

// Room for two full frames at four bytes per pixel, but at least 4 MiB: 1920 x 1080 gives
// 16,588,800 bytes, while 640 x 480 would give 2,457,600 and is raised to 4,194,304. The 64-bit
// factor comes first so the product cannot overflow in 32 bits.
std::uint64_t frame_bound(std::uint32_t width, std::uint32_t height) noexcept {
  return std::max<std::uint64_t>(std::uint64_t{2} * width * height * 4, std::uint64_t{4} << 20);
}

void init_freerdp_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The environment must not lower FreeRDP's log level or redirect it: its debug lines may carry secrets.
    unsetenv("WLOG_LEVEL");
    unsetenv("WLOG_FILTER");
    unsetenv("WLOG_APPENDER");
    // The root logger reads the environment when it is first made, so the variables must be gone
    // before this call.
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogAppender* appender = WLog_GetLogAppender(root);
    // Static, so the pointer given to the appender stays good for the life of the process.
    static wLogCallbacks callbacks{};
    callbacks.message = &on_wlog_message;
    WLog_ConfigureAppender(appender, "callbacks", &callbacks);
    WLog_SetLogLevel(root, WLOG_WARN);
    // Lets FreeRDP find the channels linked into it, which pre_connect loads by name.
    freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0);
  });
}

// Completes once the session is up or has failed. The returned RdpSession holds the only command
// sender, so dropping it ends the session.
rt::Task<std::expected<RdpSession, Error>> rdp_connect(RdpConnectParams params, RdpEnvironment env,
                                                       rt::Sender<session::SessionEvent> events) {
  if (!env.resolver) env.resolver = net::system_resolver();
  auto resolved = co_await env.resolver(params.host, params.port);
  if (!resolved) {
    co_return std::unexpected(
        Error(UserError("net.resolve").with_param("host", params.host).with_source(std::move(resolved.error()))));
  }
  if (resolved->empty()) co_return std::unexpected(Error(UserError("net.resolve").with_param("host", params.host)));
  const auto& first = resolved->front();
  std::optional<SocketAddress> address = SocketAddress::from(first.data(), static_cast<socklen_t>(first.size()));
  // The target names the server in errors. If the address cannot be converted, it is given without
  // the port and the reachability probe is skipped.
  std::string target = address ? address->to_string() : first.address().to_string();

  init_freerdp_once();
  // No structured bindings here: g++ 12 mishandles them across a co_await.
  std::pair<rt::Sender<ConnectResult>, rt::Receiver<ConnectResult>> result_queue = rt::unbounded<ConnectResult>();
  std::pair<rt::Sender<RdpCommand>, rt::Receiver<RdpCommand>> command_queue = rt::unbounded<RdpCommand>();
  auto session = std::make_unique<Session>(std::move(params), std::move(env), std::move(events), std::move(target),
                                           std::move(address), std::move(result_queue.first));
  // The thread owns the session and destroys it when run() returns. As it is detached, the queues
  // are the only link to it.
  std::thread thread([s = std::move(session), rx = std::move(command_queue.second)]() mutable {
    pthread_setname_np(pthread_self(), "rdp-session");
    s->run(std::move(rx));
  });
  thread.detach();
  std::optional<ConnectResult> result = co_await result_queue.second.recv();
  // An empty result means the sender was dropped before anything was sent.
  if (!result) co_return std::unexpected(Error::message("the RDP session thread ended without a result"));
  if (!*result) co_return std::unexpected(std::move(result->error()));
  co_return RdpSession{std::move(command_queue.first)};
}

}  // namespace hal::rdp
