// End to end: what a new user sees of the window itself. The window's boxes (the page's confirm and alert, the
// native message boxes) are titled with the application's name and speak the page's language; dialogs stay
// inside a short window; the tunnel row's fields and the sidebar's tabs show their whole texts; a terminal
// refits when a bar appears under it; a double-click on a snippet sends it once.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tests/support/eventually.hpp"

namespace {

using hal::testing::kEnter;
using nlohmann::json;

using hal::testing::kElement;

const std::string kLookHelpers = std::string(hal::testing::kPageHelpers) + R"JS(
  const language = async (label) => {
    $('#btn-lang').click();
    await until('the language menu', () => document.querySelector('.context-menu'));
    [...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.textContent.includes(label)).click();
    // Commands are taken in order: once this one is answered, the window knows the new language.
    await ipc.invoke('plugin:app|version', {});
  };
  const inside = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
)JS";

class Look : public hal::testing::WindowTest {
 protected:
  Look() : WindowTest(HALCYRA_APP) {}

  // Loads the application anew in `code` and waits until the splash has gone.
  void load_in(const std::string& code) {
    run("localStorage.setItem('zolt.lang', " + json(code).dump() + "); return true;");
    ASSERT_TRUE(desktop->refresh().has_value());
    ASSERT_EQ(page("await until('the page', () => !$('#splash')); return true;"), true);
  }

  json page(const std::string& body) { return run(kLookHelpers + body); }

  // The viewport's size, after asking the driver for a window of that size.
  json resize(int width, int height) {
    const json rect = {{"width", width}, {"height", height}};
    auto done = desktop->command("POST", "/window/rect", &rect);
    EXPECT_TRUE(done.has_value()) << done.error();
    return page("await until('the new size', () => Math.abs(outerHeight - " + std::to_string(height) +
                ") < 40); await sleep(0); return [innerWidth, innerHeight];");
  }
};

TEST_F(Look, TheWindowsBoxesAreTitledWithTheAppAndSpeakThePagesLanguage) {
  open();
  load_in("en");
  // The page's confirm and alert, answered from the test queue after the box was built; then the native boxes
  // the page asks for, with and without a title of their own.
  const std::string ask = R"JS(
    await answer('message', false);
    const confirmed = confirm('Delete the folder “Prod” and everything inside it?');
    await answer('message', true);
    alert('Saved');
    await answer('message', true);
    const ok = await ipc.invoke('plugin:dialog|message', {message: 'Delete /tmp/a?', kind: 'warning', buttons: 'okCancel'});
    await answer('message', false);
    const yes = await ipc.invoke('plugin:dialog|message', {message: 'Replace?', title: 'Vault', buttons: 'yesNo'});
    const all = await answered();
    return {confirmed, ok, yes, shown: all.slice(-4).map((d) => [d.args.script ?? 'native', d.shown.title, d.shown.buttons])};
  )JS";
  json en = page(ask);
  EXPECT_EQ(en["confirmed"], false);
  EXPECT_EQ(en["ok"], true);
  EXPECT_EQ(en["yes"], false);
  EXPECT_EQ(en["shown"], json::parse(R"([
    ["confirm", "Halcyra", ["Cancel", "OK"]],
    ["alert", "Halcyra", ["OK"]],
    ["native", "Halcyra", ["Cancel", "OK"]],
    ["native", "Vault", ["No", "Yes"]]])"));
  // The message the page gave reaches the box's record unchanged.
  EXPECT_EQ(page("return (await answered())[0].args.message;"), "Delete the folder “Prod” and everything inside it?");

  // Switched from the language menu, without a reload.
  page("await language('中文'); return true;");
  json zh = page(ask);
  EXPECT_EQ(zh["shown"], json::parse(R"([
    ["confirm", "Halcyra", ["取消", "确定"]],
    ["alert", "Halcyra", ["确定"]],
    ["native", "Halcyra", ["取消", "确定"]],
    ["native", "Vault", ["否", "是"]]])"));

  // A page started in Spanish tells the window at once.
  load_in("es");
  EXPECT_EQ(
      page("await answer('message', true); confirm('¿Eliminar?'); return (await answered()).at(-1).shown.buttons;"),
      json::array({"Cancelar", "Aceptar"}));
  // Only the four languages of the page are taken.
  EXPECT_EQ(
      page(
          "try { await ipc.invoke('plugin:window|set_language', {lang: 'fr'}); return 'taken'; } catch (e) { return e; }"),
      "invalid args `lang` for command `plugin:window|set_language`: unknown variant `fr`, expected one of `en`, `es`, `pt`, `zh`");
}

