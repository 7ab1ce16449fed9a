// End to end: what sits around the terminals in the real window (keyword colours, command marks, the find bar,
// MultiExec), the update notice against a local HTTPS feed, and external links, which reach a recording
// stand-in for the browser and nothing else.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/ssh/sshd.hpp"
#include "tests/support/browser_recorder.hpp"
#include "tests/support/https_feed.hpp"

namespace {

using nlohmann::json;
using hal::testing::kEnter;
namespace fs = std::filesystem;

constexpr const char* kCtrl = "\xee\x80\x89";      // WebDriver's Control key
constexpr const char* kRelease = "\xee\x80\x80";   // releases the held modifier keys
constexpr const char* kEscape = "\xee\x80\x8c";
constexpr const char* kShift = "\xee\x80\x88";

constexpr const char* kIdA = "00000000-0000-4000-8000-0000000000b1";
constexpr const char* kIdB = "00000000-0000-4000-8000-0000000000b2";

class TerminalTools : public hal::testing::TerminalWindow {
 protected:
  // Keys into the find bar's input of the visible view.
  void type_in_find(const std::string& keys) {
    auto element = desktop->find(".view:not([hidden]) .term-search-input");
    ASSERT_TRUE(element.has_value()) << element.error();
    json body = {{"text", keys}};
    ASSERT_TRUE(desktop->command("POST", "/element/" + *element + "/value", &body).has_value());
  }

  // A new term in the find bar's input, as typing it would give.
  void set_find(const std::string& term) {
    run("const i = document.querySelector('.view:not([hidden]) .term-search-input'); i.value = " + json(term).dump() +
        "; i.dispatchEvent(new Event('input')); return 1;");
  }

  // The find bar's count once it reads `want` (or what it reads after the wait).
  std::string find_count(const std::string& want) {
    json got = run("const want = " + json(want).dump() + R"(;
      const count = () => document.querySelector('.view:not([hidden]) .term-search-count').textContent;
      for (let i = 0; i < 200 && count() !== want; i++) await sleep(25);
      return count();)");
    return got.is_string() ? got.get<std::string>() : got.dump();
  }

  int marks() {
    return run(R"(await sleep(150); return document.querySelectorAll('.view:not([hidden]) .term-command').length;)").get<int>();
  }

  std::string token() {
    std::mt19937 rng(std::random_device{}());
    return std::to_string(rng() % 1000000000);
  }

  static fs::path user_home() {
    const passwd* user = getpwnam(hal::ssh::test::kUser);
    return user != nullptr ? fs::path(user->pw_dir) : fs::path("/home") / hal::ssh::test::kUser;
  }
};

TEST_F(TerminalTools, MarksColoursAndTheFindBar) {
  const int tab = open_tab(save_connection(kIdA, sshd.port()));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);

  // Marks: a command after the prompt gets one; a bare Enter and keys inside a full-screen program get none.
  type(std::string("echo one") + kEnter);
  wait_for(tab, "\none\n");
  EXPECT_EQ(marks(), 1);
  json placed = run(R"(
    const mark = document.querySelector('.view:not([hidden]) .term-command');
    const term = window.__HALCYRA_TEST__.terminal(0);
    const live = term.markers.filter((m) => !m.isDisposed);
    const line = live.length === 1 ? term.buffer.active.getLine(live[0].line).translateToString(true) : String(live.length);
    return {line, width: mark.style.width};)");
  EXPECT_NE(placed["line"].get<std::string>().find("$ echo one"), std::string::npos) << placed.dump();
  EXPECT_EQ(placed["width"], "100%");
  type(kEnter);
  wait_for(tab, "$ ", 20, 3);
  EXPECT_EQ(marks(), 1);
  type(std::string("less /etc/passwd") + kEnter);
  EXPECT_EQ(run("const t = window.__HALCYRA_TEST__.terminal(0);"
                "for (let i = 0; i < 200 && t.buffer.active.type !== 'alternate'; i++) await sleep(25);"
                "return t.buffer.active.type;"),
            "alternate");
  type(std::string("/root") + kEnter);
  type(std::string("j") + kEnter);
  type("q");
  EXPECT_EQ(run("const t = window.__HALCYRA_TEST__.terminal(0);"
                "for (let i = 0; i < 200 && t.buffer.active.type !== 'normal'; i++) await sleep(25);"
                "return t.buffer.active.type;"),
            "normal");
  EXPECT_EQ(marks(), 2);  // the `less` line itself

