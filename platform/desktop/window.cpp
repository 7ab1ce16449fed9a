#include "platform/desktop/window.hpp"

#include "core/model/json_reader.hpp"
#include "core/model/secret.hpp"
#include "platform/desktop/ipc_script.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/policy.hpp"
#include "platform/desktop/software_gl.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <thread>
#include <utility>

namespace hal::desktop::detail {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kInvokePrefix = "ipc://localhost/invoke/";
constexpr std::string_view kAckPrefix = "ipc://localhost/ack?page=";

template <class F>
GCallback callback(F f) {
  return reinterpret_cast<GCallback>(f);
}

void delete_string(gpointer text) { delete static_cast<std::string*>(text); }

using Header = std::pair<const char*, std::string_view>;

// Answers a scheme request with a body held in memory. With headers of our own WebKit takes the
// Content-Type from the headers, so it is always among them.
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
             std::initializer_list<Header> extra) {
  auto* owned = new std::string(std::move(body));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), delete_string, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, std::string(value).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers of the command transport: JSON, readable by the app origin only.
void respond_ipc(WebKitURISchemeRequest* request, int status, std::string body) {
  respond(request, status, kJson, std::move(body),
          {{"Access-Control-Allow-Origin", kAppOrigin}, {"Cache-Control", "no-store"}});
}

void refuse_ipc(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond_ipc(request, status, nlohmann::ordered_json(std::string(text)).dump());
}

bool is_page_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  wipe(std::as_writable_bytes(std::span(buffer)));
  g_object_unref(stream);
  return body;
}

std::string random_token() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    out += part;
  }
  return out;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", g_get_prgname() != nullptr ? g_get_prgname() : "halcyra", text.c_str());
  std::fflush(nullptr);
  _exit(1);
}

void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> delivered(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);  // the page went away meanwhile; its sessions end with it
  (*delivered)();
}

}  // namespace

void Window::run(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
    // Channel messages take the Base64 path, for comparison and for tests of that path.
    if (std::string_view(argv[i]) == "--base64-channels") no_extension_ = "turned off by --base64-channels";
  }
  // Before GTK's threads start: the web process that WebKit starts later inherits the environment.
  paint_with_the_cpu_where_gl_is_software();
  if (!gtk_init_check(&argc, &argv)) fatal("cannot open the display");
  auto dir = app_data_dir(config.identifier);
  if (!dir) fail_with_box(dir.error());
  data_dir = std::move(*dir);
  hold_data_folder();
  if (automation) dialog_answers = std::make_unique<DialogAnswers>();
  add_framework_commands(*this);
  build(automation);
  // The load starts WebKit's web and network processes. The setup step runs on a thread of its own meanwhile,
  // while the main loop serves the page its files, so that the page loads and paints as soon as it can; the
  // page's commands wait until the step has finished (serve_ipc holds them) and are then taken in order.
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + config.window.url).c_str());
  if (setup) {
    std::thread([this] {
      auto done = setup(app);
      if (!done) {
        // Started from a menu there is no terminal: the reason stays on screen until the user has read it.
        post_to_main([this, text = "setup failed: " + done.error()] { fail_with_box(text); });
        return;
      }
      post_to_main([this] { set_up(); });
    }).detach();
  } else {
    set_up_ = true;
  }
  gtk_main();
  // A window closed while the setup step still runs has run no command: there is nothing to finish, and the
  // state the steps look at is still being made.
  if (set_up_) {
    for (auto& step : before_exit) step();
  }
  std::fflush(nullptr);
  _exit(0);
}

