// End to end: what sits around the terminals in the real window (keyword colours, command marks, the find bar,
// MultiExec), the update notice against a local HTTPS feed, and external links, which reach a recording
// stand-in for the browser and nothing else.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/support/browser_recorder.hpp"
#include "tests/support/https_feed.hpp"
#include "tests/support/sshd.hpp"

namespace {

using hal::testing::kEnter;
using nlohmann::json;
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

  // The find bar's count once it reads one of `wants` (or what it reads after 20 s).
  std::string find_count_any(const std::vector<std::string>& wants) {
    json got = run("const wants = " + json(wants).dump() + R"(;
      const count = () => document.querySelector('.view:not([hidden]) .term-search-count').textContent;
      const end = performance.now() + 20000;
      while (!wants.includes(count()) && performance.now() < end) await sleep(25);
      return count();)");
    return got.is_string() ? got.get<std::string>() : got.dump();
  }
  std::string find_count(const std::string& want) { return find_count_any({want}); }

  // The command marks shown, once there are `want` (the marks are drawn at the widget's next rendering; after
  // a first 150 ms a count that is still short is waited for up to 10 s, one that is over is returned as it is).
  int marks(int want) {
    return run("const want = " + std::to_string(want) + R"(;
      const count = () => document.querySelectorAll('.view:not([hidden]) .term-command').length;
      await sleep(150);
      const end = performance.now() + 10000;
      while (count() < want && performance.now() < end) await sleep(25);
      return count();)")
        .get<int>();
  }

  std::string token() {
    std::mt19937 rng(std::random_device{}());
    return std::to_string(rng() % 1000000000);
  }

  static fs::path user_home() {
    const passwd* user = getpwnam(hal::ssh::test::kUser);
    return user != nullptr ? fs::path(user->pw_dir) : fs::path("/home") / hal::ssh::test::kUser;
  }

