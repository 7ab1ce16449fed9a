// End to end: the import of MobaXterm and PuTTY sessions in the application itself, under Xvfb and
// WebKitWebDriver on a fresh data folder, with HOME set to a folder holding PuTTY's sessions. The window's file
// chooser and message boxes are answered through the answer queue of --automation.

#include "fixture.hpp"
#include "support.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using hal::testing::kElement;

// Every script sent through page() starts with these helpers. rows() drops the first cell, which
// leaves the texts beside the checkbox. tree() turns the indent back into a depth: (22 - 4) / 18
// gives "1 Servers" for a padding of 22 px. messages(n) counts the message boxes answered so far,
// not new ones, and gives up after 200 polls of 50 ms, about 10 s. startImport() queues the file
// chooser's answer before it clicks, so the answer is there when the chooser asks; without a path
// it queues nothing, as for PuTTY.
const std::string kImportHelpers = std::string(hal::testing::kPageHelpers) + R"JS(
  const text = (id) => document.getElementById(id).textContent;
  const menu = () => [...document.querySelectorAll('.context-menu .menu-item')].map((b) => b.textContent);
  const menuItem = (label) => [...document.querySelectorAll('.context-menu .menu-item')]
      .find((b) => b.textContent.startsWith(label));
  const rows = () => [...document.querySelectorAll('#import-rows tr')].map((r) => ({
      dup: r.classList.contains('dup'), checked: r.querySelector('input').checked,
      cells: [...r.querySelectorAll('td')].slice(1).map((c) => c.textContent) }));
  const tree = () => [...document.querySelectorAll('#tree .node')].map((r) =>
      `${(parseInt(r.style.paddingLeft) - 4) / 18} ${r.querySelector('.label').textContent}`);
  const messages = async (n) => {
    for (let i = 0; i < 200; i++) {
      const boxes = (await answered()).filter((d) => d.kind === 'message');
      if (boxes.length >= n) return boxes.map((b) => b.args.message);
      await sleep(50);
    }
    throw new Error('timed out waiting for ' + n + ' message boxes');
  };
  const startImport = async (label, path) => {
    if (path !== undefined) await answer('open', path);
    $('#btn-import').click();
    await until('the import menu', () => menuItem(label));
    menuItem(label).click();
  };
)JS";

// Runs the application with HOME pointing into the test's own folder, so that PuTTY's sessions are
// the ones the test wrote. The order is: SetUp() changes the environment, the test writes its
// session files, start() opens the window, TearDown() closes it and puts the environment back.
class ImportApp : public hal::testing::WindowTest {
 protected:
  ImportApp() : WindowTest(HALCYRA_APP) {}