TEST_F(Look, DialogsStayInsideTheWindowAndScrollTheirBodies) {
  open();
  load_in("en");
  // The default window: the copilot settings dialog shows its title and its Save button.
  json fit = page(R"JS(
    $('#btn-copilot').click();
    await until('the panel', () => !$('#copilot').hidden && !$('#cp-settings').disabled);
    $('#cp-settings').click();
    await until('the settings dialog', () => isOpen('copilot-dialog'));
    await sleep(0);
    const form = $('#copilot-form');
    const save = form.querySelector('button[value="save"]').getBoundingClientRect();
    const title = form.querySelector('h2').getBoundingClientRect();
    const result = {height: innerHeight, save: inside(save), title: inside(title),
                    scrolls: form.scrollHeight > form.clientHeight};
    // Scrolled to its end, the title still shows.
    form.scrollTop = form.scrollHeight;
    await new Promise((r) => requestAnimationFrame(r));
    result.titleAfterScroll = inside(form.querySelector('h2').getBoundingClientRect()) &&
                              form.querySelector('h2').getBoundingClientRect().top >= $('#copilot-dialog').getBoundingClientRect().top;
    $('#copilot-dialog').close();
    return result;
  )JS");
  EXPECT_GE(fit["height"].get<int>(), 700) << "the default window is 1280 x 800";
  EXPECT_EQ(fit["save"], true);
  EXPECT_EQ(fit["title"], true);
  EXPECT_EQ(fit["scrolls"], true);
  EXPECT_EQ(fit["titleAfterScroll"], true);

  // A short window: every dialog of the page keeps its box and its last button inside it.
  json size = resize(900, 520);
  ASSERT_TRUE(size.is_array()) << size.dump();
  json outside = page(R"JS(
    // The connection editor at its tallest: the advanced part open with a few tunnels.
    $('#conn-advanced').open = true;
    for (let i = 0; i < 3; i++) $('#conn-tunnel-add').click();
    const out = [];
    for (const dialog of document.querySelectorAll('dialog')) {
      dialog.showModal();
      await new Promise((r) => requestAnimationFrame(r));
      const buttons = [...dialog.querySelectorAll('.menu button, .vm-foot button')].filter((b) => b.offsetParent);
      const last = buttons.at(-1);
      if (!inside(dialog.getBoundingClientRect()) || (last && !inside(last.getBoundingClientRect()))) out.push(dialog.id);
      dialog.close();
    }
    return out;
  )JS");
  EXPECT_EQ(outside, json::array());
}

// From 1024 px wide, in every language and with either set of vault buttons, every toolbar button lies inside
// the window and the language menu opens from it.
TEST_F(Look, TheToolbarFitsFrom1024PxInEveryLanguage) {
  open();
  json size = resize(1024, 700);
  ASSERT_TRUE(size.is_array()) << size.dump();
  ASSERT_EQ(size[0], 1024) << size.dump();
  const std::string check = R"JS(
    // The fit follows the page's changes within a frame or two.
    for (let i = 0; i < 40; i++) await new Promise((r) => requestAnimationFrame(r));
    const bar = document.querySelector('.toolbar');
    const shown = [...bar.querySelectorAll('button.tool')].filter((b) => b.offsetParent !== null);
    const out = shown.filter((b) => !inside(b.getBoundingClientRect())).map((b) => b.id);
    $('#btn-lang').click();
    await until('the language menu', () => document.querySelector('.context-menu'));
    const items = document.querySelectorAll('.context-menu .menu-item').length;
    document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));
    return {out, items, scrolls: bar.scrollWidth > bar.clientWidth + 1, buttons: shown.length};
  )JS";
  for (const std::string vault : {"missing", "unlocked"}) {
    if (vault == "unlocked") {
      run("await ipc.invoke('vault_create', {password: 'vault password 1', remember: false}); return true;");
    }
    for (const char* code : {"en", "es", "pt", "zh"}) {
      load_in(code);
      const json got = page(check);
      EXPECT_EQ(got["out"], json::array()) << code << " " << vault << " " << got.dump();
      EXPECT_EQ(got["scrolls"], false) << code << " " << vault << " " << got.dump();
      EXPECT_EQ(got["items"], 4) << code << " " << vault;
      EXPECT_GE(got["buttons"].get<int>(), 13) << got.dump();
    }
  }
}

