// End to end: the Files tab in the real window against a private sshd on loopback. The page is driven through
// scripts (clicks, context menus, the prompt dialog), the native file dialogs through the automation answer queue,
// and what reached the server's disk is checked there.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/sshd.hpp"

namespace {

using nlohmann::json;
namespace sshtest = hal::ssh::test;
namespace fs = std::filesystem;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class Files : public hal::testing::WindowTest {
 protected:
  Files() : WindowTest(HALCYRA_APP) {}

  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    sshtest::sh("chown " + std::string(sshtest::kUser) + " " + q(tree.path()) + " && chmod 0755 " + q(tree.path()));
    open();
    if (HasFatalFailure()) return;
    json ready = run(R"(
      for (let i = 0; i < 800 && !window.__HALCYRA_TEST__; i++) await sleep(25);
      await ipc.invoke('vault_create', {password: 'vault password 1', remember: false});
      return !!window.__HALCYRA_TEST__;)");
    ASSERT_EQ(ready, true);
  }

  // Opens an SSH tab to the test sshd with the saved password; waits for its session. The tab's index.
  int open_tab(const std::string& id) {
    json connection = {{"id", id},
                       {"folderId", nullptr},
                       {"name", "files " + id.substr(34)},
                       {"protocol", "ssh"},
                       {"host", "127.0.0.1"},
                       {"port", sshd.port()},
                       {"username", sshtest::kUser}};
    json index = run(
        "const connection = " + connection.dump() +
        ";\nawait ipc.invoke('tree_save_connection', {connection, secret: " + json(sshtest::kPassword).dump() +
        ", forgetSecret: false});\nconst t = window.__HALCYRA_TEST__.tabs;\n"
        "t.open(connection, {secret: null, remember: false, onConnected() {}, onStateChange() {}});\n"
        "const tab = t.tabs[t.tabs.length - 1];\n"
        "for (let i = 0; i < 600 && !tab.session.target().sessionId; i++) await sleep(25);\n"
        "return t.tabs.length - 1;");
    return index.get<int>();
  }

  // Waits until the expression (page script) is true; its last value.
  json wait_until(const std::string& expression, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    json value;
    do {
      value = run("for (let i = 0; i < 100; i++) {\n  const v = (" + expression +
                  ");\n  if (v) return v;\n  await sleep(50);\n}\n"
                  "return (" +
                  expression + ");");
      if (value.is_boolean() ? value.get<bool>() : !value.is_null()) return value;
    } while (std::chrono::steady_clock::now() < deadline);
    return value;
  }

