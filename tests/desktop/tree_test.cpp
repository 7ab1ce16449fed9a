// End to end: the connection tree, the folder and connection editors and the secret dialog of the application
// itself, driven as a user drives them (WebDriver clicks and typing, real drag events on the real rows), with
// the results read from the page, from the back-end's commands and from connections.json.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.hpp"
#include "tests/support/eventually.hpp"

#include <glib.h>

namespace {

using nlohmann::json;

using hal::testing::kElement;

// Drives the application's window through WebDriver and compares three views of the same store:
// the rows in the page, the back-end's answers and connections.json. A test calls start() first,
// because the expected texts are English, then prepares records through the dialogs or by direct
// back-end commands. A direct command leaves the page as it was, so reload() must follow before
// the rows show the change; several tests skip it on purpose to act on an outdated page. Page work
// is asynchronous, so the helpers poll with a limit, and a test waits for a dialog to close before
// it reads the file.
class Tree : public hal::testing::WindowTest {
 protected:
  Tree() : WindowTest(HALCYRA_APP) {}

  // Opens the window in English and waits for the first snapshot.
  void start() {
    // The language lies in the page's local storage, so the window must be open before it can be
    // written. The reload then starts the page again with that setting in place.
    open();
    run("localStorage.setItem('zolt.lang', 'en'); return true;");
    reload();
  }

  // Reloads the page, which lists the tree again (what the back-end holds now).
  void reload() {
    ASSERT_TRUE(desktop->refresh().has_value());
    // Polls up to 200 times 50 ms, about 10 s, for the splash to go and the tree to have a child.
    // The result reports the splash alone; what the tree holds is left to the test's own
    // expectations.
    json ready = run(R"(
      for (let i = 0; i < 200 && (document.getElementById('splash') || !document.querySelector('#tree > *')); i++) await sleep(50);
      return !document.getElementById('splash');
    )");
    ASSERT_EQ(ready, true);
  }

  // Asks WebDriver for the first match of a selector and returns the reference that later commands
  // put in their paths. A failed lookup, or an answer without a reference, is recorded as a test
  // failure and gives an empty string, so the caller still goes on. The error() in the message is
  // evaluated only when the expectation fails, so it is not asked of a successful result.
  std::string element(const std::string& css) {
    const json body = {{"using", "css selector"}, {"value", css}};
    auto found = desktop->command("POST", "/element", &body);
    EXPECT_TRUE(found.has_value()) << css << ": " << found.error();
    if (!found || !found->contains(kElement)) {
      ADD_FAILURE() << css << ": " << (found ? found->dump() : found.error());
      return std::string();
    }
    return (*found)[kElement].get<std::string>();
  }

  // A WebDriver click acts like a user's: it fails on an element that is hidden or covered, which
  // a click() from script would not notice. The protocol wants a JSON object as the body of a
  // POST, so an empty one is sent.
  void click(const std::string& css) {
    const json body = json::object();
    auto done = desktop->command("POST", "/element/" + element(css) + "/click", &body);
    EXPECT_TRUE(done.has_value()) << css << ": " << done.error();
  }

  // Sends keystrokes to one element, looked up once so that clearing and typing reach the same
  // one. Clearing is valid only for editable elements, so key presses meant for the tree itself
  // pass clear = false.
  void type(const std::string& css, const std::string& text, bool clear = true) {
    const std::string id = element(css);
    const json none = json::object();
    if (clear) {
      EXPECT_TRUE(desktop->command("POST", "/element/" + id + "/clear", &none).has_value()) << css;
    }
    const json body = {{"text", text}};
    auto done = desktop->command("POST", "/element/" + id + "/value", &body);
    EXPECT_TRUE(done.has_value()) << css << ": " << done.error();
  }

  // Picks an option of a list the way the list tells the page: its value, then a change event.
  void choose(const std::string& css, const std::string& value) {
    // dump() turns both strings into quoted script literals, so quotes in a selector cannot end
    // the literal early. Setting the value from script fires no event, hence the explicit change
    // event. A list without the wanted option reads back an empty value, so the comparison below
    // also catches a missing option.
    json picked = run("const s = document.querySelector(" + json(css).dump() + "); s.value = " + json(value).dump() +
                      "; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;");
    EXPECT_EQ(picked, value) << css;
  }

  // The click goes to the label around the input, which passes it on to the input, so the page
  // sees the choice as it would from a user.
  void protocol(const std::string& value) { click("#conn-form label:has(input[name=protocol][value=" + value + "])"); }
  void auth(const std::string& value) { click("#conn-form label:has(input[name=sshAuth][value=" + value + "])"); }
  // Presses the real submit button, so the browser checks required fields and ranges before the
  // page's own handler runs. Submitting the form from script with submit() would skip those
  // checks.
  void save(const std::string& form) { click("#" + form + " button[type=submit][value=save]"); }

  // Waits until the dialog is closed (true) or gives up after 20 s (false).
  bool closes(const std::string& dialog) {
    // Polls 400 times 50 ms. Tests assert on this before they read file() or rows(), since the
    // click on the save button returns before the save is finished.
    return run("for (let i = 0; i < 400 && document.getElementById(" + json(dialog).dump() +
               ").open; i++) await sleep(50); return !document.getElementById(" + json(dialog).dump() + ").open;") ==
           true;
  }

  std::string text(const std::string& css) {
    json t = run("for (let i = 0; i < 200 && !document.querySelector(" + json(css).dump() +
                 ")?.textContent; i++) await sleep(50); return document.querySelector(" + json(css).dump() +
                 ")?.textContent ?? null;");
    return t.is_string() ? t.get<std::string>() : std::string("<none>");
  }

  // The back-end's own snapshot, with folders, connections and savedSecrets. It is fetched afresh
  // and does not depend on what the page has drawn.
  json tree() { return run("return await ipc.invoke('tree_list', {});"); }

  // Parses without exceptions: a file that does not exist yet, or does not parse, gives a
  // discarded value. Callers that may run before the first save check is_discarded() or
  // is_object() before they index it.
  json file() {
    std::ifstream in(desktop->app_dir() / "connections.json");
    return json::parse(in, nullptr, false);
  }