  // Keyword colours: "refused" in bright red (palette 9); a program's own red stays red (palette 1).
  type(std::string("echo 'Connection refused'; printf '\\033[31mfailed\\033[0m\\n'") + kEnter);
  wait_for(tab, "\nfailed\n");
  json cells = run(R"(
    const b = window.__HALCYRA_TEST__.terminal(0).buffer.active;
    const cell = (text, x) => {
      for (let y = b.length - 1; y >= 0; y--) {
        const line = b.getLine(y);
        if (line.translateToString(true) === text) {
          const c = line.getCell(x);
          return {palette: c.isFgPalette(), colour: c.getFgColor()};
        }
      }
      return null;
    };
    return {refused: cell('Connection refused', 11), connection: cell('Connection refused', 0), own: cell('failed', 0)};)");
  EXPECT_EQ(cells["refused"], json({{"palette", true}, {"colour", 9}})) << cells.dump();
  EXPECT_EQ(cells["connection"]["palette"], false) << cells.dump();
  EXPECT_EQ(cells["own"], json({{"palette", true}, {"colour", 1}})) << cells.dump();

  // Find: a single match far up the scrollback, selected and scrolled into view.
  type(std::string("seq 1 20000") + kEnter);
  wait_for(tab, "\n20000\n", 60);
  // Two matches in view: the command line and its output.
  type(std::string("echo MiXeD") + kEnter);
  wait_for(tab, "\nMiXeD\n", 20);
  type(std::string(kCtrl) + "f" + kRelease);
  EXPECT_EQ(run("return document.activeElement.className;"), "term-search-input");
  type_in_find("12345");
  EXPECT_EQ(find_count("1 of 1"), "1 of 1");
  json seen = run(R"(
    const t = window.__HALCYRA_TEST__.terminal(0);
    const b = t.buffer.active;
    let row = -1;
    for (let y = 0; y < b.length; y++) if (b.getLine(y).translateToString(true) === '12345') row = y;
    return {row, top: b.viewportY, rows: t.rows, selection: t.getSelection()};)");
  const int row = seen["row"].get<int>();
  EXPECT_GE(row, seen["top"].get<int>()) << seen.dump();
  EXPECT_LT(row, seen["top"].get<int>() + seen["rows"].get<int>()) << seen.dump();
  EXPECT_EQ(seen["selection"], "12345");

  // More matches than are highlighted: beyond the first 1,000 the count says so.
  set_find("1");
  EXPECT_EQ(find_count("More than 1000"), "More than 1000");
  // Enter and Shift+Enter move between matches.
  set_find("MiXeD");
  std::string two = find_count("2 of 2");
  EXPECT_TRUE(two == "2 of 2" || two == "1 of 2") << two;
  const std::string before = two;
  type_in_find(kEnter);
  EXPECT_NE(find_count(before == "2 of 2" ? "1 of 2" : "2 of 2"), before);
  type_in_find(std::string(kShift) + kEnter + kRelease);
  EXPECT_EQ(find_count(before), before);
  // Case sensitivity: "mixed" matches both lines, and none once the case must match.
  set_find("mixed");
  EXPECT_TRUE(find_count("1 of 2").ends_with("of 2"));
  auto case_button = desktop->find(".view:not([hidden]) .term-search-case");
  ASSERT_TRUE(case_button.has_value());
  ASSERT_TRUE(desktop->click(*case_button).has_value());
  EXPECT_EQ(find_count("No results"), "No results");
  EXPECT_EQ(run("return document.querySelector('.view:not([hidden]) .term-search').classList.contains('none');"), true);
  screenshot("find-bar");
  type_in_find(kEscape);
  EXPECT_EQ(run("return [document.querySelector('.view:not([hidden]) .term-search').hidden, document.activeElement.className];"),
            json({true, "xterm-helper-textarea"}));
}

