#pragma once
// Test harness: a private X display (Xvfb), WebKitWebDriver on a loopback port, and a WebDriver session on
// the desktop test program, spoken to over HTTP with libcurl. Every process is started here, in a process
// group of its own, and that group is ended when its owner goes away, or when the test process ends without
// its destructors (killed, or ended by a sanitizer's report).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace hal::testing {

// A child process in its own process group, which ends with the Child or with the test process.
class Child {
 public:
  // `env` entries ("NAME=value") replace or add to the test's environment; `fd` is kept open as `as_fd`.
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env, int fd = -1, int as_fd = -1);
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A temporary folder, removed with everything in it.

struct HttpReply {
  long status = 0;
  nlohmann::json body;
};

// One HTTP exchange with a JSON body (none for GET and DELETE).
std::expected<HttpReply, std::string> http(const std::string& method, const std::string& url,
                                           const nlohmann::json* body, long timeout_ms);

// Xvfb and WebKitWebDriver for one test, with the test program's data and config folders under a temporary
// folder (XDG_DATA_HOME, XDG_CONFIG_HOME). Under CTest the test uses the display that the run keeps for its slot
// of "heavy" (tests/desktop/displays.py) and starts a display of its own only without one.
class Desktop {
 public:
  static std::expected<std::unique_ptr<Desktop>, std::string> start();
  ~Desktop();

  // A new WebDriver session on the test program, started with `args`; the error is the driver's answer.
  // Starts `binary` (the test program by default) under the driver.
  std::expected<std::string, std::string> open(const std::vector<std::string>& args = {"--automation"},
                                               long timeout_ms = 60000, const std::string& binary = HALCYRA_TESTAPP);
  // Runs an asynchronous script in the page: `arguments[0]` is its completion callback. The error is the
  // driver's error text.
  std::expected<nlohmann::json, std::string> run(const std::string& script);
  std::expected<void, std::string> refresh();
  // The WebDriver reference of the first element that the CSS selector (or, starting with '/', the XPath)
  // finds, and a real click on it.
  std::expected<std::string, std::string> find(const std::string& selector);
  std::expected<void, std::string> click(const std::string& element);
  // The window's page as a PNG image.
  std::expected<std::string, std::string> screenshot();
  std::expected<nlohmann::json, std::string> command(const std::string& method, const std::string& path,
                                                     const nlohmann::json* body = nullptr);
  std::expected<void, std::string> close();
  // A new WebDriver session on the program that is already running, for after the driver dropped its session
  // (as it does when the page's web process dies): a second driver reaches the program's automation server.
  std::expected<void, std::string> reattach(long timeout_ms = 60000);

  [[nodiscard]] const std::filesystem::path& data_home() const { return data_home_; }
  [[nodiscard]] const std::filesystem::path& config_home() const { return config_home_; }
  [[nodiscard]] std::filesystem::path app_dir() const { return data_home_ / "com.halcyradesk.app"; }
  // The X display of the window, ":N", for other X clients of the test.
  [[nodiscard]] const std::string& display() const { return display_; }
  // The process of the program that open() started, when the driver has started it.
  [[nodiscard]] pid_t app_pid() const;
  // Starts `binary` without the driver, on this test's display and folders, its standard output and error
  // going to `output`.
  [[nodiscard]] std::expected<Child, std::string> start_program(const std::string& binary, int output) const;

 private:
  Desktop() = default;
  // The display of this test alone (Xvfb), when the run has none for it, and the driver on display_.
  std::expected<void, std::string> start_display();
  std::expected<void, std::string> start_driver();
  // The environment of the programs that the test starts: the display, the folders, the sanitizer's options.
  [[nodiscard]] std::vector<std::string> program_environment() const;
  TempDir temp_;
  std::filesystem::path data_home_;
  std::filesystem::path config_home_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> driver_;
  std::unique_ptr<Child> second_driver_;
  std::string display_;
  std::string binary_;
  std::string base_;
  std::string session_;
};

// The process ids whose parent is `parent` and whose command name starts with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

}  // namespace hal::testing