  // The labels of the rows as shown, each with its depth: "0 Prod", "1 web".
  json rows() {
    // The depth comes from the row's left padding, 4 px plus 18 px for each level: 4 gives 0, 22
    // gives 1, 40 gives 2. Rows inside a closed folder are absent from the result, so the list
    // also tells which folders are open. A change to the page's indentation has to be matched
    // here.
    return run(R"(
      return [...document.querySelectorAll('#tree .node')].map((r) =>
        `${(parseInt(r.style.paddingLeft) - 4) / 18} ${r.querySelector('.label').textContent}`);
    )");
  }

  // Runs any back-end command, not only saves; the tests also lock the vault and delete folders
  // with it. The arguments are pasted into the script as a JSON literal. The dialogs are bypassed
  // and the shown tree stays as it was until the page lists it again.
  json save_via_backend(const std::string& what, const json& args) {
    return run("return await ipc.invoke(" + json(what).dump() + ", " + args.dump() + ");");
  }

  // A screenshot to look at, when HALCYRA_SHOTS names a folder.
  void shot(const std::string& name) {
    // Without the variable this returns at once, so no test may rely on the delay below.
    const char* dir = std::getenv("HALCYRA_SHOTS");
    if (!dir) return;
    // The first animation frame callback runs before the next paint and the second after it, so
    // the latest changes to the page are drawn before the picture is taken.
    run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await sleep(300); return true;");
    auto png = desktop->command("GET", "/screenshot");
    ASSERT_TRUE(png.has_value()) << png.error();
    gsize size = 0;
    // WebDriver delivers the picture as base64 text. The decoded buffer belongs to the caller and
    // is released with g_free below; the temporary stream closes the file at the end of its
    // statement.
    guchar* data = g_base64_decode(png->get<std::string>().c_str(), &size);
    std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    g_free(data);
  }