void Window::build(bool automation) {
  const auto store = data_dir / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (store / "data").c_str(), "base-cache-directory", (store / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(context_, "app", &Window::on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "ipc", &Window::on_ipc_request, this, nullptr);
  // Our web-process extension, only from the folder next to the executable (or the build tree's, for the
  // programs that run there); it serves only the app instance that holds this token.
  if (no_extension_.empty()) {
    if (auto dir = web_extension_dir()) {
      token_ = random_token();
      webkit_web_context_set_web_extensions_directory(context_, dir->c_str());
      webkit_web_context_set_web_extensions_initialization_user_data(context_, g_variant_new_string(token_.c_str()));
    } else {
      no_extension_ = std::string("no ") + kExtensionFile + " next to the executable";
    }
  }
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", callback(&Window::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* const allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kIpcScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (automation) {
    WebKitUserScript* watch = webkit_user_script_new(kPolicyWatchScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
  }

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                      "is-controlled-by-automation", static_cast<gboolean>(automation), nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", callback(&Window::on_decide_policy), this);
  g_signal_connect(view, "create", callback(&Window::on_create), this);
  g_signal_connect(view, "load-changed", callback(&Window::on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", callback(&Window::on_web_process_terminated), this);
  g_signal_connect(view, "close", callback(&Window::on_close), this);
  g_signal_connect(view, "script-dialog", callback(&Window::on_script_dialog), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  GdkGeometry hints{};
  hints.min_width = config.window.min_width;
  hints.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, config.window.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
    gchar* colour = gdk_rgba_to_string(&background);
    const std::string css = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", callback(&gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
}

void Window::serve_app(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = nullptr;
  if (webkit_uri_scheme_request_get_web_view(request) == view && uri != nullptr && is_app_url(uri) &&
      config.assets != nullptr) {
    asset = config.assets->find(webkit_uri_scheme_request_get_path(request));
  }
  if (asset == nullptr) {
    respond(request, 404, "text/plain; charset=utf-8", "not found", {});
    return;
  }
  auto data = decompress(*asset);
  if (!data) {
    respond(request, 500, "text/plain; charset=utf-8", data.error(), {});
    return;
  }
  if (asset->content_type.starts_with("text/html")) {
    respond(request, 200, asset->content_type, std::move(*data),
            {{"Content-Security-Policy", config.content_security_policy}});
  } else {
    respond(request, 200, asset->content_type, std::move(*data), {});
  }
}

void Window::set_up() {
  set_up_ = true;
  for (auto* request : std::exchange(held_, {})) {
    serve_ipc(request);
    g_object_unref(request);
  }
}

void Window::serve_ipc(WebKitURISchemeRequest* request) {
  if (!set_up_) {
    held_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return;
  }
  // Commands are taken only from this window's page of the app origin: the Origin header is set by the
  // web engine and cannot be chosen by a page.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (webkit_uri_scheme_request_get_web_view(request) != view || origin == nullptr || origin != kAppOrigin) {
    refuse_ipc(request, 403, "forbidden");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    refuse_ipc(request, 405, "method not allowed");
    return;
  }
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (uri.starts_with(kAckPrefix)) {
    serve_ack(request, std::string(uri.substr(kAckPrefix.size())));
    return;
  }
  const auto query = uri.find('?');
  if (!uri.starts_with(kInvokePrefix) || query == std::string_view::npos ||
      !uri.substr(query + 1).starts_with("page=")) {
    refuse_ipc(request, 404, "not found");
    return;
  }
  const std::string page_id(uri.substr(query + 1 + 5));
  gchar* unescaped = g_uri_unescape_string(
      std::string(uri.substr(kInvokePrefix.size(), query - kInvokePrefix.size())).c_str(), nullptr);
  if (!is_page_id(page_id) || unescaped == nullptr) {
    g_free(unescaped);
    refuse_ipc(request, 400, "bad request");
    return;
  }
  std::string name = unescaped;
  g_free(unescaped);
  if (gone_.contains(page_id)) {
    refuse_ipc(request, 410, "the page has gone away");
    return;
  }

  auto& page = pages_[page_id];
  if (!page) {
    page = std::make_shared<PageSession>(
        page_id, [this, link = link_](const std::string& id, std::string batch, std::function<void()> delivered) {
          if (link) {
            link->deliver(id, std::move(batch), std::move(delivered));
          } else {
            deliver(id, std::move(batch), std::move(delivered));
          }
        });
    page->transport = [link = link_] { return link ? link->transport() : std::string("base64"); };
  }
  // The answer may come from any thread; the request is finished on the main thread, and not at all when
  // its page has gone away meanwhile.
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  std::weak_ptr<PageSession> weak = page;
  auto sink = [held, weak](bool ok, std::string body) {
    post_to_main([held, weak, ok, body = std::move(body)]() mutable {
      if (auto owner = weak.lock(); owner && owner->live()) respond_ipc(held, ok ? 200 : 400, std::move(body));
      g_object_unref(held);
    });
  };
  Responder responder(std::make_shared<Call>(name, page, std::move(sink)));

  std::string body = read_body(request);
  auto args = body.empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(body, nullptr, false);
  // A string that is no valid Unicode text is refused as its argument's fault.
  auto fault = args.is_discarded() ? json::find_text_fault(body) : std::nullopt;
  wipe(body);  // arguments carry passwords and keys; the parsed value is the handler's to keep or wipe
  if (fault) {
    responder.refuse(invalid_args_text(name, fault->key, fault->error.text()));
    return;
  }
  if (!args.is_object()) {
    responder.refuse("invalid args for command `" + name + "`: the arguments must be a JSON object");
    return;
  }
  dispatch(name, std::move(args), page, std::move(responder));
}

// The page's delivery acknowledgements (docs/desktop-framework.md): no command, no answer beyond the status.
void Window::serve_ack(WebKitURISchemeRequest* request, const std::string& page_id) {
  if (!is_page_id(page_id)) {
    refuse_ipc(request, 400, "bad request");
    return;
  }
  if (gone_.contains(page_id)) {
    refuse_ipc(request, 410, "the page has gone away");
    return;
  }
  auto acks = wire::parse_acks(read_body(request));
  if (!acks) {
    refuse_ipc(request, 400, "bad request");
    return;
  }
  if (auto it = pages_.find(page_id); it != pages_.end()) {
    for (const auto& ack : *acks) it->second->acknowledge(ack.channel, ack.bytes);
  }
  respond_ipc(request, 200, "null");
}

void Window::dispatch(const std::string& name, nlohmann::ordered_json args, const std::shared_ptr<PageSession>& page,
                      Responder responder) {
  // Handlers are our own code, but an exception must not unwind into the web engine.
  try {
    if (auto it = commands.find(name); it != commands.end()) {
      it->second(std::move(args), responder);
      return;
    }
    if (name.starts_with("plugin:")) {
      if (auto it = framework.find(name); it != framework.end()) {
        it->second(args, responder, page);
        return;
      }
    } else if (fallback && fallback(name, args, responder)) {
      return;
    }
    responder.refuse(not_found_text(name));
  } catch (const std::exception& error) {
    responder.refuse("command " + name + " failed: " + error.what());
  } catch (...) {
    responder.refuse("command " + name + " failed");
  }
}

void Window::deliver(const std::string& page, std::string batch, std::function<void()> delivered) {
  auto text = wire::text_batch(batch);
  if (!text) {  // our own records always parse; nothing half-made reaches the page
    post_to_main(std::move(delivered));
    return;
  }
  auto* owned = new std::string(std::move(*text));
  // The batch goes to the web engine without a copy; the string is freed with the variant.
  GVariant* records = g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                              delete_string, owned);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(page.c_str()));
  g_variant_builder_add(&args, "{sv}", "m", records);
  webkit_web_view_call_async_javascript_function(view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, &on_delivered,
                                                 new std::function<void()>(std::move(delivered)));
}

void Window::emit(std::string_view event, std::string_view payload) {
  for (auto& [id, page] : pages_) page->emit(event, payload);
}

void Window::start_link() {
  link_ = std::make_shared<RingLink>(
      view, token_, ++links_, no_extension_,
      [this](const std::string& page, std::string batch, std::function<void()> delivered) {
        deliver(page, std::move(batch), std::move(delivered));
      });
  link_->start();
}

void Window::end_pages() {
  // Requests held for the setup step came from the pages that go away now: they are dropped unanswered, as
  // the answers of those pages' commands are.
  for (auto* request : std::exchange(held_, {})) g_object_unref(request);
  if (auto link = std::exchange(link_, nullptr)) link->end();
  auto pages = std::exchange(pages_, {});
  for (auto& [id, page] : pages) {
    gone_.insert(id);
    page->close();
  }
}

void Window::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Window*>(self)->serve_app(request);
}

