// End to end: local shells from the toolbar, serial connections on a socat line, and session logs of SSH and
// serial tabs, in the real window. The window starts with a HOME and a SHELL of the test's; the tests type into
// the terminals, read their text and colours, pick items of the terminals' menus with real clicks, and look at
// the processes, the device end of the line and the log files.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "tests/support/folder_handler.hpp"
#include "tests/support/socat_pair.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hal::testing::kEnter;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSerialId = "00000000-0000-4000-8000-0000000000d1";
constexpr const char* kSshId = "00000000-0000-4000-8000-0000000000d2";

// Whether the process runs (a zombie does not count).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ShellsPortsLogs : public hal::testing::TerminalWindow {
 protected:
  void SetUp() override {
    // The window's environment comes from this process's: HOME and SHELL are the test's before it starts.
    for (const char* name : {"HOME", "SHELL"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    std::ofstream(home_.path() / ".bashrc") << "PS1='bash$ '\nHISTFILE=/dev/null\n";
    setenv("HOME", home_.path().c_str(), 1);
    setenv("SHELL", "/bin/bash", 1);
    TerminalWindow::SetUp();
  }
  void before_open() override {
    folders_ = std::make_unique<hal::testing::FolderHandler>(scratch_.path(), desktop->data_home(),
                                                             desktop->config_home());
  }
  void TearDown() override {
    TerminalWindow::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  // The tab's text with rows that the terminal wrapped joined again.
  std::string screen(int tab) {
    json got = run(logical(tab) + "return rows.join('\\n');");
    return got.is_string() ? got.get<std::string>() : std::string();
  }

  // Waits (up to `ms`) until the tab's text holds `needle` `times` times; the text at the end.
  std::string wait_text(int tab, const std::string& needle, int times = 1, int ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string text;
    do {
      json found = run(logical(tab) + "const needle = " + json(needle).dump() + ";\n" +
                       "for (let i = 0; i < 40; i++) {\n" + logical_update(tab) +
                       "  if (rows.join('\\n').split(needle).length - 1 >= " + std::to_string(times) +
                       ") return {done: true, text: rows.join('\\n')};\n"
                       "  await sleep(25);\n}\nreturn {done: false, text: rows.join('\\n')};");
      if (!found.is_object()) return text;
      text = found["text"].get<std::string>();
      if (found["done"] == true) return text;
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
  }

  // The colour of the first cell of `text` on the last row that holds it: {palette, colour}.
  json colour_of(int tab, const std::string& text) {
    return run("const b = window.__HALCYRA_TEST__.terminal(" + std::to_string(tab) + ").buffer.active;\n" +
               "const text = " + json(text).dump() + ";\n" +
               R"(for (let y = b.length - 1; y >= 0; y--) {
                    const line = b.getLine(y);
                    const at = line.translateToString(true).indexOf(text);
                    if (at >= 0) {
                      const c = line.getCell(at);
                      return {palette: c.isFgPalette(), colour: c.getFgColor()};
                    }
                  }
                  return null;)");
  }

  // A new local shell's keys are taken once the tab has its session (the open's reply may follow the shell's
  // first output): types a command until its answer shows.
  void wait_typing(int tab) {
    const int before = static_cast<int>(count(screen(tab), "ready-7"));
    for (int attempt = 0; attempt < 30; ++attempt) {
      type(std::string("echo ready-$((3+4))") + kEnter);
      if (count(wait_text(tab, "ready-7", before + 1, 1000), "ready-7") > static_cast<std::size_t>(before)) return;
    }
    FAIL() << "the shell never answered:\n" << screen(tab);
  }

  // The visible terminal's context menu: its items as {label, checked, disabled}.
  json terminal_menu() {
    return run(logical(0) + R"(
      const host = document.querySelector('.view:not([hidden]) .terminal-host');
      const r = host.getBoundingClientRect();
      host.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 40}));
      return menuItems();)");
  }

  // A real click on the element; a failure says why.
  ::testing::AssertionResult clicked(const std::string& element) {
    auto done = desktop->click(element);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.error();
  }

  // The items of the open menu.
  json menu_items() { return run(logical(0) + "return menuItems();"); }

  // Picks the item of the open menu (or, with `open_terminal_menu`, the visible terminal's menu) with a real click.
  void pick(const std::string& label, bool open_terminal_menu = true) {
    if (open_terminal_menu) terminal_menu();
    json marked = run("const label = " + json(label).dump() + R"(;
      const item = [...document.querySelectorAll('.context-menu .menu-item')]
        .find((b) => b.querySelector('.menu-label').textContent === label);
      if (!item) return [...document.querySelectorAll('.context-menu .menu-label')].map((e) => e.textContent);
      item.setAttribute('data-test-pick', '1');
      return item.disabled ? 'disabled' : true;)");
    ASSERT_EQ(marked, true) << label;
    auto element = desktop->find("[data-test-pick]");
    ASSERT_TRUE(element.has_value()) << element.error();
    ASSERT_TRUE(desktop->click(*element).has_value()) << label;
  }

  void answer_folder(const std::string& folder) {
    run("await ipc.invoke('plugin:automation|answer_dialog', {kind: 'open', answer: " + json(folder).dump() +
        "}); return 1;");
  }

  static std::string read(const fs::path& path) { return hal::testing::read_file(path); }

  // The one file of a folder that ends with ".log" ("" while there is none).
  static fs::path log_in(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".log") return entry.path();
    }
    return {};
  }

  fs::path logs_folder() const { return desktop->app_dir() / "logs"; }

  hal::testing::TempDir home_{"halcyra-home"};
  hal::testing::TempDir scratch_{"halcyra-scratch"};
  std::unique_ptr<hal::testing::FolderHandler> folders_;

 private:
  // A script prefix that sets `rows` to the tab's rows, wrapped ones joined; and its refresh.
  static std::string logical(int tab) {
    return "let rows = [];\n" + logical_update(tab) + R"(
      function menuItems() {
        return [...document.querySelectorAll('.context-menu .menu-item')].map((b) => ({
          label: b.querySelector('.menu-label').textContent,
          checked: b.querySelector('use')?.getAttribute('href') === '#i-check',
          disabled: b.disabled,
        }));
      }
)";
  }
  static std::string logical_update(int tab) {
    return "rows = (() => { const t = window.__HALCYRA_TEST__.terminal(" + std::to_string(tab) + R"();
      if (!t) return [];
      const b = t.buffer.active, out = [];
      for (let y = 0; y < b.length; y++) {
        const line = b.getLine(y);
        const text = line.translateToString(true);
        if (line.isWrapped && out.length > 0) out[out.length - 1] += text; else out.push(text);
      }
      return out; })();
)";
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The toolbar's local terminal: the default shell opens, runs commands, follows the window, ends with `exit` and
// starts again on Enter; the menu marks the default, a choice is remembered and opened; closing a tab ends the
// shell and its job.
TEST_F(ShellsPortsLogs, LocalShellsFromTheToolbar) {
  json shown = run(R"(
    const split = document.getElementById('local-split');
    for (let i = 0; i < 800 && split.hidden; i++) await sleep(25);
    return !split.hidden;)");
  ASSERT_EQ(shown, true);
  const json shells = run("return await ipc.invoke('local_shells', {});");
  ASSERT_TRUE(shells.is_array() && shells.size() >= 2) << shells.dump();
  EXPECT_EQ(shells[0]["id"], "unix:/bin/bash") << shells.dump();

  auto button = desktop->find("#btn-local");
  ASSERT_TRUE(button.has_value());
  ASSERT_TRUE(clicked(*button));
  ASSERT_EQ(run("return window.__HALCYRA_TEST__.tabs.tabs.length;"), 1);
  wait_typing(0);
  type(std::string("echo $((6*7)) $0 $PWD") + kEnter);
  std::string text = wait_text(0, "\n42 bash " + home_.path().string() + "\n");
  EXPECT_NE(text.find("\n42 bash " + home_.path().string() + "\n"), std::string::npos) << text;

  // The window shrinks: the shell's terminal takes the grid's new size.
  const json before = run("return window.__HALCYRA_TEST__.size(0);");
  auto original = desktop->command("GET", "/window/rect");
  ASSERT_TRUE(original.has_value());
  json rect = {{"width", 1000}, {"height", 640}};
  ASSERT_TRUE(desktop->command("POST", "/window/rect", &rect).has_value());
  const json after = run(R"(
    const first = JSON.stringify(window.__HALCYRA_TEST__.size(0));
    for (let i = 0; i < 500 && JSON.stringify(window.__HALCYRA_TEST__.size(0)) === first; i++) await sleep(20);
    // The size may change in steps: it is final once it holds for 200 ms.
    for (let i = 0, last = ''; i < 100 && JSON.stringify(window.__HALCYRA_TEST__.size(0)) !== last; i++) {
      last = JSON.stringify(window.__HALCYRA_TEST__.size(0));
      await sleep(200);
    }
    return window.__HALCYRA_TEST__.size(0);)");
  ASSERT_NE(after, before);
  type(std::string("stty size") + kEnter);
  const std::string size = std::to_string(after["rows"].get<int>()) + " " + std::to_string(after["cols"].get<int>());
  text = wait_text(0, "\n" + size + "\n");
  EXPECT_NE(text.find("\n" + size + "\n"), std::string::npos) << size << "\n" << text;
  // Back to the first size, where the whole toolbar fits.
  json first = {{"width", (*original)["width"]}, {"height", (*original)["height"]}};
  ASSERT_TRUE(desktop->command("POST", "/window/rect", &first).has_value());

  // `exit`, then Enter: a new shell in the same tab.
  type(std::string("exit") + kEnter);
  text = wait_text(0, "Press Enter to start the terminal again.");
  EXPECT_NE(text.find("[session closed]\nPress Enter to start the terminal again."), std::string::npos) << text;
  EXPECT_EQ(colour_of(0, "[session closed]"), json({{"palette", true}, {"colour", 8}})) << text;
  type(kEnter);
  wait_typing(0);
  type(std::string("echo again-$((1+2))") + kEnter);
  EXPECT_NE(wait_text(0, "\nagain-3\n").find("\nagain-3\n"), std::string::npos);

  // The menu: every listed shell, the default checked; another choice is stored and opened at once.
  auto caret = desktop->find("#btn-local-menu");
  ASSERT_TRUE(caret.has_value());
  ASSERT_TRUE(clicked(*caret));
  json items = menu_items();
  ASSERT_EQ(items.size(), shells.size()) << items.dump();
  EXPECT_EQ(items[0], json({{"label", "bash  ·  Default"}, {"checked", true}, {"disabled", false}}));
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i], json({{"label", shells[i]["name"]}, {"checked", false}, {"disabled", false}})) << items.dump();
  }
  ASSERT_EQ(shells[1]["id"], "unix:/bin/sh") << shells.dump();
  pick("sh", false);
  EXPECT_EQ(run("return localStorage.getItem('zolt.local.shell');"), "unix:/bin/sh");
  ASSERT_EQ(run("return window.__HALCYRA_TEST__.tabs.tabs.length;"), 2);
  wait_typing(1);
  type(std::string("echo shell-$0") + kEnter);
  EXPECT_NE(wait_text(1, "\nshell-sh\n").find("\nshell-sh\n"), std::string::npos);
  // The button now opens the stored choice, and the menu checks it.
  ASSERT_TRUE(clicked(*button));
  ASSERT_EQ(run("return window.__HALCYRA_TEST__.tabs.tabs.length;"), 3);
  wait_typing(2);
  type(std::string("sleep 300 & echo shell-$0 pids $$ $!") + kEnter);
  text = wait_text(2, "\nshell-sh pids ");
  ASSERT_TRUE(clicked(*caret));
  items = menu_items();
  EXPECT_EQ(items[1], json({{"label", "sh  ·  Default"}, {"checked", true}, {"disabled", false}})) << items.dump();
  EXPECT_EQ(items[0]["checked"], false);
  run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 1;");

  // Closing the tab ends the shell and the job it started.
  const auto at = text.find("\nshell-sh pids ");
  ASSERT_NE(at, std::string::npos) << text;
  pid_t shell = 0, job = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "\nshell-sh pids %d %d", &shell, &job), 2) << text.substr(at);
  EXPECT_TRUE(running(shell));
  EXPECT_TRUE(running(job));
  auto close = desktop->find(".tab.active .tab-close");
  ASSERT_TRUE(close.has_value());
  ASSERT_TRUE(desktop->click(*close).has_value());
  EXPECT_EQ(run("return window.__HALCYRA_TEST__.tabs.tabs.length;"), 2);
  EXPECT_TRUE(hal::testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(shell)); }, 10s))
      << "the shell still runs, or was not reaped";
  EXPECT_TRUE(hal::testing::eventually([&] { return !running(job); }, 10s)) << "its job still runs";
  screenshot("local-shells");
}