  // Builds a complete SSH record, including the RDP and serial parts it does not use, because some
  // tests compare the stored record with this one as a whole. Null for the folder means the top
  // level, null for the jump host a direct connection.
  static json connection(const std::string& id, const std::string& name, const json& folder = nullptr,
                         const json& jump = nullptr) {
    // The double braces matter: a list of key and value pairs becomes a JSON object, while
    // {"kind", "password"} alone would become an array of two strings.
    return {{"id", id},
            {"folderId", folder},
            {"name", name},
            {"protocol", "ssh"},
            {"host", "127.0.0.1"},
            {"port", 22},
            {"username", "ops"},
            {"sshAuth", {{"kind", "password"}}},
            {"rdp", {{"width", 0}, {"height", 0}, {"domain", nullptr}}},
            {"jumpHostId", jump},
            {"tunnels", json::array()},
            {"serial",
             {{"baudRate", 9600}, {"dataBits", 8}, {"parity", "none"}, {"stopBits", 1}, {"flowControl", "none"}}}};
  }
  // Sends no secret and no wish to forget one, so it also works in tests that never create a
  // vault. Saving under an id that already exists replaces that record, which the jump host test
  // uses to redirect A.
  void add_connection(const json& c) {
    save_via_backend("tree_save_connection", {{"connection", c}, {"secret", nullptr}, {"forgetSecret", false}});
  }
  void add_folder(const std::string& id, const std::string& name, const json& parent = nullptr) {
    save_via_backend("tree_save_folder", {{"folder", {{"id", id}, {"parentId", parent}, {"name", name}}}});
  }
};

// Returns a copy of the first item with that name, or null if there is none. Lookup by name keeps
// the tests independent of the order in which the file lists its records.
json find_by_name(const json& list, const std::string& name) {
  for (const auto& item : list) {
    if (item["name"] == name) return item;
  }
  return nullptr;
}

// Fixed ids let a test address a row by its data-id and compare stored references directly. They
// have the shape of version 4 UUIDs: a 4 leads the third group and an 8 the fourth.
constexpr const char* kF1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kF2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kF3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kC1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kC2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kC3 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Makes one folder and five connections in turn, each through a fresh dialog, and compares the
// stored records only at the end. The folder is made and selected first because the editor takes
// the selected folder as its default; all five records are later expected in it.
TEST_F(Tree, AFolderAndEveryKindOfConnectionAreMadeThroughTheDialogs) {
  start();
  // A vault with one key, so that passwords are saved and a vault key can be chosen.
  save_via_backend("vault_create", {{"password", "vault pass 1"}, {"remember", false}});
  // The answer lists the vault's keys. The generated id is kept, since it is both the option's
  // value in the editor and the keyId expected in the file.
  json keyed = save_via_backend("vault_key_generate", {{"name", "laptop"}, {"comment", "ops@laptop"}});
  ASSERT_EQ(keyed["vaultKeys"].size(), 1u) << keyed.dump();
  const std::string key_id = keyed["vaultKeys"][0]["id"];
  reload();
  EXPECT_EQ(text(".tree-empty"), "No connections yet. Click “New connection” or right-click here.");

  click("#btn-new-folder");
  // The spaces around the name are typed on purpose: the row and the file must both show it
  // trimmed.
  type("#folder-form input[name=name]", "  Servers ");
  save("folder-form");
  ASSERT_TRUE(closes("folder-dialog"));
  EXPECT_EQ(rows(), json::array({"0 Servers"}));
  const std::string folder = file()["folders"][0]["id"];
  EXPECT_EQ(file()["folders"][0]["name"], "Servers");
  click("#tree .node.folder");  // new connections go into the selected folder

  // SSH with a password, saved in the vault.
  click("#btn-new-conn");
  EXPECT_EQ(text("#conn-title"), "New connection");
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=folderId]').selectedOptions[0].textContent;"),
            "Servers");
  type("#conn-form [name=name]", "web");
  type("#conn-form [name=host]", "127.0.0.1");
  type("#conn-form [name=username]", "ops");
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=port]').value;"), "22");
  EXPECT_EQ(text("#vault-note"), "Stored encrypted in the app's vault and included in backups.");
  type("#conn-form [name=secret]", "pw-1");
  shot("editor-ssh");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));

  // SSH with a key file: the label turns to the passphrase.
  click("#btn-new-conn");
  type("#conn-form [name=name]", "keyfile");
  type("#conn-form [name=host]", "127.0.0.2");
  type("#conn-form [name=username]", "root");
  auth("key");
  EXPECT_EQ(text("#conn-secret-label"), "Key passphrase");
  EXPECT_EQ(run("return document.getElementById('conn-key-path').hidden;"), false);
  type("#conn-form [name=keyPath]", "~/.ssh/id_ed25519");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));

  // SSH with a vault key: no secret section, the key list names the key.
  click("#btn-new-conn");
  type("#conn-form [name=name]", "vaulted");
  type("#conn-form [name=host]", "127.0.0.3");
  type("#conn-form [name=username]", "deploy");
  auth("vaultKey");
  EXPECT_EQ(
      run("return [document.getElementById('conn-secret').hidden, document.getElementById('conn-keys-note').textContent,"
          " [...document.querySelector('#conn-form [name=keyId]').options].map((o) => o.textContent)];"),
      json::array({true, "The key and its passphrase stay in the vault and go along with backups.",
                   json::array({"Choose a key…", "laptop · ssh-ed25519"})}));
  choose("#conn-form [name=keyId]", key_id);
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));

  // RDP: the port follows the protocol, size and domain are kept.
  click("#btn-new-conn");
  type("#conn-form [name=name]", "desk");
  type("#conn-form [name=host]", "127.0.0.4");
  type("#conn-form [name=username]", "admin");
  protocol("rdp");
  // The port was not touched in this dialog, so it changes from 22 to the RDP default. A port that
  // was typed stays, as TheFieldsOfTheChosenProtocolAloneAreChecked shows.
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=port]').value;"), "3389");
  type("#conn-form [name=rdpWidth]", "1280");
  type("#conn-form [name=rdpHeight]", "800");
  type("#conn-form [name=rdpDomain]", "CORP");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));

  // Serial: host, port and user are neither required nor sent.
  click("#btn-new-conn");
  type("#conn-form [name=name]", "console");
  protocol("serial");
  EXPECT_EQ(text("#conn-serial-note").empty(), false);
  type("#conn-form [name=serialPort]", "/dev/ttyUSB0");
  type("#conn-form [name=serialBaud]", "115200");
  choose("#conn-form [name=serialParity]", "even");
  choose("#conn-form [name=serialFlow]", "hardware");
  shot("editor-serial");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));

  // Read once, after the last dialog has closed, so the comparisons below all look at the same
  // state of the file.
  const json saved = file()["connections"];
  ASSERT_EQ(saved.size(), 5u) << saved.dump(2);
  for (const auto& c : saved) EXPECT_EQ(c["folderId"], folder) << c["name"];
  const json web = find_by_name(saved, "web");
  EXPECT_EQ(web["sshAuth"], json({{"kind", "password"}}));
  EXPECT_EQ(web["port"], 22);
  EXPECT_EQ(find_by_name(saved, "keyfile")["sshAuth"], json({{"kind", "key"}, {"path", "~/.ssh/id_ed25519"}}));
  EXPECT_EQ(find_by_name(saved, "vaulted")["sshAuth"], json({{"kind", "vaultKey"}, {"keyId", key_id}}));
  const json desk = find_by_name(saved, "desk");
  EXPECT_EQ(desk["protocol"], "rdp");
  EXPECT_EQ(desk["port"], 3389);
  EXPECT_EQ(desk["rdp"], json({{"width", 1280}, {"height", 800}, {"domain", "CORP"}}));
  const json console = find_by_name(saved, "console");
  EXPECT_EQ(console["protocol"], "serial");
  // A serial record keeps its device path in the host field, with port 0 and an empty user name,
  // so the same record shape serves every protocol.
  EXPECT_EQ(console["host"], "/dev/ttyUSB0");
  EXPECT_EQ(console["port"], 0);
  EXPECT_EQ(console["username"], "");
  EXPECT_EQ(
      console["serial"],
      json({{"baudRate", 115200}, {"dataBits", 8}, {"parity", "even"}, {"stopBits", 1}, {"flowControl", "hardware"}}));

  const json snapshot = tree();
  // Only "web" had a password typed. The key file's passphrase was left empty, and a connection
  // that uses a vault key has no secret of its own, so neither counts here.
  EXPECT_EQ(snapshot["savedSecrets"], json::array({web["id"]}));
  // The rows are sorted by name, not by creation: "web" was made first and comes last. For the
  // same reason the mark of "vaulted" comes before that of "web" in the next check.
  EXPECT_EQ(rows(), json::array({"0 Servers", "1 console", "1 desk", "1 keyfile", "1 vaulted", "1 web"}));
  // The key marks: the saved password and the vault key.
  EXPECT_EQ(run("return [...document.querySelectorAll('#tree .node .saved')].map((s) => s.title);"),
            json::array({"SSH key from the vault", "Password saved in the vault"}));
  EXPECT_EQ(text("#status-text"), "5 connections · 1 folder · 0 open sessions");
  shot("tree");
}