// The page's web process dies: the window says so, loads the page again and ends the sessions it showed, and the
// page works as before.
TEST_F(Look, AKilledWebProcessComesBackSaysSoAndEndsItsSessions) {
  open();
  load_in("en");
  const pid_t app = desktop->app_pid();
  ASSERT_GT(app, 0);
  const auto shells_before = hal::testing::children_named(app, "bash");
  const json opened = page(R"JS(
    const shells = await ipc.invoke('local_shells', {});
    const bash = shells.find((s) => s.name.toLowerCase().includes('bash')) ?? shells[0];
    window.__HALCYRA_TEST__.tabs.openLocal(bash);
    await until('the shell', () => window.__HALCYRA_TEST__.tabs.tabs[0]?.session.live?.());
    await answer('message', true);
    return bash.name;)JS");
  ASSERT_TRUE(opened.is_string()) << opened.dump();
  std::vector<pid_t> shells;
  ASSERT_TRUE(hal::testing::eventually([&] {
    shells = hal::testing::children_named(app, "bash");
    return shells.size() > shells_before.size();
  }));
  const auto web = hal::testing::children_named(app, "WebKitWebProcess");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(::kill(web.front(), SIGKILL), 0);

  // The shell's session ended with the page, not at its next output.
  EXPECT_TRUE(hal::testing::eventually([&] {
    return hal::testing::children_named(app, "bash").size() == shells_before.size();
  })) << "the local shell still runs";
  // A new web process shows the page again; it works and says what happened.
  EXPECT_TRUE(hal::testing::eventually([&] {
    const auto now = hal::testing::children_named(app, "WebKitWebProcess");
    return now.size() == 1 && now.front() != web.front();
  }));
  // The driver dropped its session with the crashed page; a second one reaches the running program.
  auto reattached = desktop->reattach();
  ASSERT_TRUE(reattached.has_value()) << reattached.error();
  const json after = page(R"JS(
    await until('the page', () => window.__HALCYRA_TEST__ && !$('#splash'));
    let said = [];
    for (let i = 0; i < 400 && said.length === 0; i++) {
      said = (await answered()).filter((d) => d.kind === 'message').map((d) => d.args.message);
      if (said.length === 0) await sleep(50);
    }
    const snapshot = await ipc.invoke('tree_list', {});
    return {said, tabs: window.__HALCYRA_TEST__.tabs.tabs.length, search: location.search,
            status: $('#status-text').textContent, tree: Array.isArray(snapshot.connections)};)JS");
  ASSERT_TRUE(after.is_object()) << after.dump();
  ASSERT_EQ(after["said"].size(), 1u) << after.dump();
  EXPECT_TRUE(after["said"][0].get<std::string>().starts_with("The window's page stopped unexpectedly"))
      << after.dump();
  EXPECT_EQ(after["tabs"], 0);
  EXPECT_EQ(after["search"], "");
  EXPECT_EQ(after["tree"], true);
  EXPECT_TRUE(after["status"].get<std::string>().ends_with("0 open sessions")) << after.dump();
}