// A serial connection on a socat line: it opens, keys reach the device and the device's text shows, a BREAK
// holds the next key back, logging records the device's text clean, the line's loss ends the tab in red with
// its port, and Reconnect opens it again once the line is back. The editor's port note lists what the back-end
// finds.
TEST_F(ShellsPortsLogs, ASerialConnectionOnASocatLine) {
  hal::testing::SocatPair line(scratch_.path());
  const json connection = {
      {"id", kSerialId},
      {"folderId", nullptr},
      {"name", "bench console"},
      {"protocol", "serial"},
      {"host", line.ours()},
      {"port", 0},
      {"username", ""},
      {"serial",
       {{"baudRate", 115200}, {"dataBits", 8}, {"parity", "none"}, {"stopBits", 1}, {"flowControl", "none"}}}};
  json saved = run("const snap = await ipc.invoke('tree_save_connection', {connection: " + connection.dump() +
                   ", secret: null, forgetSecret: false});\nreturn snap.connections.find((c) => c.id === " +
                   json(kSerialId).dump() + ");");
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  const int tab = open_tab(saved);
  const std::string opened = "Connected to " + line.ours() + ".";
  std::string text = wait_text(tab, opened);
  ASSERT_NE(text.find(opened), std::string::npos) << text;
  EXPECT_NE(text.find("Opening " + line.ours() + " (115200 8N1)"), std::string::npos) << text;

  line.send("hello from the device\r\n");
  text = wait_text(tab, "\nhello from the device\n");
  EXPECT_NE(text.find("\nhello from the device\n"), std::string::npos) << text;
  type("typed");
  EXPECT_EQ(line.receive(5), "typed");

  // BREAK: a key typed right after it reaches the device only once the break is over.
  pick("Send BREAK");
  const auto sent = std::chrono::steady_clock::now();
  type("z");
  EXPECT_EQ(line.receive(1), "z");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);

  // Logging: the device's coloured text lands plain in a private file of the default folder.
  pick("Log this session to a file");
  text = wait_text(tab, "[logging to " + logs_folder().string() + "/");
  ASSERT_NE(text.find("[logging to " + logs_folder().string() + "/"), std::string::npos) << text;
  const fs::path log = log_in(logs_folder());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(text.find("[logging to " + log.string() + "]"), std::string::npos) << text;
  EXPECT_EQ(fs::status(logs_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  line.send("\x1b[31mred\x1b[0m and plain\r\n");
  wait_text(tab, "\nred and plain\n");
  pick("Log this session to a file");
  text = wait_text(tab, "[session log turned off]");
  EXPECT_NE(text.find("[session log turned off]"), std::string::npos) << text;
  EXPECT_TRUE(hal::testing::eventually([&] { return read(log).ends_with("\nred and plain\n"); }, 10s)) << read(log);
  EXPECT_EQ(read(log).find('\x1b'), std::string::npos);

  // The line goes away: one red closing line that names the port; Reconnect once the line is back.
  line.kill();
  const std::string lost = "[session closed: The serial port " + line.ours() + " was lost";
  text = wait_text(tab, lost);
  ASSERT_NE(text.find(lost), std::string::npos) << text;
  EXPECT_EQ(colour_of(tab, "[session closed: "), json({{"palette", true}, {"colour", 1}})) << text;
  screenshot("serial-lost");
  line.restart();
  pick("Reconnect");
  text = wait_text(tab, opened, 2);
  EXPECT_EQ(count(text, opened), 2u) << text;
  line.send("back again\r\n");
  EXPECT_NE(wait_text(tab, "\nback again\n").find("\nback again\n"), std::string::npos);
  type("after");
  EXPECT_EQ(line.receive(5), "after");

  // The connection editor's port note names exactly the ports that the back-end lists.
  const json ports = run("return await ipc.invoke('serial_ports', {});");
  ASSERT_TRUE(ports.is_array()) << ports.dump();
  std::string expected =
      "No serial port found right now. Plug in the cable/adapter and click refresh, or type the port name.";
  if (!ports.empty()) {
    expected = "Ports found: ";
    for (std::size_t i = 0; i < ports.size(); ++i)
      expected += (i > 0 ? ", " : "") + ports[i]["name"].get<std::string>();
  }
  auto add = desktop->find("#btn-new-conn");
  ASSERT_TRUE(add.has_value());
  ASSERT_TRUE(desktop->click(*add).has_value());
  auto serial = desktop->find("#conn-form label:has(input[name=protocol][value=serial])");
  ASSERT_TRUE(serial.has_value());
  ASSERT_TRUE(desktop->click(*serial).has_value());
  json note = run(R"(
    const note = document.getElementById('conn-serial-note');
    for (let i = 0; i < 800 && !note.textContent; i++) await sleep(25);
    return note.textContent;)");
  EXPECT_EQ(note, expected) << ports.dump();
}

// Logging an SSH session: on and off, a folder picked through the window's dialog, the default again, the
// folder shown by the desktop's handler, logging again after a reconnect, and a folder that cannot be made.
TEST_F(ShellsPortsLogs, LoggingAnSshSession) {
  const int tab = open_tab(save_connection(kSshId, sshd.port(), "logged"));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);

  pick("Log this session to a file");
  const std::string started = "[logging to " + logs_folder().string() + "/";
  std::string text = wait_text(tab, started);
  ASSERT_NE(text.find(started), std::string::npos) << text;
  const fs::path log = log_in(logs_folder());
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.filename().string().starts_with("logged-")) << log;
  EXPECT_EQ(run("return localStorage.getItem('zolt.log.enabled');"), "1");
  type(std::string("printf '\\033[31mred\\033[0m\\n'") + kEnter);
  wait_text(tab, "\nred\n");
  EXPECT_TRUE(hal::testing::eventually([&] { return read(log).find("\nred\n") != std::string::npos; }, 10s))
      << read(log);
  EXPECT_EQ(read(log).find('\x1b'), std::string::npos) << read(log);

  pick("Log this session to a file");
  EXPECT_NE(wait_text(tab, "[session log turned off]").find("[session log turned off]"), std::string::npos);
  EXPECT_EQ(run("return localStorage.getItem('zolt.log.enabled');"), "0");
  json items = terminal_menu();
  run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 1;");
  bool unchecked = false;
  for (const auto& item : items)
    unchecked = unchecked || (item["label"] == "Log this session to a file" && item["checked"] == false);
  EXPECT_TRUE(unchecked) << items.dump();
  pick("Log this session to a file");
  wait_text(tab, started, 2);

  // A folder picked in the dialog (answered from the test's queue): the log starts again there.
  const fs::path picked = scratch_.path() / "picked" / "logs";
  answer_folder(picked.string());
  pick("Choose the logs folder…");
  const std::string there = "[logging to " + picked.string() + "/";
  text = wait_text(tab, there);
  ASSERT_NE(text.find(there), std::string::npos) << text;
  const json dialogs = run("return await ipc.invoke('plugin:automation|answered_dialogs', {});");
  ASSERT_EQ(dialogs.size(), 1u) << dialogs.dump();
  EXPECT_EQ(dialogs[0]["args"]["options"]["directory"], true) << dialogs.dump();
  type(std::string("echo in-the-$((1+1))nd-folder") + kEnter);
  EXPECT_TRUE(hal::testing::eventually(
      [&] {
        const fs::path file = log_in(picked);
        return !file.empty() && read(file).find("\nin-the-2nd-folder\n") != std::string::npos;
      },
      10s));
  EXPECT_EQ(fs::status(picked).permissions() & fs::perms::all, fs::perms::owner_all);

  // Back to the default folder.
  pick("Use the default logs folder");
  EXPECT_EQ(count(wait_text(tab, started, 3), started), 3u);
  EXPECT_EQ(run("return localStorage.getItem('zolt.log.folder');"), nullptr);

  // The folder opens in the desktop's handler of folders (the test's own, installed before the window started).
  pick("Open the logs folder");
  EXPECT_TRUE(hal::testing::eventually([&] { return folders_->opened() == logs_folder().string(); }, 20s))
      << folders_->opened();

  // A reconnect logs again, into the same file.
  type(std::string("exit") + kEnter);
  wait_text(tab, "Press Enter to reconnect.");
  type(kEnter);
  text = wait_text(tab, started, 4);
  EXPECT_EQ(count(text, started), 4u) << text;
  wait_session(tab);
  type(std::string("echo after-$((2+3))") + kEnter);
  wait_text(tab, "\nafter-5\n");
  EXPECT_TRUE(hal::testing::eventually([&] { return read(log).find("\nafter-5\n") != std::string::npos; }, 10s))
      << read(log);

  // A folder under a regular file: the red failure line, and logging is off.
  std::ofstream(scratch_.path() / "plain") << "x";
  answer_folder((scratch_.path() / "plain" / "logs").string());
  pick("Choose the logs folder…");
  const std::string failed = "[couldn't write the log: ";
  text = wait_text(tab, failed);
  ASSERT_NE(text.find(failed), std::string::npos) << text;
  EXPECT_EQ(colour_of(tab, failed), json({{"palette", true}, {"colour", 1}})) << text;
  items = terminal_menu();
  run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 1;");
  unchecked = false;
  for (const auto& item : items)
    unchecked = unchecked || (item["label"] == "Log this session to a file" && item["checked"] == false);
  EXPECT_TRUE(unchecked) << items.dump();
  screenshot("session-log");
}

}  // namespace