// Sends broken text by two routes: lone surrogates through the page's own invoke, and raw invalid
// bytes through a direct POST. Each must be refused while the arguments are being read, before
// anything reaches the store.
TEST_F(Tree, ATextThatIsNoUnicodeIsRefusedNamingItsArgumentAndNothingIsStored) {
  start();
  const json before = tree();
  const json r = run(R"JS(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const connection = (name) => ({ id: '00000000-0000-4000-8000-0000000000c1', name, protocol: 'ssh',
                                    host: '127.0.0.1', port: 22, username: 'ops' });
    // Invalid UTF-8 can only come as bytes; the page's own script sends a lone surrogate as an escape.
    const bytes = (text, at) => {
      const b = new TextEncoder().encode(text);
      b[b.indexOf(0x40)] = at;  // '@' marks the byte
      return b;
    };
    const post = async (name, body) => {
      const response = await fetch('ipc://localhost/invoke/' + name + '?page=' + 'cd'.repeat(16), { method: 'POST', body });
      return [response.status, await response.json()];
    };
    return {
      surrogate: await settle(ipc.invoke('tree_save_connection', { connection: connection('web\uD800'), forgetSecret: false })),
      trailing: await settle(ipc.invoke('tree_save_connection', { connection: connection('\uDC00web'), forgetSecret: false })),
      utf8: await post('tree_save_connection',
                       bytes(JSON.stringify({ connection: connection('web@'), forgetSecret: false }), 0xff)),
      overlong: await post('tree_save_folder', bytes(JSON.stringify({ folder: { name: 'x@/' } }), 0xc0)),
    };)JS");
  // Compares the message only up to the column number, which depends on how the request body was
  // written. A value that is not a string is dumped, so a mismatch shows what came instead.
  const auto refused = [](const json& v, const std::string& command, const std::string& key, const std::string& what) {
    const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    const std::string head = "invalid args `" + key + "` for command `" + command + "`: " + what + " at line 1 column ";
    EXPECT_TRUE(text.starts_with(head)) << text;
  };
  refused(r["surrogate"]["err"], "tree_save_connection", "connection", "unexpected end of hex escape");
  refused(r["trailing"]["err"], "tree_save_connection", "connection", "lone leading surrogate in hex escape");
  // Byte 0xff occurs nowhere in UTF-8, and 0xc0 could only begin an overlong form, which UTF-8
  // forbids. The direct POST also makes the HTTP status visible, which invoke does not show.
  EXPECT_EQ(r["utf8"][0], 400);
  refused(r["utf8"][1], "tree_save_connection", "connection", "invalid unicode code point");
  EXPECT_EQ(r["overlong"][0], 400);
  refused(r["overlong"][1], "tree_save_folder", "folder", "invalid unicode code point");
  EXPECT_EQ(tree(), before);
  // The file may not exist at all if nothing was ever stored, and that passes too. The check fails
  // only when the file is there and contains the id that the refused records carried.
  EXPECT_FALSE(std::filesystem::exists(desktop->app_dir() / "connections.json") &&
               file().dump().find("0000000000c1") != std::string::npos);
}

// Goes through three layers of checks in a single dialog: the browser's field validation, the
// page's own messages in #conn-error, and the back-end's refusal. Each step mends what the step
// before complained about, as otherwise the earlier rule would stop the save again and the later
// one would never be reached.
TEST_F(Tree, TheEditorStopsOnItsRulesAndShowsTheBackEndsRefusals) {
  start();
  click("#btn-new-conn");
  // Required fields and the port range are the page's own checks: nothing reaches the back-end.
  save("conn-form");
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=name]').validity.valueMissing;"), true);
  type("#conn-form [name=name]", "a");
  type("#conn-form [name=host]", "127.0.0.1");
  type("#conn-form [name=username]", "ops");
  type("#conn-form [name=port]", "70000");
  save("conn-form");
  // 70000 lies above the highest port, 65535. The browser blocks the submit, so the dialog is
  // still open and the next step can correct the field.
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=port]').validity.rangeOverflow;"), true);
  EXPECT_EQ(run("return document.getElementById('conn-dialog').open;"), true);
  type("#conn-form [name=port]", "2222");

  // Neither the key path nor the vault key has been filled in, so each choice yields its own
  // message. Going back to the password removes both demands; an empty password is accepted.
  auth("key");
  save("conn-form");
  EXPECT_EQ(text("#conn-error"), "Enter the private key path.");
  auth("vaultKey");
  save("conn-form");
  EXPECT_EQ(text("#conn-error"), "Choose a vault key (or add one in “Manage…”).");
  auth("password");

  // Tunnel rows: the row's number is in the message, and the advanced section opens.
  click("#conn-advanced summary");
  click("#conn-tunnel-add");
  type("#conn-tunnels .tunnel-row:nth-child(1) [name=listenPort]", "80a");
  type("#conn-tunnels .tunnel-row:nth-child(1) [name=destHost]", "127.0.0.1");
  type("#conn-tunnels .tunnel-row:nth-child(1) [name=destPort]", "80");
  // Closes the advanced section by hand, so that finding it open after the failed save proves that
  // the save opened it. Otherwise the faulty row would stay out of the user's sight.
  run("document.getElementById('conn-advanced').open = false; return true;");
  save("conn-form");
  EXPECT_EQ(text("#conn-error"), "Tunnel 1: enter a port from 1 to 65535.");
  EXPECT_EQ(run("return document.getElementById('conn-advanced').open;"), true);
  type("#conn-tunnels .tunnel-row:nth-child(1) [name=listenPort]", "8080");
  click("#conn-tunnel-add");
  type("#conn-tunnels .tunnel-row:nth-child(2) [name=listenPort]", "8080");
  // The second row gets a destination port but no host, and the first row is valid by now, so the
  // message has to name Tunnel 2.
  type("#conn-tunnels .tunnel-row:nth-child(2) [name=destPort]", "443");
  save("conn-form");
  EXPECT_EQ(text("#conn-error"), "Tunnel 2: enter the destination host.");
  // A dynamic row needs no destination and tells its proxy address.
  choose("#conn-tunnels .tunnel-row:nth-child(2) [name=tunnelKind]", "dynamic");
  EXPECT_EQ(text("#conn-tunnels .tunnel-row:nth-child(2) .tunnel-socks"), "SOCKS5 proxy on 127.0.0.1:8080");
  shot("editor-tunnels");
  // Both rows listen on 8080: the back-end refuses, and the dialog stays open with what was typed.
  save("conn-form");
  EXPECT_EQ(text("#conn-error"), "More than one tunnel uses port 8080");
  EXPECT_EQ(
      run("return [document.getElementById('conn-dialog').open, document.querySelector('#conn-form [name=name]').value];"),
      json::array({true, "a"}));
  // No save has succeeded yet, so the file may be missing; a discarded parse counts as an empty
  // list.
  EXPECT_EQ(file().is_discarded() ? json::array() : file()["connections"], json::array());
  type("#conn-tunnels .tunnel-row:nth-child(2) [name=listenPort]", "1080");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));
  // Port 443 was typed into the second row before it became dynamic. The stored row still has an
  // empty host and port 0, so leftovers from fields that do not apply are not saved.
  const json a = file()["connections"][0];
  EXPECT_EQ(a["port"], 2222);
  EXPECT_EQ(a["tunnels"], json::parse(R"([{"kind":"local","listenPort":8080,"destHost":"127.0.0.1","destPort":80},
                                          {"kind":"dynamic","listenPort":1080,"destHost":"","destPort":0}])"));
}