void Window::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Window*>(self)->serve_ipc(request);
}

// An external link the user opened on purpose goes to the system's browser; the view itself never leaves the app.
static void open_external_link(WebKitNavigationAction* action, const char* uri, bool new_window) {
  if (uri == nullptr) return;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  LinkAction link;
  link.new_window = new_window;
  link.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  link.mouse_button = webkit_navigation_action_get_mouse_button(action);
  link.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  link.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  link.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  link.alt = (modifiers & GDK_MOD1_MASK) != 0;
  if (!opens_in_browser(link, uri)) return;
  if (auto opened = open_web_url(uri); !opened) g_warning("could not open %s: %s", uri, opened.error().c_str());
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        open_external_link(action, uri, false);
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      open_external_link(action, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), true);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default: return FALSE;
  }
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* owner = static_cast<Window*>(self);
  // From the start of a load until it commits (or fails) the page shown is the one going away.
  owner->replacing_ = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
  if (event == WEBKIT_LOAD_COMMITTED) {
    owner->end_pages();
    owner->start_link();
  }
}

void Window::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* owner = static_cast<Window*>(self);
  owner->end_pages();
  if (owner->set_up_) {
    for (auto& step : owner->page_lost) step();
  }
  // The page comes back, told why, so that the window is usable again; not after a fourth end within a minute,
  // which another load would only repeat.
  constexpr std::int64_t kMinute = 60 * G_USEC_PER_SEC;
  const std::int64_t now = g_get_monotonic_time();
  std::erase_if(owner->lost_at_, [now](std::int64_t at) { return now - at > kMinute; });
  owner->lost_at_.push_back(now);
  if (owner->lost_at_.size() > 3) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "crashed";
  webkit_web_view_load_uri(view,
                           (std::string(kAppOrigin) + "/" + owner->config.window.url + "?pageLost=" + why).c_str());
}

void Window::on_close(WebKitWebView*, gpointer self) { gtk_widget_destroy(static_cast<Window*>(self)->window); }

gboolean Window::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* owner = static_cast<Window*>(self);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // A page that a load is replacing has had its pending requests cut off by that load; its box about them
  // would hold the window and the load with nothing left to answer. Dismissed at once (a confirm says no).
  if (owner->replacing_ && (type == WEBKIT_SCRIPT_DIALOG_ALERT || type == WEBKIT_SCRIPT_DIALOG_CONFIRM)) return TRUE;
  // The page asks for neither a prompt nor a leave-page confirmation: those keep WebKit's box.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // Under --automation with no answer queued, WebKit's own box stays: WebDriver's alert commands drive only that.
  if (owner->dialog_answers && !owner->dialog_answers->has(DialogKind::message)) return FALSE;
  show_script_dialog(*owner, dialog);
  return TRUE;
}

void Window::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* owner = static_cast<Window*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, owner->config.window.title.c_str());
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  if (std::sscanf(owner->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", callback(&Window::on_automation_create_web_view), self);
}

WebKitWebView* Window::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Window*>(self)->view;
}

}  // namespace hal::desktop::detail