  std::string path_shown() { return run("return document.getElementById('files-path').value;").get<std::string>(); }
  bool row_shown(const std::string& name) {
    return wait_until("[...document.querySelectorAll('#files-list .file-name')].some((e) => e.textContent === " +
                      json(name).dump() + ")") == true;
  }
  bool row_gone(const std::string& name) {
    return wait_until("![...document.querySelectorAll('#files-list .file-name')].some((e) => e.textContent === " +
                      json(name).dump() + ")") == true;
  }
  // Opens the entry menu of a row and clicks the item with the icon.
  void menu(const std::string& name, const std::string& item) {
    json clicked = run(
        "const row = [...document.querySelectorAll('#files-list .file-row')].find((r) => "
        "r.querySelector('.file-name').textContent === " +
        json(name).dump() +
        ");\n"
        "row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40}));\n"
        "const use = document.querySelector('.context-menu .menu-item use[href=\"#i-" +
        item +
        "\"]');\n"
        "use.closest('button').click();\nreturn true;");
    ASSERT_EQ(clicked, true);
  }
  // Fills the open prompt dialog and submits it; the dialog's error text afterwards ("" once it closed).
  std::string prompt(const std::string& value) {
    // Answered once the dialog closed or shows an error (an earlier error is cleared first).
    return run("const form = document.getElementById('prompt-form');\nform.elements.namedItem('value').value = " +
               json(value).dump() +
               ";\nconst dialog = document.getElementById('prompt-dialog'), error = "
               "document.getElementById('prompt-error');\nerror.textContent = '';\n"
               "form.requestSubmit(document.getElementById('prompt-ok'));\n"
               "for (let i = 0; i < 400 && dialog.open && !error.textContent; i++) await sleep(50);\n"
               "return dialog.open ? error.textContent : '';")
        .get<std::string>();
  }
  void answer_dialog(const std::string& kind, const json& answer) {
    run("await ipc.invoke('plugin:automation|answer_dialog', {kind: " + json(kind).dump() +
        ", answer: " + answer.dump() + "}); return true;");
  }
  void send(int tab, const std::string& text) {
    run("window.__HALCYRA_TEST__.tabs.tabs[" + std::to_string(tab) + "].session.ssh().send(" + json(text).dump() +
        "); return true;");
  }
  std::string terminal(int tab) {
    json lines = run("return (window.__HALCYRA_TEST__.lines(" + std::to_string(tab) + ") || []).join('\\n');");
    return lines.is_string() ? lines.get<std::string>() : std::string();
  }
  void screenshot(const std::string& name) {
    auto shot = desktop->command("GET", "/screenshot");
    if (!shot || !shot->is_string()) return;
    gsize size = 0;
    guchar* png = g_base64_decode(shot->get<std::string>().c_str(), &size);
    std::ofstream("/tmp/halcyra-" + name + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
  }

  sshtest::Sshd sshd;
  sshtest::TempDir tree;
  sshtest::TempDir local;
};

constexpr const char* kId1 = "00000000-0000-4000-8000-0000000000f1";
constexpr const char* kFilesId2 = "00000000-0000-4000-8000-0000000000f2";

TEST_F(Files, TheFilesTabFollowsTheSessionAndChangesTheServersFiles) {
  const std::string home = "/home/" + std::string(sshtest::kUser);
  const int tab = open_tab(kId1);
  // The Files tab comes forward and lists the home folder.
  EXPECT_EQ(wait_until("!document.getElementById('files-panel').hidden"), true);
  EXPECT_EQ(wait_until("document.getElementById('files-path').value === " + json(home).dump()), true) << path_shown();

  // `cd` in the terminal: the panel follows.
  const std::string dir = tree.path().string();
  send(tab, "cd " + dir + "\r");
  EXPECT_EQ(wait_until("document.getElementById('files-path').value === " + json(dir).dump(), 30), true)
      << path_shown();

  // A new folder: the invalid name is refused in the dialog first.
  run("document.getElementById('files-mkdir').click(); return true;");
  EXPECT_EQ(prompt("a/b"), "Invalid name.");
  EXPECT_EQ(prompt("made"), "");
  EXPECT_TRUE(row_shown("made"));
  EXPECT_TRUE(fs::is_directory(tree.path() / "made"));

  // An upload with the progress bar, then the relisting.
  const fs::path source = local.path() / "payload.bin";
  sshtest::sh("head -c 3000000 /dev/urandom > " + q(source));
  answer_dialog("open", json::array({source.string()}));
  run("document.getElementById('files-upload').click(); return true;");
  EXPECT_EQ(wait_until("!document.getElementById('files-transfer').hidden"), true);
  EXPECT_EQ(wait_until("document.querySelector('#files-transfer .transfer-label').textContent === 'Uploading: done'"),
            true);
  EXPECT_TRUE(row_shown("payload.bin"));
  EXPECT_EQ(sshtest::read_file(tree.path() / "payload.bin"), sshtest::read_file(source));

  // Rename, then download into a test folder. The list had the focus (a click on a row gives it) and has it
  // again after the prompt.
  run("document.getElementById('files-list').focus(); return true;");
  menu("payload.bin", "rename");
  EXPECT_EQ(prompt("renamed.bin"), "");
  EXPECT_TRUE(row_shown("renamed.bin"));
  EXPECT_EQ(wait_until("document.activeElement?.id === 'files-list'"), true) << "after the rename";
  // A folder whose name is taken says so.
  run("document.getElementById('files-mkdir').click(); return true;");
  EXPECT_EQ(prompt("renamed.bin"), "Couldn't create the folder " + (tree.path() / "renamed.bin").string() +
                                       ": a file or folder of that name already exists");
  run("document.getElementById('prompt-dialog').close('cancel'); return true;");
  const fs::path into = local.path() / "down";
  fs::create_directory(into);
  answer_dialog("open", into.string());
  menu("renamed.bin", "download");
  EXPECT_EQ(wait_until("document.querySelector('#files-transfer .transfer-label').textContent === 'Downloading: done'"),
            true);
  EXPECT_EQ(sshtest::read_file(into / "renamed.bin"), sshtest::read_file(source));

  // Delete after the confirmation.
  answer_dialog("message", true);
  run("document.getElementById('files-list').focus(); return true;");
  menu("renamed.bin", "delete");
  EXPECT_TRUE(row_gone("renamed.bin"));
  EXPECT_FALSE(fs::exists(tree.path() / "renamed.bin"));
  EXPECT_EQ(wait_until("document.activeElement?.id === 'files-list'"), true) << "after the delete";

  // A folder that is not empty: the alert shows the back-end's text and the folder stays.
  sshtest::sh("mkdir " + q(tree.path() / "full") + " && touch " + q(tree.path() / "full" / "x") + " && chown -R " +
              sshtest::kUser + " " + q(tree.path() / "full") + " && bad=\"$(printf '" + tree.path().string() +
              "/bad\\003name')\" && mkdir \"$bad\" && chown " + sshtest::kUser + " \"$bad\"");
  run("document.getElementById('files-refresh').click(); return true;");
  EXPECT_TRUE(row_shown("full"));
  answer_dialog("message", true);
  answer_dialog("message", true);
  menu("full", "delete");
  json dialogs;
  for (int i = 0; i < 100; ++i) {
    dialogs = run("return await ipc.invoke('plugin:automation|answered_dialogs');");
    if (dialogs.dump().find("must be empty") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(
      dialogs.dump().find("Couldn't delete the folder " + (tree.path() / "full").string() + " (it must be empty)"),
      std::string::npos)
      << dialogs.dump();
  EXPECT_TRUE(fs::exists(tree.path() / "full" / "x"));

  // A folder whose name holds a control character types nothing; Open in terminal, then pwd (typed ahead of the
  // prompt, so its output may follow a prompt on the same line).
  const std::string before = terminal(tab);
  menu("bad\003name", "ssh");
  EXPECT_EQ(run("return document.getElementById('files-status').textContent;"), "Invalid name.");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(terminal(tab), before);
  menu("made", "ssh");
  send(tab, "pwd\r");
  const std::string made = (tree.path() / "made").string();
  EXPECT_EQ(wait_until("(window.__HALCYRA_TEST__.lines(" + std::to_string(tab) + ") || []).some((l) => l.endsWith(" +
                       json(made).dump() + ") && !l.includes('cd '))"),
            true)
      << terminal(tab);
  screenshot("files-panel");

  // A second SSH tab shows its own folder; back on the first, its folder again.
  const int second = open_tab(kFilesId2);
  EXPECT_EQ(wait_until("document.getElementById('files-path').value === " + json(home).dump()), true) << path_shown();
  run("window.__HALCYRA_TEST__.tabs.tabs[" + std::to_string(tab) + "].button.click(); return true;");
  EXPECT_EQ(wait_until("document.getElementById('files-path').value === " + json(made).dump()), true) << path_shown();

  // The session's end shows the hint.
  send(tab, "exit\r");
  EXPECT_EQ(wait_until("!document.getElementById('files-empty').hidden && "
                       "document.getElementById('files-panel').classList.contains('disconnected')"),
            true);
  (void)second;
}

}  // namespace