  // The environment changes before the base class sets up, because a process inherits its
  // variables when it starts; a later setenv() would not reach one already running.
  void SetUp() override {
    for (const char* name : {"HOME", "PUTTYDIR"}) {
      const char* v = std::getenv(name);
      // nullopt keeps an unset variable apart from one set to an empty string, so that TearDown()
      // can restore either state exactly.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    home_ = files_.path() / "home";
    fs::create_directories(home_ / ".putty" / "sessions");
    setenv("HOME", home_.c_str(), 1);
    // A PUTTYDIR left over from the developer's shell could point PuTTY's lookup away from the
    // folder made above.
    unsetenv("PUTTYDIR");
    WindowTest::SetUp();
  }
  // The window goes first. desktop belongs to a base class, so without the reset it would be
  // destroyed after files_, the folder that holds its HOME.
  void TearDown() override {
    desktop.reset();
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

  // The expected texts are English, so the language is stored in the page's localStorage and the
  // page loaded again to start with it. The first open() is needed because localStorage belongs to
  // a loaded page.
  void start() {
    open();
    run("localStorage.setItem('zolt.lang', 'en'); return true;");
    reload();
  }
  // Also used after a connection is saved through ipc directly, so that the page's tree takes it
  // in. The page counts as ready once the splash is gone and the status line has a text.
  void reload() {
    ASSERT_TRUE(desktop->refresh().has_value());
    page("await until('the page', () => !$('#splash') && $('#status-text').textContent); return true;");
  }
  // The body runs as a function body, with return and await, so the helpers' constants end with it
  // and have to be sent again with each call.
  json page(const std::string& body) { return run(kImportHelpers + body); }

  // A real click (WebDriver's own) on the first element the selector finds.
  void click(const std::string& css) {
    const json body = {{"using", "css selector"}, {"value", css}};
    auto found = desktop->command("POST", "/element", &body);
    ASSERT_TRUE(found.has_value() && found->contains(kElement)) << css;
    // WebDriver's click takes a JSON object as its body even without parameters; a
    // default-constructed json would be sent as null.
    const json none = json::object();
    auto done = desktop->command("POST", "/element/" + (*found)[kElement].get<std::string>() + "/click", &none);
    EXPECT_TRUE(done.has_value()) << css << ": " << done.error();
  }

  fs::path fixture(const std::string& name) { return fs::path(HALCYRA_TEST_DATA) / "import" / name; }

  hal::testing::TempDir files_;
  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ImportApp, PreviewAndImportFromBothSources) {
  // PuTTY's file names are percent-encoded: "gw%20host" has to come out as "gw host" in the
  // preview below.
  hal::testing::write_bytes(home_ / ".putty" / "sessions" / "gw%20host",
                            hal::testing::read_bytes(fixture("putty-session")));
  // This one has no host and is expected neither among the rows nor among the skipped lines,
  // unlike "switch", which is reported as skipped for its protocol.
  hal::testing::write_bytes(home_ / ".putty" / "sessions" / "Default%20Settings", "HostName=\nProtocol=ssh\n");
  hal::testing::write_bytes(home_ / ".putty" / "sessions" / "switch", "HostName=10.1.1.1\nProtocol=telnet\n");
  start();
  // A saved connection that the file's first session duplicates.
  page(R"JS(return await ipc.invoke('tree_save_connection', {connection: {id: '00000000-0000-4000-8000-00000000000a',
      name: 'old web', protocol: 'ssh', host: 'WEB.example.org', port: 22, username: 'deploy'}, forgetSecret: false});)JS");
  reload();

  // The toolbar's button shows both entries 4 px under itself, at its left edge.
  click("#btn-import");
  // The menu stays open after this call; the next script picks its entry from it, which is why it
  // does not go through startImport().
  json shown = page(R"JS(
    await until('the import menu', () => menu().length);
    const b = $('#btn-import').getBoundingClientRect(), m = $('.context-menu').getBoundingClientRect();
    return { items: menu(), left: m.left - b.left, top: m.top - b.bottom };)JS");
  EXPECT_EQ(shown["items"], json::parse(R"J(["From MobaXterm (.mxtsessions or MobaXterm.ini)…",
                                               "From PuTTY (sessions saved in ~/.putty)…"])J"));
  EXPECT_EQ(shown["left"], 0);
  EXPECT_EQ(shown["top"], 4);

  const std::string file = fixture("sessions-utf16le.mxtsessions").string();
  // dump() turns the path into a quoted and escaped JavaScript string. The answer is queued before
  // the menu entry is clicked.
  json dialog = page("await answer('open', " + json(file).dump() + R"JS();
    menuItem('From MobaXterm').click();
    await until('the import dialog', () => isOpen('import-dialog'));
    const all = $('#import-select-all');
    return { title: text('import-title-text'), hint: text('import-hint'), found: text('import-found'),
             selected: text('import-selected'), rows: rows(), skipped: !$('#import-skipped').hidden,
             summary: text('import-skipped-summary'),
             lines: [...document.querySelectorAll('#import-skipped-list li')].map((l) => l.textContent),
             mixed: all.indeterminate, all: all.checked, button: $('#import-submit').textContent,
             asked: (await answered()).at(-1) };)JS");
  EXPECT_EQ(dialog["title"], "Import from MobaXterm");
  EXPECT_NE(dialog["hint"].get<std::string>().find("“Imported from MobaXterm”"), std::string::npos) << dialog;
  // The file holds six sessions: four can be imported and two are skipped. One of the four is a
  // duplicate and starts unchecked, hence 3 selected and "Import (3)".
  EXPECT_EQ(dialog["found"], "4 sessions found");
  EXPECT_EQ(dialog["selected"], "3 selected");
  // "web" is a duplicate although the saved host is written WEB.example.org, so the comparison
  // ignores case, and the names "web" and "old web" play no part. The last cell's notes run
  // together because textContent puts nothing between neighbouring elements.
  EXPECT_EQ(dialog["rows"], json::parse(R"J([
    {"dup":true,"checked":false,"cells":["(root)","web","SSH","web.example.org:22","deploy","password not importedalready exists as “old web”"]},
    {"dup":false,"checked":true,"cells":["Servers / Linux","db été","SSH","db1.example.org:2222","","password not imported.ppk key"]},
    {"dup":false,"checked":true,"cells":["Servers / Linux","build|ci","SSH","ci.example.org:22","jenkins","password not imported"]},
    {"dup":false,"checked":true,"cells":["Windows","desk","RDP","10.0.0.5:3389","administrator","password not imported"]}])J"))
      << dialog["rows"];
  EXPECT_EQ(dialog["skipped"], true);
  EXPECT_EQ(dialog["summary"], "2 sessions skipped");
  EXPECT_EQ(dialog["lines"],
            json::parse(R"J(["Windows / router — Telnet not supported", "Windows / nohost — no host"])J"));
  // With three of four rows checked, select-all is in its mixed state and does not count as
  // checked.
  EXPECT_EQ(dialog["mixed"], true);
  EXPECT_EQ(dialog["all"], false);
  EXPECT_EQ(dialog["button"], "Import (3)");
  EXPECT_EQ(dialog["asked"]["kind"], "open");

  // Importing shows the new root expanded with its folders and connections; a second import expands its own.
  json imported = page(R"JS(
    $('#import-submit').click();
    await until('the closed dialog', () => !isOpen('import-dialog'));
    await until('the new root', () => tree().includes('0 Imported from MobaXterm'));
    return tree();)JS");
  // Only the new root is expanded: "Linux" lies inside the closed "Servers" and has no row. The
  // stored tree is read next to show that it and the connections exist all the same.
  EXPECT_EQ(imported, json::parse(R"J(["0 Imported from MobaXterm", "1 Servers", "1 Windows", "0 old web"])J"))
      << imported;
  json stored = page(R"JS(const s = await ipc.invoke('tree_list', {});
    return { folders: s.folders.map((f) => f.name), connections: s.connections.map((c) => c.name) };)JS");
  EXPECT_EQ(stored["folders"], json::parse(R"J(["Imported from MobaXterm", "Servers", "Linux", "Windows"])J"))
      << stored;
  // "web" is missing because its row was left unchecked.
  EXPECT_EQ(stored["connections"], json::parse(R"J(["old web", "db été", "build|ci", "desk"])J")) << stored;
  json second = page("await startImport('From MobaXterm', " + json(file).dump() + R"JS();
    await until('the import dialog', () => isOpen('import-dialog'));
    // Everything is a duplicate now: nothing is selected until select-all.
    const none = $('#import-submit').disabled;
    $('#import-select-all').click();
    $('#import-submit').click();
    await until('the closed dialog', () => !isOpen('import-dialog'));
    await until('two roots', () => tree().filter((r) => r === '0 Imported from MobaXterm').length === 2);
    return { none, tree: tree() };)JS");
  // The first root keeps its expanded state; the second, which holds the duplicate "web" this time, too.
  EXPECT_EQ(second["none"], true);
  // Select-all also checks the duplicates, so this time all four sessions are imported, and "web",
  // which has no folder in the file, lands directly under the second root.
  EXPECT_EQ(second["tree"], json::parse(R"J(["0 Imported from MobaXterm", "1 Servers", "1 Windows",
      "0 Imported from MobaXterm", "1 Servers", "1 Windows", "1 web", "0 old web"])J"))
      << second;

  // PuTTY from the tree's empty area.
  json putty = page(R"JS(
    const t = $('#tree'), r = t.getBoundingClientRect();
    t.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 10, clientY: r.bottom - 5}));
    await until('the tree menu', () => menuItem('From PuTTY'));
    const items = menu();
    menuItem('From PuTTY').click();
    await until('the import dialog', () => isOpen('import-dialog') && text('import-title-text') === 'Import from PuTTY');
    const result = { items, rows: rows(), lines: [...document.querySelectorAll('#import-skipped-list li')].map((l) => l.textContent) };
    $('#import-dialog').close();
    return result;)JS");
  // The tree's menu puts its own two entries before the import entries that the toolbar shows
  // alone.
  EXPECT_EQ(putty["items"], json::parse(R"J(["New connection here", "New folder here",
      "From MobaXterm (.mxtsessions or MobaXterm.ini)…", "From PuTTY (sessions saved in ~/.putty)…"])J"))
      << putty["items"];
  EXPECT_EQ(putty["rows"], json::parse(R"J([{"dup":false,"checked":true,
      "cells":["(root)","gw host","SSH","gw.example.org:2222","admin","password not imported.ppk key"]}])J"))
      << putty["rows"];
  EXPECT_EQ(putty["lines"], json::parse(R"J(["switch — Telnet not supported"])J"));
}