// A size of 9000 is invalid for RDP and must block the save there, but not once SSH is chosen
// again. An invalid field normally blocks submission even while hidden, so the page has to take
// the fields of the other protocols out of the check.
TEST_F(Tree, TheFieldsOfTheChosenProtocolAloneAreChecked) {
  start();
  click("#btn-new-conn");
  type("#conn-form [name=name]", "desk");
  type("#conn-form [name=host]", "127.0.0.1");
  type("#conn-form [name=username]", "admin");
  type("#conn-form [name=port]", "2222");
  protocol("rdp");
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=port]').value;"), "2222");  // typed, so kept
  type("#conn-form [name=rdpWidth]", "9000");
  save("conn-form");
  EXPECT_EQ(run("return [document.querySelector('#conn-form [name=rdpWidth]').validity.rangeOverflow,"
                " document.getElementById('conn-dialog').open];"),
            json::array({true, true}));
  // Back to SSH: the hidden RDP size no longer blocks saving, and it is not what the user meant to fix.
  protocol("ssh");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));
  const json saved = file()["connections"][0];
  EXPECT_EQ(saved["protocol"], "ssh");
  EXPECT_EQ(saved["port"], 2222);
}

// The parent is deleted through the back-end without a reload, so the dialog still offers it and
// the save is refused only by the back-end. The typed name must survive, so that the user can
// choose another parent and save again.
TEST_F(Tree, AFolderSaveThatIsRefusedKeepsTheDialogOpenAndShowsTheStore) {
  start();
  add_folder(kF1, "Prod");
  reload();
  click("#btn-new-folder");
  type("#folder-form [name=name]", "Web");
  choose("#folder-form [name=parentId]", kF1);
  // The chosen parent goes away before the save.
  save_via_backend("tree_delete", {{"id", kF1}});
  save("folder-form");
  EXPECT_EQ(text("#folder-error"), "The destination folder no longer exists");
  EXPECT_EQ(
      run("return [document.getElementById('folder-dialog').open, document.querySelector('#folder-form [name=name]').value];"),
      json::array({true, "Web"}));
  // The refusal made the page list the tree again: the deleted folder's row is gone although the
  // test did not reload.
  EXPECT_EQ(text(".tree-empty"), "No connections yet. Click “New connection” or right-click here.");
  // The empty value stands for the top level.
  choose("#folder-form [name=parentId]", "");
  save("folder-form");
  ASSERT_TRUE(closes("folder-dialog"));
  EXPECT_EQ(rows(), json::array({"0 Web"}));
}

// B goes through A and C through B, while E stands alone. The first half checks that the editor
// does not offer choices that would close a loop; the second half outdates an open editor, so that
// only the back-end can notice one.
TEST_F(Tree, JumpHostsNeverLoop) {
  start();
  constexpr const char* kE = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  add_connection(connection(kC1, "A"));
  add_connection(connection(kC2, "B", nullptr, kC1));
  add_connection(connection(kC3, "C", nullptr, kC2));
  add_connection(connection(kE, "E"));
  reload();
  // Reads the offered jump hosts as shown. The first option means a direct connection, so it
  // appears in each list.
  const std::string jumps =
      "return [...document.querySelector('#conn-form [name=jumpHostId]').options].map((o) => o.textContent);";
  const auto select = [&](const char* id) {
    run("document.querySelector('#tree .node[data-id=\"" + std::string(id) + "\"]').click(); return true;");
  };

  // Editing B offers neither B nor what jumps through it (C), but A and E.
  select(kC2);
  click("#btn-edit");
  EXPECT_EQ(text("#conn-title"), "Edit connection");
  EXPECT_EQ(run(jumps), json::array({"None (direct connection)", "A · ops@127.0.0.1", "E · ops@127.0.0.1"}));
  click("#conn-form button[data-close]");
  // Editing A: everything else goes through A, directly or through others, except E.
  select(kC1);
  click("#btn-edit");
  EXPECT_EQ(run(jumps), json::array({"None (direct connection)", "E · ops@127.0.0.1"}));
  click("#conn-form button[data-close]");
  // A new connection may go through any of them; choosing B tells that B has no saved password.
  click("#btn-new-conn");
  EXPECT_EQ(run(jumps), json::array({"None (direct connection)", "A · ops@127.0.0.1", "B · ops@127.0.0.1",
                                     "C · ops@127.0.0.1", "E · ops@127.0.0.1"}));
  choose("#conn-form [name=jumpHostId]", kC2);
  EXPECT_NE(text("#conn-jump-note").find("“B” has no password saved in the vault"), std::string::npos);
  click("#conn-form button[data-close]");

  // While E's editor is open, A starts going through E; choosing C for E would now close a loop, and the
  // back-end refuses it with the dialog kept open.
  select(kE);
  click("#btn-edit");
  // Done behind the open editor, whose list still offers C because nothing led from C to E when it
  // was filled. With this change C leads through B and A to E, so choosing C for E would give E,
  // C, B, A and E again.
  add_connection(connection(kC1, "A", nullptr, kE));
  choose("#conn-form [name=jumpHostId]", kC3);
  save("conn-form");
  EXPECT_NE(text("#conn-error").find("Bastions form a loop"), std::string::npos) << text("#conn-error");
  EXPECT_EQ(run("return document.getElementById('conn-dialog').open;"), true);
  // The refused save must leave the stored record untouched: E still has no jump host.
  EXPECT_EQ(find_by_name(file()["connections"], "E")["jumpHostId"], nullptr);
}