TEST_F(Look, ShortFieldsAndTabsShowTheirWholeTexts) {
  open();
  for (const std::string code : {"en", "es", "pt", "zh"}) {
    load_in(code);
    // Each tunnel field's placeholder against the room inside the field, for both kinds that have a destination.
    json cut = page(R"JS(
      $('#btn-new-conn').click();
      await until('the editor', () => isOpen('conn-dialog'));
      $('#conn-advanced').open = true;
      $('#conn-tunnel-add').click();
      const row = document.querySelector('#conn-tunnels .tunnel-row:last-child');
      const measure = document.createElement('canvas').getContext('2d');
      const cut = [];
      for (const kind of ['local', 'remote']) {
        const select = row.querySelector('select');
        select.value = kind;
        select.dispatchEvent(new Event('change', {bubbles: true}));
        for (const input of row.querySelectorAll('input')) {
          const style = getComputedStyle(input);
          measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          const needed = measure.measureText(input.placeholder).width;
          if (needed > room) cut.push(`${kind} ${input.name}: "${input.placeholder}" needs ${Math.ceil(needed)} of ${Math.floor(room)} px`);
        }
      }
      $('#conn-dialog').close();
      return cut;
    )JS");
    EXPECT_EQ(cut, json::array()) << code;

    // The sidebar's tabs that show only their icon say what they are in a tooltip; every one has it.
    json tabs = page(R"JS(
      return [...document.querySelectorAll('.side-tab')].map((t) => [t.title, t.querySelector('span').textContent,
        t.querySelector('span').offsetParent !== null]);
    )JS");
    ASSERT_EQ(tabs.size(), 3u) << code;
    bool some_icon_only = false;
    for (const auto& tab : tabs) {
      EXPECT_EQ(tab[0], tab[1]) << code;
      EXPECT_FALSE(tab[0].get<std::string>().empty()) << code;
      if (tab[2] == false) some_icon_only = true;
    }
    EXPECT_TRUE(some_icon_only) << code << ": at the default width the unchosen tabs show only their icon";

    // The vault manager's switch keeps its two halves apart (the first one's count and the second one's label);
    // the about dialog keeps a long update result inside its box.
    json apart = page(R"JS(
      $('#vm-count-secrets').textContent = '12';
      $('#vm-count-keys').textContent = '3';
      $('#vault-manager').showModal();
      const label = $('#vm-count-secrets').getBoundingClientRect();
      const count = $('#vm-count-keys').previousElementSibling.getBoundingClientRect();
      // Both halves on one line: their labels as tall as one line of the first.
      const lines = [...document.querySelectorAll('.vm-bar .segmented label > span:first-of-type')].map((e) => e.getBoundingClientRect().height);
      $('#vault-manager').close();
      $('#about-dialog').showModal();
      $('#about-update-status').textContent = 'x'.repeat(30) + ' https://updates.example.invalid/' + 'very-long-path-'.repeat(8);
      await new Promise((r) => requestAnimationFrame(r));
      const box = $('#about-dialog').getBoundingClientRect();
      const status = $('#about-update-status').getBoundingClientRect();
      const padding = parseFloat(getComputedStyle($('#about-dialog')).paddingLeft);
      $('#about-dialog').close();
      return {gap: count.left - label.right, oneLine: lines.every((h) => h === lines[0]), statusInside: status.left >= box.left + padding - 0.5 && status.right <= box.right - padding + 0.5};
    )JS");
    EXPECT_GE(apart["gap"].get<double>(), 12.0) << code;
    EXPECT_EQ(apart["oneLine"], true) << code;
    EXPECT_EQ(apart["statusInside"], true) << code;
  }
}

class LookTerminal : public hal::testing::TerminalWindow {
 protected:
  json page(const std::string& body) { return run(kLookHelpers + body); }
};

