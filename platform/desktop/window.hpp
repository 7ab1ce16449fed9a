#pragma once
// Internal: the state behind App. The GTK window, the web view and the page sessions are used on the main
// thread only.

#include "core/runtime/unique_fd.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/dialog_answers.hpp"
#include "platform/desktop/page.hpp"
#include "platform/desktop/ring.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hal::desktop::detail {

// A framework command also learns which page called it.
using FrameworkHandler =
    std::function<void(nlohmann::ordered_json& args, Responder responder, const std::shared_ptr<PageSession>& page)>;

class Window {
 public:
  explicit Window(App& owner, AppConfig configuration) : app(owner), config(std::move(configuration)) {}

  [[noreturn]] void run(int argc, char** argv);
  // Main thread: hands `payload` to every listener of `event` on every live page.
  void emit(std::string_view event, std::string_view payload);

  App& app;
  const AppConfig config;
  std::unordered_map<std::string, CommandHandler> commands;
  std::unordered_map<std::string, FrameworkHandler> framework;  // only the granted ones
  FallbackHandler fallback;
  SetupStep setup;
  std::vector<std::function<void()>> before_exit;  // run in order after the main loop, before the process ends
  std::vector<std::function<void()>> page_lost;    // run in order when the web process ended, before the reload
  std::filesystem::path data_dir;
  // Only in a window started with --automation: answers that end-to-end tests queue for the dialogs.
  std::unique_ptr<DialogAnswers> dialog_answers;
  // The page's current language ("plugin:window|set_language"): the buttons of every box speak it.
  std::string language = "en";

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

 private:
  void build(bool automation);
  // Takes the data folder for this program, or ends the start: with status 0 once the program that holds it
  // has shown its window, else with a box and status 1 (platform/desktop/instance.hpp).
  void hold_data_folder();
  // Ends a start that cannot go on: the text on standard error, then in a box (the main thread's), then
  // status 1.
  [[noreturn]] void fail_with_box(const std::string& text);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void serve_ack(WebKitURISchemeRequest* request, const std::string& page_id);
  void dispatch(const std::string& name, nlohmann::ordered_json args, const std::shared_ptr<PageSession>& page,
                Responder responder);
  // The Base64 path: the batch as text, handed to the page's delivery function by a script call.
  void deliver(const std::string& page, std::string batch, std::function<void()> delivered);
  // A new page load: its link to the web-process extension.
  void start_link();
  // The page went away (a new document committed, the web process ended): its sessions end.
  void end_pages();
  // The setup step has finished: the held requests are served in order, and every one after them at once.
  void set_up();

  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_close(WebKitWebView* view, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* session, gpointer self);

  WebKitWebContext* context_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<PageSession>> pages_;
  std::unordered_set<std::string> gone_;  // ids of pages that went away: their commands are refused
  bool set_up_ = false;                     // the setup step has finished
  bool replacing_ = false;                  // a load has started and not committed: the page shown goes away
  std::vector<WebKitURISchemeRequest*> held_;  // command transport requests that came before that, in order
  // The shared-memory transport: the link of the current page load (none before the first), the token that
  // the extension was started with, and why the extension is not loaded (empty when it is).
  std::shared_ptr<RingLink> link_;
  std::uint64_t links_ = 0;
  std::string token_;
  std::string no_extension_;
  // When the web process ended lately (monotonic µs): a page that keeps ending is not loaded again and again.
  std::vector<std::int64_t> lost_at_;
  UniqueFd folder_lock_;  // held until the process ends
};

// The page's alert or confirm as one of our boxes, answered asynchronously.
void show_script_dialog(Window& window, WebKitScriptDialog* dialog);

// Fills window.framework with the commands that window.config.capability grants.
void add_framework_commands(Window& window);

}  // namespace hal::desktop::detail