// The record and its password are stored in two steps, and the second can fail after the first has
// succeeded. A retry must then update the record already stored, not add a second one with the
// same name.
TEST_F(Tree, ASaveThatFailsOnItsSecretIsRetriedIntoTheSameRecord) {
  start();
  save_via_backend("vault_create", {{"password", "vault pass 1"}, {"remember", false}});
  reload();
  click("#btn-new-conn");
  type("#conn-form [name=name]", "retry");
  type("#conn-form [name=host]", "127.0.0.1");
  type("#conn-form [name=username]", "ops");
  type("#conn-form [name=secret]", "pw");
  // The vault is locked behind the editor's back: the record is stored, its password is not.
  save_via_backend("vault_lock", json::object());
  save("conn-form");
  EXPECT_EQ(text("#conn-error"), "The vault is locked: unlock it with the vault password");
  EXPECT_EQ(run("return document.getElementById('conn-dialog').open;"), true);
  const json first = file()["connections"];
  ASSERT_EQ(first.size(), 1u);
  // The tree was read again after the failure, so it shows the stored record and the locked vault.
  EXPECT_EQ(rows(), json::array({"0 retry"}));
  // The page now knows that the vault is locked, so it disables the password field. That lets the
  // second save below succeed although the vault is still locked.
  EXPECT_EQ(run("return document.querySelector('#conn-form [name=secret]').disabled;"), true);
  EXPECT_EQ(text("#vault-note"), "Unlock the vault (toolbar) to save or change passwords.");

  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));
  const json after = file()["connections"];
  // One record with the same id shows that the editor kept the id from the first attempt. A new id
  // for each attempt would leave two entries called "retry".
  ASSERT_EQ(after.size(), 1u) << after.dump(2);
  EXPECT_EQ(after[0]["id"], first[0]["id"]);
  EXPECT_EQ(tree()["connections"].size(), 1u);
}

// A drag as the page sees one: dragstart on the dragged row, dragover and drop on the target, dragend.
constexpr const char* kDrag = R"(
  const drag = async (from, to) => {
    const data = new DataTransfer();
    const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
    fire(from, 'dragstart');
    fire(to, 'dragenter');
    fire(to, 'dragover');
    const marked = to.classList.contains('drop-target');
    fire(to, 'drop');
    fire(from, 'dragend');
    await sleep(300);
    return {marked, text: data.getData('text/plain')};
  };
  const row = (id) => document.querySelector(`#tree .node[data-id="${id}"]`);
)";

// Covers four drops in turn: a connection on a folder, a folder on its own descendant, a
// connection on the empty area, and foreign data on the workspace. The later row lists depend on
// Prod having been opened by the first drop.
TEST_F(Tree, DraggingMovesIntoFoldersAndDroppedFilesNeverNavigate) {
  start();
  add_folder(kF1, "Prod");
  add_folder(kF2, "Web", kF1);
  add_connection(connection(kC1, "box"));
  reload();
  // Web does not appear because Prod is still closed.
  EXPECT_EQ(rows(), json::array({"0 Prod", "0 box"}));

  json moved = run(std::string(kDrag) + "return await drag(row('" + kC1 + "'), row('" + kF1 + "'));");
  EXPECT_EQ(moved["marked"], true);
  EXPECT_EQ(moved["text"], std::string("connection:") + kC1);
  // The move is saved, then shown.
  hal::testing::eventually([&] {
    // A read that yields no valid JSON gives a discarded value; is_object() turns that into "not
    // yet" rather than an error from indexing. The expectation after the wait gives the verdict
    // and prints the actual value.
    json f = file();
    return f.is_object() && f["connections"][0]["folderId"] == kF1;
  });
  EXPECT_EQ(file()["connections"][0]["folderId"], kF1);
  // The folder that took the drop is open and shows it.
  const json shown = json::array({"0 Prod", "1 Web", "1 box"});
  hal::testing::eventually([&] { return rows() == shown; });
  EXPECT_EQ(rows(), shown);
  // The open folders are kept in local storage as a JSON array of ids, here with Prod as its only
  // entry.
  EXPECT_EQ(run("return localStorage.getItem('zolt.tree.expanded');"), json(std::string("[\"") + kF1 + "\"]"));

  // A folder dropped on its own descendant reaches the back-end, which refuses it; nothing changes.
  const json before = file();
  run(std::string(kDrag) + "return await drag(row('" + kF1 + "'), row('" + kF2 + "'));");
  // The drag script sleeps 300 ms before it returns, which gives a wrongly accepted move time to
  // reach the file before this comparison.
  EXPECT_EQ(file(), before);

  // The empty area is the top level.
  run(std::string(kDrag) + "return await drag(row('" + kC1 + "'), document.getElementById('tree'));");
  hal::testing::eventually([&] {
    json f = file();
    return f.is_object() && f["connections"][0]["folderId"] == nullptr;
  });
  EXPECT_EQ(file()["connections"][0]["folderId"], nullptr);

  // A link or file dropped on the page is refused and the page stays.
  json stayed = run(R"(
    const before = location.href;
    const data = new DataTransfer();
    data.setData('text/uri-list', 'https://example.invalid/');
    data.setData('text/plain', 'https://example.invalid/');
    const over = new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: data});
    document.getElementById('workspace').dispatchEvent(over);
    const drop = new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: data});
    document.getElementById('workspace').dispatchEvent(drop);
    await sleep(300);
    return [over.defaultPrevented, drop.defaultPrevented, location.href === before, !!document.getElementById('tree')];
  )");
  // Both events must have their default prevented. The default action for a dropped link can be to
  // navigate, which would replace the application's page.
  EXPECT_EQ(stayed, json::array({true, true, true, true}));
  EXPECT_EQ(rows(), json::array({"0 Prod", "1 Web", "0 box"}));
}