// Where the focus goes after the terminal's menu and the dialogs, with real clicks and keys: back to the
// terminal, so that the Enter that "Press Enter to reconnect" asks for reconnects; the about box opens on Close;
// Escape closes the vault manager.
TEST_F(LookTerminal, TheFocusComesBackToTheTerminalAfterMenusAndDialogs) {
  // The page loads again to show the vault that the fixture made behind its back.
  ASSERT_TRUE(desktop->refresh().has_value());
  ASSERT_EQ(page("await until('the page', () => !$('#splash') && !$('#vault-lock').hidden); return true;"), true);
  const int tab = open_tab(save_connection("00000000-0000-4000-8000-0000000000c7", sshd.port(), "focus"));
  ASSERT_GE(tab, 0);
  EXPECT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);
  const std::string in_terminal = "return !!document.activeElement?.closest('.view:not([hidden]) .xterm');";
  auto press = [&](const std::string& element, const std::string& keys) {
    const json body = {{"text", keys}};
    ASSERT_TRUE(desktop->command("POST", "/element/" + element + "/value", &body).has_value());
  };
  auto right_click = [&](const std::string& element) {
    const json body = {
        {"actions",
         json::array({{{"type", "pointer"},
                       {"id", "mouse"},
                       {"parameters", {{"pointerType", "mouse"}}},
                       {"actions",
                        json::array({{{"type", "pointerMove"}, {"origin", {{kElement, element}}}, {"x", 0}, {"y", 0}},
                                     {{"type", "pointerDown"}, {"button", 2}},
                                     {{"type", "pointerUp"}, {"button", 2}}})}}})}};
    ASSERT_TRUE(desktop->command("POST", "/actions", &body).has_value());
    (void)desktop->command("DELETE", "/actions");
  };
  auto click = [&](const std::string& selector) {
    auto element = desktop->find(selector);
    ASSERT_TRUE(element.has_value()) << selector << ": " << element.error();
    auto clicked = desktop->click(*element);
    ASSERT_TRUE(clicked.has_value()) << selector << ": " << clicked.error();
  };

  // Locking from the toolbar (its button goes with the new state) and unlocking again.
  page("await answer('message', true); return true;");
  click("#vault-lock");
  ASSERT_EQ(page("await until('locked', () => !$('#vault-unlock').hidden); return true;"), true);
  EXPECT_EQ(run(in_terminal), true)
      << "after locking "
      << run("const a = document.activeElement; return a ? a.tagName + '#' + a.id + '.' + a.className : null;");
  click("#vault-unlock");
  auto password = desktop->find("#vault-form input[name=password]");
  ASSERT_TRUE(password.has_value());
  press(*password, std::string("vault password 1") + hal::testing::kEnter);
  ASSERT_EQ(page("await until('unlocked', () => !$('#vault-open').hidden); await sleep(0); return true;"), true);
  EXPECT_EQ(run(in_terminal), true)
      << "after unlocking "
      << run("const a = document.activeElement; return a ? a.tagName + '#' + a.id + '.' + a.className + ' ' + document.getElementById('vault-dialog').open : null;");

  // The session ends; a menu action of the terminal leaves the focus there, and Enter reconnects.
  type(std::string("exit") + hal::testing::kEnter);
  EXPECT_NE(wait_for(tab, "Press Enter to reconnect").find("Press Enter to reconnect"), std::string::npos);
  auto screen = desktop->find(".view:not([hidden]) .xterm-screen");
  ASSERT_TRUE(screen.has_value());
  right_click(*screen);
  ASSERT_EQ(page("await until('the menu', () => $('.context-menu')); return true;"), true);
  click("//div[contains(@class,'context-menu')]//button[contains(., 'Select all')]");
  EXPECT_EQ(run(in_terminal), true) << "after the menu";
  auto textarea = desktop->find(".view:not([hidden]) .xterm-helper-textarea");
  ASSERT_TRUE(textarea.has_value());
  press(*textarea, hal::testing::kEnter);
  const std::string again = wait_for(tab, "Connecting to", 20, 2);
  EXPECT_NE(again.find("Connecting to"), again.rfind("Connecting to")) << again;

  // The about box opens on Close: Enter closes it without an update check.
  click("#btn-about");
  const json about = page(R"JS(
    await until('the about box', () => isOpen('about-dialog'));
    return {value: document.activeElement?.value, status: $('#about-update-status').textContent};)JS");
  EXPECT_EQ(about["value"], "close") << about.dump();
  auto close = desktop->find("#about-dialog button[value=close]");
  ASSERT_TRUE(close.has_value());
  press(*close, hal::testing::kEnter);
  const json closed = page(R"JS(
    await until('closed', () => !isOpen('about-dialog'));
    return {status: $('#about-update-status').textContent};)JS");
  EXPECT_EQ(closed["status"], "") << closed.dump();

  // Escape in the vault manager's search field closes it.
  click("#vault-open");
  ASSERT_EQ(page("await until('the manager', () => isOpen('vault-manager')); return true;"), true);
  auto filter = desktop->find("#vm-filter");
  ASSERT_TRUE(filter.has_value());
  press(*filter, "\xee\x80\x8c");  // WebDriver's Escape key
  EXPECT_EQ(page("await until('closed', () => !isOpen('vault-manager')); return true;"), true);
}