  // How many files in the test user's home folder have a name that starts with `prefix`, once there are
  // `want` of them (or after the wait).
  static std::size_t files_named(const std::string& prefix, std::size_t want) {
    std::size_t found = 0;
    for (int i = 0; i < 100; ++i) {
      found = 0;
      for (const auto& entry : fs::directory_iterator(user_home())) {
        if (entry.path().filename().string().starts_with(prefix)) ++found;
      }
      if (found >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
  }

  static void remove_files_with(const std::string& mark) {
    for (const auto& entry : fs::directory_iterator(user_home())) {
      if (entry.path().filename().string().find(mark) != std::string::npos) fs::remove(entry.path());
    }
  }

  void click_on(const std::string& selector) {
    auto element = desktop->find(selector);
    ASSERT_TRUE(element.has_value()) << selector << ": " << element.error();
    ASSERT_TRUE(desktop->click(*element).has_value()) << selector;
  }

  // Replaces a field's text as typing would.
  void fill(const std::string& selector, const std::string& keys) {
    auto element = desktop->find(selector);
    ASSERT_TRUE(element.has_value()) << selector << ": " << element.error();
    const json none = json::object();
    ASSERT_TRUE(desktop->command("POST", "/element/" + *element + "/clear", &none).has_value()) << selector;
    if (keys.empty()) {
      run("const e = document.querySelector(" + json(selector).dump() +
          "); e.dispatchEvent(new Event('input')); return 1;");
      return;
    }
    json body = {{"text", keys}};
    ASSERT_TRUE(desktop->command("POST", "/element/" + *element + "/value", &body).has_value()) << selector;
  }

  // The snippets panel as it shows: the rows' names, the status line, the empty hint, the dialog and its error.
  json snippets_panel() {
    return run(R"(
      await sleep(50);
      const list = document.getElementById('snip-list');
      return {
        rows: list.hidden ? null : [...list.querySelectorAll('.snip-row .file-name')].map((e) => e.textContent),
        status: document.getElementById('snip-status').textContent,
        empty: !document.getElementById('snip-empty').hidden,
        disconnected: list.classList.contains('disconnected'),
        dialog: document.getElementById('snippet-dialog').open,
        error: document.getElementById('snippet-error').textContent,
      };)");
  }

  // The snippets panel's dialog is shown and closed after a save (or shows its error).
  json wait_dialog(bool open) {
    return run(
        "const d = document.getElementById('snippet-dialog'), e = document.getElementById('snippet-error');\n"
        "for (let i = 0; i < 800 && d.open !== " +
        std::string(open ? "true" : "false") +
        " && e.textContent === ''; i++) await sleep(25);\n"
        "return {open: d.open, error: e.textContent};");
  }

  void show_snippets() { click_on("//label[input[@name='side-tab' and @value='snippets']]"); }
};

TEST_F(TerminalTools, MarksColoursAndTheFindBar) {
  const int tab = open_tab(save_connection(kIdA, sshd.port()));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);

  // Marks: a command after the prompt gets one; a bare Enter and keys inside a full-screen program get none.
  type(std::string("echo one") + kEnter);
  wait_for(tab, "\none\n");
  EXPECT_EQ(marks(1), 1);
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
  EXPECT_EQ(marks(1), 1);
  type(std::string("less /etc/passwd") + kEnter);
  EXPECT_EQ(run("const t = window.__HALCYRA_TEST__.terminal(0);"
                "for (let i = 0; i < 800 && t.buffer.active.type !== 'alternate'; i++) await sleep(25);"
                "return t.buffer.active.type;"),
            "alternate");
  type(std::string("/root") + kEnter);
  type(std::string("j") + kEnter);
  type("q");
  EXPECT_EQ(run("const t = window.__HALCYRA_TEST__.terminal(0);"
                "for (let i = 0; i < 800 && t.buffer.active.type !== 'normal'; i++) await sleep(25);"
                "return t.buffer.active.type;"),
            "normal");
  EXPECT_EQ(marks(2), 2);  // the `less` line itself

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
  std::string two = find_count_any({"2 of 2", "1 of 2"});
  EXPECT_TRUE(two == "2 of 2" || two == "1 of 2") << two;
  const std::string before = two;
  type_in_find(kEnter);
  EXPECT_NE(find_count(before == "2 of 2" ? "1 of 2" : "2 of 2"), before);
  type_in_find(std::string(kShift) + kEnter + kRelease);
  EXPECT_EQ(find_count(before), before);
  // Case sensitivity: "mixed" matches both lines, and none once the case must match.
  set_find("mixed");
  EXPECT_TRUE(find_count_any({"1 of 2", "2 of 2"}).ends_with("of 2"));
  auto case_button = desktop->find(".view:not([hidden]) .term-search-case");
  ASSERT_TRUE(case_button.has_value());
  ASSERT_TRUE(desktop->click(*case_button).has_value());
  EXPECT_EQ(find_count("No results"), "No results");
  EXPECT_EQ(run("return document.querySelector('.view:not([hidden]) .term-search').classList.contains('none');"), true);
  screenshot("find-bar");
  type_in_find(kEscape);
  EXPECT_EQ(
      run("return [document.querySelector('.view:not([hidden]) .term-search').hidden, document.activeElement.className];"),
      json({true, "xterm-helper-textarea"}));
}

TEST_F(TerminalTools, TheFindBarCountsTheFirstThousandAndWraps) {
  const int tab = open_tab(save_connection(kIdA, sshd.port()));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);
  // 1,500 lines that match; the command line itself does not.
  type(std::string("yes h''it | head -n 1500; echo $((750+750)) done") + kEnter);
  wait_for(tab, "\n1500 done\n", 30);
  type(std::string(kCtrl) + "f" + kRelease);
  // From the top: the first of the 1,000 highlighted matches.
  set_find("hit");
  EXPECT_EQ(find_count("1 of 1000"), "1 of 1000");
  type_in_find(kEnter);
  EXPECT_EQ(find_count("2 of 1000"), "2 of 1000");
  // Back past the first match: the search wraps to the last one, which lies beyond the highlighted ones.
  type_in_find(std::string(kShift) + kEnter + kEnter + kRelease);
  EXPECT_EQ(find_count("More than 1000"), "More than 1000");
  json last = run(
      "const t = window.__HALCYRA_TEST__.terminal(0), b = t.buffer.active, p = t.getSelectionPosition();\n"
      "let row = -1; for (let y = 0; y < b.length; y++) if (b.getLine(y).translateToString(true) === 'hit') row = y;\n"
      "return {selected: p && p.start.y, last: row};");
  EXPECT_EQ(last["selected"], last["last"]) << last.dump();
  // Forward past the last match: back to the first.
  type_in_find(kEnter);
  EXPECT_EQ(find_count("1 of 1000"), "1 of 1000");
  // From the 999th match on: the thousandth is the last one counted, the next lies beyond.
  run("const t = window.__HALCYRA_TEST__.terminal(0), b = t.buffer.active; let n = 0;\n"
      "for (let y = 0; y < b.length; y++) if (b.getLine(y).translateToString(true) === 'hit' && ++n === 999) { t.select(0, y, 3); break; }\n"
      "return n;");
  type_in_find(kEnter);
  EXPECT_EQ(find_count("1000 of 1000"), "1000 of 1000");
  type_in_find(kEnter);
  EXPECT_EQ(find_count("More than 1000"), "More than 1000");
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
  // The replies are out once a's shell shows them (a reply that went to b too would have gone with them).
  wait_for(a, "[?");
  type(std::string("echo typed-after") + kEnter);
  wait_for(b, "typed-after");
  ASSERT_TRUE(desktop->click(*button).has_value());  // off
  activate(b);
  type(
      "\xee\x80\x89"
      "d"
      "\xee\x80\x80");  // Ctrl+D ends cat
  wait_for(b, "$ ", 20, 3);
  std::string got;
  for (int i = 0; i < 200 && got.find("typed-after") == std::string::npos; ++i) {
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

TEST_F(TerminalTools, SnippetsAreKeptFilteredAndSent) {
  const std::string mark = token();
  const int a = open_tab(save_connection(kIdA, sshd.port(), "tab a"));
  const int b = open_tab(save_connection(kIdB, sshd.port(), "tab b"));
  ASSERT_NE(wait_for(a, "$ ").find("$ "), std::string::npos);
  ASSERT_NE(wait_for(b, "$ ").find("$ "), std::string::npos);
  wait_session(a);
  wait_session(b);
  show_snippets();
  EXPECT_EQ(snippets_panel(), json({{"rows", nullptr},
                                    {"status", "0 commands"},
                                    {"empty", true},
                                    {"disconnected", false},
                                    {"dialog", false},
                                    {"error", ""}}));

  // A name of blanks passes the field's own check and is refused by the store, in the dialog.
  click_on("#snip-add");
  fill("#snippet-form [name=name]", "   ");
  fill("#snippet-form [name=command]", "true");
  click_on("#snippet-form button[value=save]");
  EXPECT_EQ(wait_dialog(false), json({{"open", true}, {"error", "Give the command a name"}}));

  // A command of two lines without Enter: its first line runs, the second stays typed at the prompt.
  run("document.getElementById('snippet-error').textContent = ''; return 1;");
  fill("#snippet-form [name=name]", "Two lines");
  fill("#snippet-form [name=command]",
       "echo $$ > ~/snip-" + mark + "-$$.txt" + kEnter + "echo $$ > ~/second-" + mark + "-$$.txt");
  click_on("#snippet-form [name=enter]");
  EXPECT_EQ(run("return document.querySelector('#snippet-form [name=enter]').checked;"), false);
  click_on("#snippet-form button[value=save]");
  EXPECT_EQ(wait_dialog(false), json({{"open", false}, {"error", ""}}));
  json shown = snippets_panel();
  EXPECT_EQ(shown["rows"], json({"Two lines"})) << shown.dump();
  EXPECT_EQ(shown["status"], "1 command");
  screenshot("snippets");

  click_on(".snip-row");  // tab b is the active one
  EXPECT_EQ(files_named("snip-" + mark + "-", 1), 1u);
  // The second line is typed but not run: no file of its own.
  const std::string typed = "second-" + mark;
  EXPECT_NE(wait_for(b, typed).find(typed), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(files_named("second-" + mark + "-", 0), 0u);
  EXPECT_EQ(text(a).find(typed), std::string::npos) << text(a);
  EXPECT_EQ(run("return document.activeElement.className;"), "xterm-helper-textarea");
  type(
      "\xee\x80\x89"
      "u"
      "\xee\x80\x80");  // Ctrl+U empties b's line again

  // With MultiExec on, the snippet reaches both sessions: a's shell leaves its own file beside b's.
  click_on("#btn-multiexec");
  click_on(".snip-row");
  EXPECT_EQ(files_named("snip-" + mark + "-", 2), 2u);
  EXPECT_NE(wait_for(a, typed).find(typed), std::string::npos);
  EXPECT_EQ(files_named("second-" + mark + "-", 0), 0u);
  click_on("#btn-multiexec");

  // The filter finds it by its command as well as by its name; a filter that matches nothing leaves the list empty.
  fill("#snip-filter", "~/SECOND-" + mark);
  EXPECT_EQ(snippets_panel()["rows"], json({"Two lines"}));
  fill("#snip-filter", "nothing like it");
  shown = snippets_panel();
  EXPECT_EQ(shown["rows"], json::array()) << shown.dump();
  EXPECT_EQ(shown["empty"], false);
  fill("#snip-filter", "");

  // Edited under the same id: renamed, still one.
  run("document.querySelector('.snip-row .snip-actions button').click(); return 1;");
  EXPECT_EQ(
      run("return [document.getElementById('snippet-title').textContent, document.querySelector('#snippet-form [name=name]').value];"),
      json({"Edit command", "Two lines"}));
  fill("#snippet-form [name=name]", "Both lines");
  click_on("#snippet-form button[value=save]");
  EXPECT_EQ(wait_dialog(false), json({{"open", false}, {"error", ""}}));
  EXPECT_EQ(snippets_panel()["rows"], json({"Both lines"}));

  // Without an SSH session the panel says so and a click sends nothing.
  run("window.__HALCYRA_TEST__.tabs.closeAll(); return 1;");
  shown = snippets_panel();
  EXPECT_EQ(shown["status"], "Open an SSH session to send commands.") << shown.dump();
  EXPECT_EQ(shown["disconnected"], true);

  // Delete asks first: no keeps it, yes removes it.
  const json none = json::object();
  run("document.querySelectorAll('.snip-row .snip-actions button')[1].click(); return 1;");
  auto asked = desktop->command("GET", "/alert/text");
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(*asked, "Delete the command \"Both lines\"?");
  ASSERT_TRUE(desktop->command("POST", "/alert/dismiss", &none).has_value());
  EXPECT_EQ(snippets_panel()["rows"], json({"Both lines"}));
  run("document.querySelectorAll('.snip-row .snip-actions button')[1].click(); return 1;");
  ASSERT_TRUE(desktop->command("POST", "/alert/accept", &none).has_value());
  json gone = run(
      "for (let i = 0; i < 800 && document.querySelectorAll('.snip-row').length > 0; i++) await sleep(25);\n"
      "return [document.querySelectorAll('.snip-row').length, (await ipc.invoke('snippet_list', {})).length];");
  EXPECT_EQ(gone, json({0, 0}));
  remove_files_with(mark);
}

TEST_F(TerminalTools, ASnippetWhoseSaveFailedIsSavedOnceOnRetry) {
  // A folder in the store file's place: the write fails (as root, file modes would not stop it).
  const fs::path blocker = desktop->app_dir() / "snippets.json";
  ASSERT_FALSE(fs::exists(blocker));  // no snippet saved yet
  fs::create_directories(blocker / "keep");
  show_snippets();
  click_on("#snip-add");
  fill("#snippet-form [name=name]", "Disk usage");
  fill("#snippet-form [name=command]", "df -h");
  click_on("#snippet-form button[value=save]");
  json failed = wait_dialog(false);
  EXPECT_EQ(failed["open"], true);
  EXPECT_NE(failed["error"], "") << failed.dump();
  // The panel shows what the store holds after the failure.
  json listed = run(
      "return [(await ipc.invoke('snippet_list', {})).length, document.querySelectorAll('.snip-row').length];");
  const int held = listed[0].get<int>();
  EXPECT_EQ(listed[1].get<int>(), held) << listed.dump();
  fs::remove_all(blocker);
  run("document.getElementById('snippet-error').textContent = ''; return 1;");
  click_on("#snippet-form button[value=save]");
  EXPECT_EQ(wait_dialog(false), json({{"open", false}, {"error", ""}}));
  EXPECT_EQ(snippets_panel()["rows"], json({"Disk usage"}));
  json stored = json::parse(hal::ssh::test::read_file(desktop->app_dir() / "snippets.json"), nullptr, false);
  ASSERT_TRUE(stored.is_array()) << stored.dump();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(run("return (await ipc.invoke('snippet_list', {})).length;"), 1);
}

// The periphery in the light and the dark theme: a picture of each, and the contrast of their texts against what
// lies under them.
class PeripheryTheme : public TerminalTools, public ::testing::WithParamInterface<std::string> {
 protected:
  void before_open() override {
    if (GetParam() != "dark") return;
    const auto dir = desktop->config_home() / "gtk-3.0";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  }

  // The contrast ratio of each element's text colour against its background (the backgrounds of the element
  // and its ancestors laid over each other), for the elements the selectors find.
  json contrasts(const json& selectors) {
    return run("const selectors = " + selectors.dump() + R"(;
      const rgba = (text) => {
        const m = /rgba?\(([^)]+)\)/.exec(text);
        if (!m) return null;
        const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
        return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1};
      };
      const over = (top, base) => ({r: top.r * top.a + base.r * (1 - top.a), g: top.g * top.a + base.g * (1 - top.a),
                                    b: top.b * top.a + base.b * (1 - top.a), a: 1});
      const luminance = (c) => {
        const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
      };
      const out = {};
      for (const selector of selectors) {
        const element = document.querySelector(selector);
        if (!element) { out[selector] = 'missing'; continue; }
        const layers = [];
        for (let e = element; e; e = e.parentElement) {
          const bg = rgba(getComputedStyle(e).backgroundColor);
          if (bg && bg.a > 0) layers.push(bg);
          if (bg && bg.a === 1) break;
        }
        let base = {r: 255, g: 255, b: 255, a: 1};
        for (const layer of layers.reverse()) base = over(layer, base);
        const fg = rgba(getComputedStyle(element).color);
        if (!fg) { out[selector] = getComputedStyle(element).color; continue; }
        const a = luminance(over(fg, base)), b = luminance(base);
        out[selector] = Math.round(100 * (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) / 100;
      }
      return out;)");
  }
};

TEST_P(PeripheryTheme, EveryTextCanBeRead) {
  const std::string mode = GetParam();
  EXPECT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), mode == "dark");
  const int tab = open_tab(save_connection(kIdA, sshd.port()));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);
  type(std::string("echo one") + kEnter);
  type(
      std::string("printf 'ERROR connection refused from 10.0.0.1:22 load 91%% ok WARNING https://example.test/x\\n'") +
      kEnter);
  wait_for(tab, "\nERROR connection");
  show_snippets();
  click_on("#snip-add");
  fill("#snippet-form [name=name]", "Disk usage");
  fill("#snippet-form [name=command]", "df -h");
  screenshot("snippet-dialog-" + mode);
  click_on("#snippet-form button[value=save]");
  EXPECT_EQ(wait_dialog(false), json({{"open", false}, {"error", ""}}));
  click_on("#btn-multiexec");
  type(std::string(kCtrl) + "f" + kRelease);
  set_find("one");
  const std::string count = find_count_any({"1 of 2", "2 of 2"});
  EXPECT_TRUE(count.ends_with("of 2")) << count;
  run("document.querySelector('.snip-row').focus(); return 1;");  // shows the row's actions
  screenshot("periphery-" + mode);
  // The find bar leaves the banner's button in reach.
  EXPECT_EQ(run("const f = document.querySelector('.view:not([hidden]) .term-search').getBoundingClientRect();\n"
                "const b = document.querySelector('.view:not([hidden]) .multiexec-banner').getBoundingClientRect();\n"
                "return f.top >= b.bottom;"),
            true);
  json readable = contrasts({".view:not([hidden]) .term-search-input", ".view:not([hidden]) .term-search-count",
                             ".view:not([hidden]) .multiexec-text", ".view:not([hidden]) .multiexec-banner button",
                             ".snip-row .file-name", ".snip-tag", "#snip-status", "#snip-filter"});
  for (auto it = readable.begin(); it != readable.end(); ++it) {
    ASSERT_TRUE(it->is_number()) << it.key() << ": " << it->dump();
    EXPECT_GE(it->get<double>(), 4.5) << it.key() << " in " << mode;
  }
  // The coloured marks: the MultiExec button and the tab's marker, and the count of a search that finds nothing.
  set_find("nothing like it");
  EXPECT_EQ(find_count("No results"), "No results");
  screenshot("find-none-" + mode);
  json marks = contrasts({".view:not([hidden]) .term-search-count", "#btn-multiexec", ".tab.multiexec .tab-multiexec"});
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    ASSERT_TRUE(it->is_number()) << it.key() << ": " << it->dump();
    EXPECT_GE(it->get<double>(), 3.0) << it.key() << " in " << mode;
  }
  std::printf("[ contrast ] %s: %s %s\n", mode.c_str(), readable.dump().c_str(), marks.dump().c_str());
}

std::string theme_name(const ::testing::TestParamInfo<std::string>& theme) { return theme.param; }

INSTANTIATE_TEST_SUITE_P(Themes, PeripheryTheme, ::testing::Values("light", "dark"), theme_name);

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
  EXPECT_TRUE(
      spanish.get<std::string>().starts_with("No se pudieron buscar actualizaciones: HTTP status client error (404"))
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
                      {{{"type", "keyDown"}, {"value", kCtrl}},
                       {{"type", "pause"}, {"duration", 0}},
                       {{"type", "pause"}, {"duration", 0}},
                       {{"type", "keyUp"}, {"value", kCtrl}}}}},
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