TEST_F(TerminalTools, ANewTabTakesTheHighlighterPreference) {
  run("localStorage.setItem('zolt.terminal.highlight', '0'); return 1;");
  const int tab = open_tab(save_connection(kIdA, sshd.port()));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);
  type(std::string("echo 'Connection refused'") + kEnter);
  wait_for(tab, "\nConnection refused\n");
  json cell = run(R"(
    const b = window.__HALCYRA_TEST__.terminal(0).buffer.active;
    for (let y = b.length - 1; y >= 0; y--) {
      if (b.getLine(y).translateToString(true) === 'Connection refused') return b.getLine(y).getCell(11).isFgDefault();
    }
    return null;)");
  EXPECT_EQ(cell, true);
  run("localStorage.removeItem('zolt.terminal.highlight'); return 1;");
}

TEST_F(TerminalTools, MultiExecTypesIntoEverySessionButNeverPassesReplies) {
  EXPECT_EQ(run("return document.getElementById('btn-multiexec').disabled;"), true);
  const std::string mark = token();
  const fs::path home = user_home();
  const int a = open_tab(save_connection(kIdA, sshd.port(), "tab a"));
  const int b = open_tab(save_connection(kIdB, sshd.port(), "tab b"));
  ASSERT_NE(wait_for(a, "$ ").find("$ "), std::string::npos);
  ASSERT_NE(wait_for(b, "$ ").find("$ "), std::string::npos);
  wait_session(a);
  wait_session(b);
  EXPECT_EQ(run("return document.getElementById('btn-multiexec').disabled;"), false);
  auto button = desktop->find("#btn-multiexec");
  ASSERT_TRUE(button.has_value());
  ASSERT_TRUE(desktop->click(*button).has_value());
  json shown = run(R"(
    await sleep(50);
    return {
      banners: [...document.querySelectorAll('.multiexec-banner')].map((e) => e.hidden ? null : e.querySelector('.multiexec-text').textContent),
      markers: document.querySelectorAll('.tab.multiexec .tab-multiexec:not([hidden])').length,
      pressed: document.getElementById('btn-multiexec').getAttribute('aria-pressed'),
    };)");
  const std::string banner = "MultiExec is on: what you type goes to 2 SSH sessions";
  EXPECT_EQ(shown["banners"], json({banner, banner})) << shown.dump();
  EXPECT_EQ(shown["markers"], 2);
  EXPECT_EQ(shown["pressed"], "true");
  screenshot("multiexec");

  // Typed in the visible tab (b), run in both: each shell leaves a file named after its own process.
  type("echo $$ > ~/mx-" + mark + "-$$.txt" + kEnter);
  wait_for(a, "$ ", 20, 2);
  wait_for(b, "$ ", 20, 2);
  std::size_t files = 0;
  for (int i = 0; i < 100 && files < 2; ++i) {
    files = 0;
    for (const auto& entry : fs::directory_iterator(home)) {
      if (entry.path().filename().string().starts_with("mx-" + mark + "-")) ++files;
    }
    if (files < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(files, 2u);

  // Replies: b records what reaches it while a asks its terminal for reports.
  ASSERT_TRUE(desktop->click(*button).has_value());  // off
  const std::string record = "mx-b-" + mark + ".txt";
  type("cat -v > ~/" + record + kEnter);
  activate(a);
  ASSERT_TRUE(desktop->click(*button).has_value());  // on
  type(std::string("printf '\\033[c\\033[6n\\033P$qm\\033\\\\\\033]11;?\\033\\\\'") + kEnter);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  type(std::string("echo typed-after") + kEnter);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(desktop->click(*button).has_value());  // off
  activate(b);
  type("\xee\x80\x89" "d" "\xee\x80\x80");  // Ctrl+D ends cat
  wait_for(b, "$ ", 20, 3);
  std::string got;
  for (int i = 0; i < 50 && got.find("typed-after") == std::string::npos; ++i) {
    got = hal::ssh::test::read_file(home / record);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(got.find("printf"), std::string::npos) << got;
  EXPECT_NE(got.find("typed-after"), std::string::npos) << got;
  EXPECT_EQ(got.find("^["), std::string::npos) << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  // The asking terminal did answer (its own shell got the reports).
  EXPECT_NE(text(a).find("[?"), std::string::npos) << text(a);

  // Closing every tab turns MultiExec off and disables the button.
  ASSERT_TRUE(desktop->click(*button).has_value());
  json after = run(R"(
    window.__HALCYRA_TEST__.tabs.closeAll();
    const m = window.__HALCYRA_TEST__.multiExec;
    return [m.on, document.getElementById('btn-multiexec').disabled];)");
  EXPECT_EQ(after, json({false, true}));
  for (const auto& entry : fs::directory_iterator(home)) {
    if (entry.path().filename().string().find(mark) != std::string::npos) fs::remove(entry.path());
  }
}

// The update feed and the browser stand-in are set up before the window starts.
class UpdatesAndLinks : public TerminalTools {
 protected:
  // The driver hands its environment to the window it starts: the feed's variables are set before it starts.
  void SetUp() override {
    ASSERT_TRUE(feed.start()) << "the test HTTPS server did not start";
    feed.serve_json("latest.json", R"({"version":"9.9.9"})");
    setenv("ZOLT_UPDATE_FEED", feed.url("latest.json").c_str(), 1);
    setenv("HALCYRA_TEST_CA_FILE", feed.ca_file().c_str(), 1);
    TerminalTools::SetUp();
  }
  void before_open() override {
    browser = std::make_unique<hal::testing::BrowserRecorder>(desktop->data_home(), desktop->config_home());
  }
  void TearDown() override {
    unsetenv("ZOLT_UPDATE_FEED");
    unsetenv("HALCYRA_TEST_CA_FILE");
    TerminalTools::TearDown();
  }
  hal::testing::HttpsFeed feed;
  std::unique_ptr<hal::testing::BrowserRecorder> browser;
};

TEST_F(UpdatesAndLinks, TheNoticeOpensTheDownloadPageAndTheAboutLineFollows) {
  json notice = run(R"(
    const n = document.querySelector('.update-notice');
    for (let i = 0; i < 400 && (!n || n.hidden); i++) await sleep(25);
    return n && !n.hidden ? n.textContent : null;)");
  EXPECT_EQ(notice, "Halcyra 9.9.9 available");
  screenshot("update-notice");
  auto open_page = desktop->find(".update-notice > button:not(.dismiss)");
  ASSERT_TRUE(open_page.has_value());
  ASSERT_TRUE(desktop->click(*open_page).has_value());
  auto calls = browser->wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("1"), feed.base() + "/download?lang=en"));

  auto dismiss = desktop->find(".update-notice > button.dismiss");
  ASSERT_TRUE(dismiss.has_value());
  ASSERT_TRUE(desktop->click(*dismiss).has_value());
  json dismissed = run(R"(
    return [document.querySelector('.update-notice').hidden, localStorage.getItem('update.skippedVersion'),
            document.getElementById('about-update-check').textContent];)");
  EXPECT_EQ(dismissed, json({true, "9.9.9", "Open the download page"}));

  // A feed that announces this version: a manual check says so; a missing feed shows the error; a language
  // switch rewrites the line.
  feed.serve_json("latest.json", R"({"version":"0.2.2"})");
  json latest = run(R"(
    await window.__HALCYRA_TEST__.updates.check(true);
    return [document.getElementById('about-update-status').textContent, document.getElementById('about-update-check').textContent];)");
  EXPECT_EQ(latest, json({"You are on the latest version.", "Check for updates"}));
  feed.serve("latest.json", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  json missing = run(R"(
    document.getElementById('about-update-check').click();
    const s = document.getElementById('about-update-status');
    for (let i = 0; i < 400 && !s.textContent.startsWith("Couldn't check"); i++) await sleep(25);
    return s.textContent;)");
  EXPECT_TRUE(missing.get<std::string>().starts_with("Couldn't check for updates: HTTP status client error (404"))
      << missing.dump();
  json spanish = run(R"(
    document.getElementById('btn-lang').click();
    const item = [...document.querySelectorAll('.context-menu .menu-item')].find((e) => e.textContent.includes('Español'));
    item.click();
    await sleep(50);
    return document.getElementById('about-update-status').textContent;)");
  EXPECT_TRUE(spanish.get<std::string>().starts_with("No se pudieron buscar actualizaciones: HTTP status client error (404"))
      << spanish.dump();
  EXPECT_EQ(browser->calls().size(), 1u);
}

TEST_F(UpdatesAndLinks, ExternalLinksReachTheBrowserAndNothingElse) {
  const std::string page = run("return location.href;").get<std::string>();
  run(R"(
    const add = (id, href, blank) => {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id;
      if (blank) a.target = '_blank';
      a.style.cssText = 'position:fixed;left:300px;z-index:99999;font-size:20px;background:#fff';
      a.style.top = (100 + 40 * document.querySelectorAll('a[id^="x-"]').length) + 'px';
      document.body.append(a);
    };
    add('x-file', 'file:///etc/hostname', true);
    add('x-custom', 'zz-halcyra-test://open', true);
    add('x-plain-file', 'file:///etc/hostname', false);
    add('x-blank', 'https://127.0.0.1:47001/blank?a=1&b=$(id)', true);
    add('x-plain', 'https://127.0.0.1:47001/plain', false);
    return 1;)");
  for (const char* id : {"#x-file", "#x-custom", "#x-plain-file"}) {
    auto link = desktop->find(id);
    ASSERT_TRUE(link.has_value()) << id;
    ASSERT_TRUE(desktop->click(*link).has_value()) << id;
  }
  // A plain click on a web link leaves the page where it is and opens nothing either. (The links' port is one
  // the web engine lets a page go to: it refuses the well-known ports before asking the window.)
  auto plain = desktop->find("#x-plain");
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(desktop->click(*plain).has_value());
  auto blank = desktop->find("#x-blank");
  ASSERT_TRUE(blank.has_value());
  ASSERT_TRUE(desktop->click(*blank).has_value());
  // Ctrl+click on the plain web link.
  const std::string key = "element-6066-11e4-a52e-4f735466cecf";
  json actions = {{"actions",
                   {{{"type", "key"},
                     {"id", "keyboard"},
                     {"actions",
                      {{{"type", "keyDown"}, {"value", kCtrl}}, {{"type", "pause"}, {"duration", 0}},
                       {{"type", "pause"}, {"duration", 0}}, {{"type", "keyUp"}, {"value", kCtrl}}}}},
                    {{"type", "pointer"},
                     {"id", "mouse"},
                     {"parameters", {{"pointerType", "mouse"}}},
                     {"actions",
                      {{{"type", "pointerMove"}, {"origin", {{key, *plain}}}, {"x", 0}, {"y", 0}},
                       {{"type", "pointerDown"}, {"button", 0}},
                       {{"type", "pointerUp"}, {"button", 0}},
                       {{"type", "pause"}, {"duration", 0}}}}}}}};
  auto performed = desktop->command("POST", "/actions", &actions);
  ASSERT_TRUE(performed.has_value()) << performed.error();
  desktop->command("DELETE", "/actions");
  auto calls = browser->wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("1"), std::string("https://127.0.0.1:47001/blank?a=1&b=$(id)")));
  EXPECT_EQ(calls[1], std::make_pair(std::string("1"), std::string("https://127.0.0.1:47001/plain")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(browser->calls().size(), 2u);
  EXPECT_EQ(run("return location.href;"), page);
  EXPECT_EQ(run("return !!window.__HALCYRA_TEST__;"), true);
}

}  // namespace