// The nested folder and the connection inside it check that the deletion reaches every level,
// while "outer" at the top level must survive.
TEST_F(Tree, DeletingAFolderTakesEverythingInsideAfterConfirmation) {
  start();
  add_folder(kF1, "Prod");
  add_folder(kF2, "Web", kF1);
  add_connection(connection(kC1, "inner", kF2));
  add_connection(connection(kC2, "outer"));
  reload();
  // Right-click on the folder row: the tree's own menu.
  run("const r = document.querySelector('#tree .node.folder'); const b = r.getBoundingClientRect();"
      "r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: b.left + 20, clientY: b.top + 5}));"
      "return true;");
  EXPECT_EQ(
      run("return [...document.querySelectorAll('.context-menu .menu-item .menu-label')].map((l) => l.textContent);"),
      json::array({"New connection here", "New folder here", "Rename / move", "Delete folder"}));
  shot("tree-menu");
  click(".context-menu .menu-item.danger");
  // The question is a dialog of the browser, which WebDriver calls an alert. It holds up the
  // page's script while it is open, so it must be read and accepted before the next run().
  auto asked = desktop->command("GET", "/alert/text");
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(*asked, "Delete the folder “Prod” and everything inside it?");
  const json none = json::object();
  ASSERT_TRUE(desktop->command("POST", "/alert/accept", &none).has_value());
  // Accepting the question returns before the deletion is done, so the script waits until a single
  // row is left and only then asks the back-end for its snapshot.
  json snapshot = run(
      "for (let i = 0; i < 200 && document.querySelectorAll('#tree .node').length !== 1; i++) await sleep(50);"
      "return await ipc.invoke('tree_list', {});");
  EXPECT_EQ(snapshot["folders"], json::array());
  ASSERT_EQ(snapshot["connections"].size(), 1u);
  EXPECT_EQ(snapshot["connections"][0]["name"], "outer");
  EXPECT_EQ(file()["folders"], json::array());
  EXPECT_EQ(rows(), json::array({"0 outer"}));
  // Nothing is selected any more: the selection buttons are off.
  EXPECT_EQ(
      run("return ['btn-connect', 'btn-edit', 'btn-duplicate', 'btn-delete'].map((b) => document.getElementById(b).disabled);"),
      json::array({true, true, true, true}));
}

// Only the connection two folders deep matches, so its ancestors must be shown and opened although
// their own names do not match, and Lab must vanish with its content.
TEST_F(Tree, TheFilterShowsMatchesWithTheirFoldersOpen) {
  start();
  add_folder(kF1, "Prod");
  add_folder(kF2, "Web", kF1);
  add_folder(kF3, "Lab");
  json db = connection(kC1, "Database");
  db["folderId"] = kF2;
  db["host"] = "10.1.2.3";
  add_connection(db);
  add_connection(connection(kC2, "other", kF3));
  reload();
  EXPECT_EQ(rows(), json::array({"0 Lab", "0 Prod"}));
  // Leading spaces and letter case do not count: this finds "Database" by its name. The next
  // filter finds the same row by its host.
  type("#tree-filter", "  DATA");
  EXPECT_EQ(rows(), json::array({"0 Prod", "1 Web", "2 Database"}));
  type("#tree-filter", "10.1.2");
  EXPECT_EQ(rows(), json::array({"0 Prod", "1 Web", "2 Database"}));
  shot("tree-filter");
  type("#tree-filter", "nothing like it");
  EXPECT_EQ(text(".tree-empty"), "Nothing found.");
  // Emptying the field from script fires no event, so the input event is sent by hand. Both
  // folders are then closed again, so opening them for the filter did not change which folders the
  // user has open.
  run("const f = document.getElementById('tree-filter'); f.value = ''; f.dispatchEvent(new Event('input')); return true;");
  EXPECT_EQ(rows(), json::array({"0 Lab", "0 Prod"}));
}

// The port, tunnel, RDP size and baud rate all differ from the defaults of connection(), so a
// field that the copy drops or resets shows up as a difference. The RDP and serial parts are
// included although the connection uses SSH.
TEST_F(Tree, ADuplicateKeepsEverythingButItsIdAndName) {
  start();
  add_folder(kF1, "Prod");
  json web = connection(kC1, "web", kF1);
  web["port"] = 2200;
  web["tunnels"] = json::parse(R"([{"kind":"remote","listenPort":9000,"destHost":"127.0.0.1","destPort":9001}])");
  web["rdp"] = {{"width", 1024}, {"height", 768}, {"domain", nullptr}};
  web["serial"]["baudRate"] = 19200;
  add_connection(web);
  add_connection(connection(kC2, "jump"));
  reload();
  // The row of "web" does not exist while its folder is closed, so the folder is opened by its
  // chevron before the row can be selected.
  run("document.querySelector('#tree .node.folder .chevron').dispatchEvent(new MouseEvent('click', {bubbles: true}));"
      "return true;");
  run("document.querySelector('#tree .node[data-id=\"" + std::string(kC1) + "\"]').click(); return true;");
  click("#btn-duplicate");
  EXPECT_EQ(text("#conn-title"), "Duplicate connection");
  // The advanced section is open because the copied tunnel lies in it. The jump host list has
  // three entries, the direct connection, "web" and "jump": the copy is a new record, so its
  // original is a valid jump host for it.
  EXPECT_EQ(
      run("return [document.querySelector('#conn-form [name=name]').value, document.getElementById('conn-advanced').open,"
          " document.querySelectorAll('#conn-tunnels .tunnel-row').length,"
          " document.querySelector('#conn-form [name=secret]').placeholder,"
          " document.querySelector('#conn-form [name=jumpHostId]').options.length];"),
      json::array({"web (copy)", true, 1, "optional: saved in the vault", 3}));
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));
  const json saved = file()["connections"];
  ASSERT_EQ(saved.size(), 3u);
  json copy = find_by_name(saved, "web (copy)");
  ASSERT_FALSE(copy.is_null()) << saved.dump(2);
  EXPECT_NE(copy["id"], kC1);
  // With id and name removed, the rest must be equal as a whole, so a field added to the record
  // later is compared without a change here.
  copy.erase("id");
  copy.erase("name");
  web.erase("id");
  web.erase("name");
  EXPECT_EQ(copy, web);
  EXPECT_EQ(rows(), json::array({"0 Prod", "1 web", "1 web (copy)", "0 jump"}));
}