TEST_F(LookTerminal, TheTerminalEndsAboveTheTunnelBarThatAppearsUnderIt) {
  const std::uint16_t listen = hal::ssh::test::free_port("127.0.0.1");
  json connection = {
      {"id", "00000000-0000-4000-8000-0000000000c1"},
      {"folderId", nullptr},
      {"name", "tunnel"},
      {"protocol", "ssh"},
      {"host", "127.0.0.1"},
      {"port", sshd.port()},
      {"username", hal::ssh::test::kUser},
      {"tunnels", json::array({{{"kind", "dynamic"}, {"listenPort", listen}, {"destHost", ""}, {"destPort", 0}}})}};
  const int tab = open_tab(save_with_secret(connection, hal::ssh::test::kPassword));
  ASSERT_GE(tab, 0);
  EXPECT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  // No tab switch and no window resize: the bar's arrival alone refits the terminal.
  json fit = page(R"JS(
    const view = () => document.querySelector('.view:not([hidden])');
    await until('the tunnel bar', () => view().querySelector('.tunnel-bar:not([hidden]) .tunnel'));
    const measure = () => {
      const screen = view().querySelector('.xterm-screen').getBoundingClientRect();
      const bar = view().querySelector('.tunnel-bar').getBoundingClientRect();
      return {screen: screen.bottom, bar: bar.top};
    };
    try {
      await until('the refit', () => { const m = measure(); return m.screen <= m.bar + 0.5; }, 5000);
    } catch {
      // measured below
    }
    return measure();
  )JS");
  ASSERT_TRUE(fit.is_object()) << fit.dump();
  EXPECT_LE(fit["screen"].get<double>(), fit["bar"].get<double>() + 0.5) << fit.dump();
}

TEST_F(LookTerminal, ADoubleClickOnASnippetSendsItOnce) {
  page(R"JS(
    await ipc.invoke('snippet_save', {snippet: {id: '00000000-0000-4000-8000-0000000000d1', name: 'mark',
                                                command: 'echo mark-$((40+2))', enter: true}});
    return true;)JS");
  ASSERT_TRUE(desktop->refresh().has_value());
  page("await until('the page', () => !$('#splash') && window.__HALCYRA_TEST__); return true;");
  const int tab = open_tab(save_connection("00000000-0000-4000-8000-0000000000d2", sshd.port()));
  ASSERT_GE(tab, 0);
  EXPECT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);
  page(R"JS(
    $('.side-tab input[value="snippets"]').click();
    await until('the snippet', () => $('#snip-list .snip-row') && !$('#snip-list').classList.contains('disconnected'));
    return true;)JS");
  // A real double-click: two presses of the mouse on the row. The list may draw its rows anew between finding
  // the row and the pointer's move to it (a loaded machine); the move then fails before any press, and the row
  // is found again.
  const json press = {{"type", "pointerDown"}, {"button", 0}};
  const json release = {{"type", "pointerUp"}, {"button", 0}};
  std::expected<json, std::string> clicked = std::unexpected(std::string("not tried"));
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto row = desktop->find("#snip-list .snip-row .file-name");
    ASSERT_TRUE(row.has_value()) << row.error();
    const json body = {
        {"actions",
         json::array(
             {{{"type", "pointer"},
               {"id", "mouse"},
               {"parameters", {{"pointerType", "mouse"}}},
               {"actions", json::array({{{"type", "pointerMove"}, {"origin", {{kElement, *row}}}, {"x", 0}, {"y", 0}},
                                        press,
                                        release,
                                        press,
                                        release})}}})}};
    clicked = desktop->command("POST", "/actions", &body);
    if (clicked.has_value() || clicked.error().find("stale element reference") == std::string::npos) break;
  }
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  // Whatever the double-click sent reaches the shell before the next command does.
  type(std::string("echo done-$((1+1))") + kEnter);
  const std::string text = wait_for(tab, "\ndone-2\n");
  EXPECT_EQ(count(text, "\nmark-42\n"), 1u) << text;
}

}  // namespace