// The steps build on each other: the dialog opened for the duplicates stays open for the failing
// write and is still open when the language changes.
TEST_F(ImportApp, MessagesFailuresAndLanguages) {
  // This file has the section but no session in it, so it passes the check that no-bookmarks.ini
  // fails and ends in the other message.
  const fs::path only_header = files_.path() / "empty.mxtsessions";
  hal::testing::write_bytes(only_header, "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n");
  // One session that equals the saved "old web" in protocol, host, port and user.
  const fs::path dups = files_.path() / "dups.mxtsessions";
  hal::testing::write_bytes(dups, "[Bookmarks]\r\nweb=#109#0%web.example.org%22%deploy%%\r\n");
  start();
  page(R"JS(return await ipc.invoke('tree_save_connection', {connection: {id: '00000000-0000-4000-8000-00000000000a',
      name: 'old web', protocol: 'ssh', host: 'web.example.org', port: 22, username: 'deploy'}, forgetSecret: false});)JS");
  reload();

  // A file without bookmarks and an empty preview end in message boxes.
  json messages = page(
      "await answer('message', true); await answer('message', true);"
      "await startImport('From MobaXterm', " +
      json(fixture("no-bookmarks.ini").string()).dump() +
      ");"
      "await messages(1);"
      "await startImport('From MobaXterm', " +
      json(only_header.string()).dump() + ");" + R"JS(
    return { texts: await messages(2), open: isOpen('import-dialog') };)JS");
  // Both answers were queued up front, one for each box. Waiting for the first box before the
  // second import keeps the texts in this order.
  EXPECT_EQ(messages["texts"],
            json::parse(R"J(["This file does not look like a MobaXterm export (no [Bookmarks] section found)",
                                                "No sessions found."])J"))
      << messages;
  EXPECT_EQ(messages["open"], false);

  // Duplicates only: nothing selected, the button disabled.
  json only_dups = page("await startImport('From MobaXterm', " + json(dups.string()).dump() + R"JS();
    await until('the import dialog', () => isOpen('import-dialog'));
    return { button: $('#import-submit').textContent, disabled: $('#import-submit').disabled,
             all: $('#import-select-all').checked, rows: rows().map((r) => r.checked) };)JS");
  // With nothing selected the button's label carries no count.
  EXPECT_EQ(only_dups, json::parse(R"J({"button":"Import","disabled":true,"all":false,"rows":[false]})J"));

  // An apply whose write fails shows its text and keeps the dialog open.
  // A folder in the store file's place: the write fails (as root, file modes would not stop it).
  const fs::path store = desktop->app_dir() / "connections.json";
  // The real store is moved out of the way and put back after the failure.
  const fs::path aside = desktop->app_dir() / "connections.aside";
  if (fs::exists(store)) fs::rename(store, aside);
  fs::create_directory(store);
  // A file inside keeps the folder from being removed as an empty one would be.
  hal::testing::write_bytes(store / "keep", "x");
  // Setting checked from a script fires no event, so the change event is sent by hand to let the
  // page count the row and enable the button.
  json failed = page(R"JS(
    const box = $('#import-rows input'); box.checked = true; box.dispatchEvent(new Event('change'));
    $('#import-submit').click();
    await until('the error', () => text('import-error'));
    return { error: text('import-error'), open: isOpen('import-dialog'), disabled: $('#import-submit').disabled };)JS");
  EXPECT_NE(failed["error"].get<std::string>().find("connections.json"), std::string::npos) << failed;
  EXPECT_EQ(failed["open"], true);
  // The button is usable again, so the same selection can be retried.
  EXPECT_EQ(failed["disabled"], false);
  // The folder has to go first, since a file cannot be renamed onto a directory.
  fs::remove_all(store);
  if (fs::exists(aside)) fs::rename(aside, store);

  // The language switch renders the open dialog again; the PuTTY texts in each language.
  json languages = page("const dups = " + json(dups.string()).dump() + R"JS(;
    const result = {};
    for (const label of ['Español', 'Português', '中文（简体）', 'English']) {
      $('#btn-lang').click();
      await until('the language menu', () => menuItem(label));
      menuItem(label).click();
      await sleep(50);
      const title = text('import-title-text');
      $('#import-dialog').close();
      await answer('open', dups);
      $('#btn-import').click();
      await until('the import menu', () => menu().length === 2);
      const items = menu();
      $('.context-menu .menu-item').click();
      await until('the import dialog', () => isOpen('import-dialog'));
      result[label] = { title, putty: items[1] };
    }
    return result;)JS");
  // Each title was read from a dialog already open when the language changed: the first from the
  // failed import, the later ones from the dialog that the previous round opened. The loop picks
  // MobaXterm's entry by position, as its label differs by language.
  EXPECT_EQ(languages["Español"]["title"], "Importar desde MobaXterm") << languages;
  EXPECT_EQ(languages["Español"]["putty"], "Desde PuTTY (sesiones guardadas en ~/.putty)…");
  EXPECT_EQ(languages["Português"]["putty"], "Do PuTTY (sessões salvas em ~/.putty)…");
  EXPECT_EQ(languages["中文（简体）"]["putty"], "从 PuTTY 导入（保存在 ~/.putty 中的会话）…");
  // English comes last on purpose: the next step looks for the English menu label.
  EXPECT_EQ(languages["English"]["title"], "Import from MobaXterm");
  page("$('#import-dialog').close(); return true;");

  // The sessions folder that cannot be read: the reworded text, in English and in Spanish.
  fs::remove_all(home_ / ".putty" / "sessions");
  // A plain file in the folder's place fails with "Not a directory" for root too, whom permission
  // bits would not stop.
  hal::testing::write_bytes(home_ / ".putty" / "sessions", "not a folder");
  json registry = page(R"JS(
    await answer('message', true); await answer('message', true);
    const before = (await answered()).filter((d) => d.kind === 'message').length;
    await startImport('From PuTTY');
    await messages(before + 1);
    $('#btn-lang').click();
    await until('the language menu', () => menuItem('Español'));
    menuItem('Español').click();
    await startImport('Desde PuTTY');
    return (await messages(before + 2)).slice(before);)JS");
  // The boxes from earlier steps are still in the record, so the script counts them first and cuts
  // them off: with 2 before, it waits for 3, then 4, and returns the last two. The system's part
  // of the text stays English in the Spanish message.
  EXPECT_EQ(registry, json::parse(R"J(["Couldn't read the PuTTY sessions from ~/.putty/sessions: Not a directory",
                                      "No se pudieron leer las sesiones de PuTTY de ~/.putty/sessions: Not a directory"])J"))
      << registry;
}

}  // namespace
