#pragma once
// The application window: one GTK window holding one WebKit web view that shows the embedded front-end from
// app://localhost/, answers the page's named commands, carries per-call channels and broadcast events, and
// offers the page a small set of framework commands (version, clipboard text, dialogs, events, paths).
// Every GTK and WebKit call happens on the main thread; replies, channel messages and events may be sent
// from any thread and are carried to the main loop in order.

#include "platform/desktop/assets.hpp"
#include "platform/desktop/channel.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hal::desktop {

class App;

namespace detail {
struct Call;
class Window;
}  // namespace detail

struct WindowConfig {
  std::string title;
  std::string url = "index.html";  // the entry page, a path under app://localhost/
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 500;
  std::string background = "#0f1115";  // shown before the page paints
};

// The framework commands the page may call: the ten that the front-end uses.
[[nodiscard]] std::vector<std::string> default_capability();

struct AppConfig {
  std::string identifier;  // names the data folder, e.g. "com.halcyradesk.app"
  std::string version;     // answered by "plugin:app|version"
  WindowConfig window;
  // The Content-Security-Policy header of every HTML page, usually content_security_policy() of the
  // configured policy and the table's script hashes.
  std::string content_security_policy;
  const AssetTable* assets = nullptr;
  std::vector<std::string> capability = default_capability();
};

// The answer of one command. Copies share one request, which is answered once: later answers are ignored.
// Any thread may answer. A request whose every copy is dropped unanswered is refused with
// "Command NAME ended without an answer".
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}

  // Success: `json` is the reply as JSON text ("null" for none).
  void resolve(std::string json) const;
  // Failure: `json` is the error value as JSON text, e.g. a CmdError {"parts": [...]}.
  void reject(std::string json) const;
  // A framework-style refusal: the page's promise is rejected with this plain text.
  void refuse(std::string_view text) const;
  [[nodiscard]] bool answered() const;

  // The command's name, as the page sent it.
  [[nodiscard]] const std::string& command() const;
  // The channel that an argument value refers to ("__CHANNEL__:ID"), owned by the calling page. The error is
  // the invalid-channel text (starting "invalid channel value `"); also for a channel that has ended.
  [[nodiscard]] std::expected<Channel, std::string> channel(const nlohmann::ordered_json& value) const;
  // How channel messages reach the calling page: "shared-memory", "base64", or "pending" while the page's
  // link to the web-process extension is being set up (for tests and benchmarks).
  [[nodiscard]] std::string channel_transport() const;

 private:
  std::shared_ptr<detail::Call> call_;
};

// A command handler runs on the main thread with the argument object ({} when the page sent none).
using CommandHandler = std::function<void(nlohmann::ordered_json args, Responder responder)>;
// Asked for every name without a handler of its own (framework names excepted): true when it took the
// request (and will answer it), false to have it refused with the not-found text.
using FallbackHandler =
    std::function<bool(const std::string& name, nlohmann::ordered_json& args, Responder& responder)>;
// Runs once on a thread of its own after the window exists, while the page loads (its files are served
// meanwhile); the page's commands wait until it has finished. An error text ends the start.
using SetupStep = std::function<std::expected<void, std::string>(App& app)>;

// The refusal of a name that is no command, and of a framework command the capability does not grant.
[[nodiscard]] std::string not_found_text(std::string_view name);
// The refusal of an argument that could not be read: "invalid args `KEY` for command `NAME`: MESSAGE".
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);
// The message of a required argument that is absent: "command NAME missing required key KEY".
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);

// The per-user data folder: $XDG_DATA_HOME (when absolute) or ~/.local/share, then `identifier`. Made with
// mode 0700 (missing parents too) when it does not exist.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registration, before run(). False for a name already taken or a framework name ("plugin:...").
  bool command(std::string name, CommandHandler handler);
  void fallback(FallbackHandler handler);
  void setup(SetupStep step);
  // Runs `step` on the main thread once the window has closed, before the process ends (in registration order);
  // not when the window closed before the setup step had finished.
  void before_exit(std::function<void()> step);
  // Runs `step` on the main thread when the page's web process has ended (a crash, or the system ending it),
  // after the page's channels closed and before the window loads the page again; not before the setup step has
  // finished.
  void page_lost(std::function<void()> step);

  // Sends `payload` (JSON text) to every listener of `event` on the current page; from any thread.
  void emit(std::string_view event, std::string payload) const;

  [[nodiscard]] const AppConfig& config() const;
  // The data folder; resolved by run() before the setup step.
  [[nodiscard]] const std::filesystem::path& data_dir() const;

  // Creates the window and runs the main loop. Never returns: when the window closes the process ends
  // (with _exit, so that threads still running never meet static destructors). With the command-line
  // switch --automation, and only then, the window can be driven by WebDriver (WebKitWebDriver).
  [[noreturn]] void run(int argc, char** argv);

 private:
  std::unique_ptr<detail::Window> window_;
};

}  // namespace hal::desktop