TEST_F(Tree, TheKeyboardWalksTheTreeAndTheFolderDialogRenamesAndMoves) {
  start();
  add_folder(kF1, "Prod");
  add_folder(kF2, "Web", kF1);
  add_folder(kF3, "Lab");
  add_connection(connection(kC1, "box", kF1));
  reload();
  const std::string down = "\uE015", right = "\uE014", left = "\uE012", enter = "\uE007", f2 = "\uE032";
  const auto selected = [&] {
    return run("return document.querySelector('#tree .node.selected .label')?.textContent ?? null;");
  };
  // Arrow Down with nothing selected takes the first row; Right opens a folder, Left closes it.
  type("#tree", down, false);
  EXPECT_EQ(selected(), "Lab");
  type("#tree", down, false);
  EXPECT_EQ(selected(), "Prod");
  type("#tree", right, false);
  EXPECT_EQ(rows(), json::array({"0 Lab", "0 Prod", "1 Web", "1 box"}));
  EXPECT_EQ(run("return document.querySelector('#tree .node.selected').getAttribute('aria-expanded');"), "true");
  // From Prod the first two presses reach Web and box. The other two must have no effect, as the
  // selection neither wraps round nor gets lost.
  type("#tree", down + down + down + down, false);
  EXPECT_EQ(selected(), "box");  // the last row stops the walk
  EXPECT_EQ(
      run("return ['btn-connect', 'btn-edit', 'btn-duplicate', 'btn-delete'].map((b) => document.getElementById(b).disabled);"),
      json::array({false, false, false, false}));
  // Enter on a connection opens it: without a saved password the secret dialog asks.
  type("#tree", enter, false);
  EXPECT_EQ(run("return document.getElementById('secret-dialog').open;"), true);
  click("#secret-form button[data-close]");
  // Two steps up lead from box over Web to Prod. They also show that the tree still answers to the
  // keyboard after the dialog was closed.
  type("#tree", std::string("\uE013") + "\uE013", false);
  EXPECT_EQ(selected(), "Prod");
  type("#tree", left, false);
  EXPECT_EQ(rows(), json::array({"0 Lab", "0 Prod"}));

  // F2 on a folder: the folder dialog offers neither the folder nor what lies below it as parent.
  type("#tree", f2, false);
  EXPECT_EQ(
      run("return [document.getElementById('folder-dialog').open, document.querySelector('#folder-form [name=name]').value,"
          " [...document.querySelector('#folder-form [name=parentId]').options].map((o) => o.textContent)];"),
      json::array({true, "Prod", json::array({"(root)", "Lab"})}));
  type("#folder-form [name=name]", "Production");
  // Lab is a valid target because it lies outside Production. Web and box move along with their
  // folder and stay unseen, as Production itself is closed.
  choose("#folder-form [name=parentId]", kF3);
  save("folder-form");
  ASSERT_TRUE(closes("folder-dialog"));
  EXPECT_EQ(find_by_name(file()["folders"], "Production")["parentId"], kF3);
  // The new parent is opened to show it.
  EXPECT_EQ(rows(), json::array({"0 Lab", "1 Production"}));
  // A new folder made from the selection goes inside it, under its full path.
  click("#btn-new-folder");
  EXPECT_EQ(run("return document.querySelector('#folder-form [name=parentId]').selectedOptions[0].textContent;"),
            "Lab / Production");
}

// Tries both ways to forget a password on the same record, which is saved again with its secret in
// between. In both cases the secret must go while the connection stays.
TEST_F(Tree, ASavedPasswordIsForgottenFromTheEditorOrTheMenu) {
  start();
  save_via_backend("vault_create", {{"password", "vault pass 1"}, {"remember", false}});
  const json c = connection(kC1, "web");
  const json with_secret = {{"connection", c}, {"secret", "pw"}, {"forgetSecret", false}};
  save_via_backend("tree_save_connection", with_secret);
  reload();
  ASSERT_EQ(tree()["savedSecrets"], json::array({kC1}));
  run("document.querySelector('#tree .node').click(); return true;");
  click("#btn-edit");
  EXPECT_EQ(
      run("return [document.querySelector('#conn-form [name=secret]').placeholder, document.getElementById('forget-secret-row').hidden];"),
      json::array({"•••••••• saved in the vault (type to change)", false}));
  click("#forget-secret-row input");
  save("conn-form");
  ASSERT_TRUE(closes("conn-dialog"));
  EXPECT_EQ(tree()["savedSecrets"], json::array());
  EXPECT_EQ(run("return document.querySelectorAll('#tree .node .saved').length;"), 0);

  save_via_backend("tree_save_connection", with_secret);
  reload();
  run("const r = document.querySelector('#tree .node'); const b = r.getBoundingClientRect();"
      "r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: b.left + 20, clientY: b.top + 5}));"
      "return true;");
  // nth-of-type counts the siblings with the same tag, not the menu items alone, so adding or
  // moving an entry above this one changes what is clicked.
  click(".context-menu .menu-item:nth-of-type(4)");
  // The menu command works in the background, so the script waits for the row's mark to vanish
  // before it asks the back-end.
  json after = run(
      "for (let i = 0; i < 200 && document.querySelector('#tree .node .saved'); i++) await sleep(50);"
      "return (await ipc.invoke('tree_list', {})).savedSecrets;");
  EXPECT_EQ(after, json::array());
  // Forgetting the password leaves every field of the record as it was first saved.
  EXPECT_EQ(file()["connections"][0], c);
}

// Checks what the secret dialog shows for a key connection, and that closing it leaves nothing of
// the typed text in the field.
TEST_F(Tree, OpeningAConnectionWithoutASavedPasswordAsksForIt) {
  start();
  json keyed = connection(kC1, "keyed");
  // With a key file the dialog asks for a passphrase, which may be empty, and its label says so.
  keyed["sshAuth"] = {{"kind", "key"}, {"path", "/nonexistent/id"}};
  add_connection(keyed);
  reload();
  run("document.querySelector('#tree .node').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return true;");
  EXPECT_EQ(text("#secret-title"), "ops@127.0.0.1");
  EXPECT_EQ(text("#secret-label"), "Key passphrase (empty if none)");
  // Without a vault there is nothing to save the secret in.
  EXPECT_EQ(
      run("return [document.getElementById('secret-dialog').open, document.getElementById('remember-row').hidden];"),
      json::array({true, true}));
  type("#secret-form [name=secret]", "typed");
  click("#secret-form button[data-close]");
  // The dialog's close event, which clears the field, comes after the click has returned.
  EXPECT_EQ(run("const f = document.querySelector('#secret-form [name=secret]');"
                "for (let i = 0; i < 200 && f.value !== ''; i++) await sleep(50);"
                "return [document.getElementById('secret-dialog').open, f.value];"),
            json::array({false, ""}));
}

}  // namespace
