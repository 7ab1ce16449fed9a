// End to end: the vault dialog, the status-bar vault state and the vault manager of the application itself,
// under Xvfb and WebKitWebDriver on a fresh data folder. The page is driven through its real elements (values
// typed into the fields with input events, clicks on the buttons); the window's own dialogs (file choosers and
// message boxes) are answered through the answer queue that exists only under --automation.

#include "fixture.hpp"
#include "support.hpp"
#include "tests/keyring/peer.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

namespace {

using nlohmann::json;

// Page helpers shared by every script: waiting, typing, clicking and the dialog answer queue.
const std::string kVaultHelpers = std::string(hal::testing::kPageHelpers) + R"JS(
  const field = (form, name) => $(form).elements.namedItem(name);
  const click = (element) => { if (!element) throw new Error('nothing to click'); element.click(); };
  const shown = (id) => !document.getElementById(id).hidden;
  const state = () => $('#vault-state-text').textContent;
  const rowOf = (name) => [...document.querySelectorAll('#vm-list .vm-row')]
      .find((row) => row.querySelector('.vm-name').textContent.includes(name));
  const action = (row, label) => row.querySelector(`button[aria-label="${label}"]`);
  const vaultConfirm = async () => {
    click($('#vault-ok'));
    await until('the vault command', () => !$('#vault-ok').disabled);
    await sleep(50);
  };
)JS";

// The fixture decides, before the application runs, whether a credential store can be reached, and
// puts the environment back afterwards. Tests call start() once, then drive the page through
// page(), whose returned object comes back as JSON and is checked in C++. State carries over from
// one script to the next, so a later script may rely on a dialog or a tab that an earlier one left
// open.
class VaultApp : public hal::testing::WindowTest {
 protected:
  VaultApp() : WindowTest(HALCYRA_APP) {}

  // The bus address has to be settled before WindowTest::SetUp() runs, because a process inherits
  // the environment as it stands when it is launched. A change made later would not reach a
  // running application.
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returns. It is taken before the ASSERT below can leave this method: GoogleTest still
    // runs TearDown after a failed SetUp, and that needs the original value.
    saved_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS")
                     ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                     : std::nullopt;
    if (with_keystore_) {
      std::string why;
      ASSERT_TRUE(keyring_.start(why)) << why;
    } else {
      // No session bus at all: the operating system's credential store cannot be opened.
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halcyra-no-bus", 1);
    }
    WindowTest::SetUp();
  }

  void TearDown() override {
    // The application goes first, so that it does not lose its credential store while still
    // running.
    desktop.reset();
    if (with_keystore_) keyring_.stop();
    // An address that was unset at the start is unset again rather than set to an empty string,
    // which programs can tell apart.
    if (saved_bus_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Starts the application, in English, and waits until the first snapshot is shown.
  void start() {
    // The application has to be open before the language can be written, since localStorage
    // belongs to the loaded page. The reload then makes the page start with that language, which
    // the exact English texts compared in the tests depend on. The last wait covers both the
    // splash screen going away and the status bar getting its text. Tests that restart the
    // application call open() alone, to see what it does by itself.
    open();
    run("localStorage.setItem('zolt.lang', 'en'); return true;");
    ASSERT_TRUE(desktop->refresh().has_value());
    page("await until('the page', () => !$('#splash') && $('#vault-state-text').textContent); return true;");
  }

  // The helpers are put in front of the body, so they share its scope and the body can use them
  // without any set-up in the page. Values from C++ are passed by writing them as a JavaScript
  // constant at the head of the body.
  json page(const std::string& body) { return run(kVaultHelpers + body); }

  // Creates the vault through the dialog with this password (remember unchecked when asked).
  void create_vault(const std::string& password) {
    // Dumping the password as JSON yields a quoted and escaped JavaScript literal, so quotes or
    // backslashes in it cannot break the script. Unchecking remember keeps the key from being
    // stored, whatever the box held by default.
    const json r = page("const password = " + json(password).dump() + R"JS(;
      click($('#vault-create'));
      await until('the create dialog', () => isOpen('vault-dialog'));
      type(field('#vault-form', 'password'), password);
      type(field('#vault-form', 'confirm'), password);
      field('#vault-form', 'remember').checked = false;
      await vaultConfirm();
      await until('the open vault', () => state().startsWith('Vault open'));
      return { open: isOpen('vault-dialog'), state: state() };)JS");
    // The vault can be open while the dialog is still showing, so its closing is checked
    // separately from the state text.
    ASSERT_EQ(r["open"], false) << r;
  }

  // Saves a connection through the back-end and reloads the page so that it shows it.
  json save_connection(const json& connection, const json& secret) {
    // The reload that follows closes any dialog and returns the manager to its initial tab, so
    // callers have to open it again. The vault itself stays unlocked, because that state lives in
    // the back-end: callers go on to use the manager without a new unlock. A null secret is for
    // connections that have none of their own, such as those using a key from the vault.
    const json r = page("return await ipc.invoke('tree_save_connection', " +
                        json({{"connection", connection}, {"secret", secret}, {"forgetSecret", false}}).dump() + ");");
    EXPECT_TRUE(desktop->refresh().has_value());
    page("await until('the page', () => !$('#splash') && $('#vault-state-text').textContent); return true;");
    return r;
  }

  // A WebDriver screenshot of the window as a PNG under /tmp; its path.
  std::string screenshot(const std::string& name) {
    // WebDriver returns the PNG as base64 text inside the JSON reply, so it has to be decoded
    // before it is written.
    auto shot = desktop->command("GET", "/screenshot");
    EXPECT_TRUE(shot.has_value()) << shot.error();
    if (!shot) return "";
    const std::string text = shot->get<std::string>();
    // Base64 turns three bytes into four characters, so a buffer as long as the text is always
    // large enough: 400 characters decode to at most 300 bytes.
    std::string png(text.size(), '\0');
    size_t length = 0;
    // With no list of characters to ignore and no end pointer, libsodium returns an error unless
    // the whole text decodes, so a truncated or altered reply is noticed. The original variant is
    // the standard alphabet with padding.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), text.data(), text.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // The buffer was sized for the text, so the unused tail is cut off; otherwise the file would
    // end in zero bytes.
    png.resize(length);
    // The name is fixed for a given picture, so a new run overwrites the file of the previous one.
    // The temporary stream below closes at the end of its statement, which means the file is
    // complete when the path is returned.
    const std::string path = "/tmp/halcyra-vault-" + name + ".png";
    std::ofstream(path, std::ios::binary) << png;
    return path;
  }

  // Read by SetUp and TearDown, so a derived fixture has to set it in its constructor; a test body
  // would be too late.
  bool with_keystore_ = false;
  // Started only when with_keystore_ is set, and stopped in TearDown. It therefore keeps running
  // while a test closes and reopens the application, which is what lets a remembered key be found
  // again.
  halcyra_test::SecretServicePeer keyring_;
  // Holds key files, exports and backups apart from the application's data folder, so that a
  // backup is still there after the desktop that wrote it has been dropped.
  hal::testing::TempDir files_;

 private:
  // Empty when the variable was not set at all.
  std::optional<std::string> saved_bus_;
};

class VaultWithKeystore : public VaultApp {
 protected:
  // GoogleTest constructs the fixture before calling SetUp, so the flag is in place when the
  // choice of bus is made.
  VaultWithKeystore() { with_keystore_ = true; }
};

json ssh_connection(const std::string& id, const std::string& name, const json& auth) {
  return {{"id", id},   {"folderId", nullptr}, {"name", name},   {"protocol", "ssh"}, {"host", "127.0.0.1"},
          {"port", 22}, {"username", "ops"},   {"sshAuth", auth}};
}

// Stream buffer iterators keep whitespace and line breaks, which a PEM text needs. A file that
// does not exist reads as an empty string rather than an error, so the function can be polled
// while a file is still to be written.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Walks one vault through its states in order: missing, unlocked, locked, unlocked again, and
// locked after a restart. Every step starts from the dialog and the state the step before left
// behind, so the scripts cannot be reordered.
TEST_F(VaultApp, CreateRefusesShortAndMismatchedPasswordsThenLockAndUnlock) {
  start();
  // Each refused attempt breaks one rule alone. The first pair is equal but has seven characters,
  // one short of the limit; the second has the required eight and differs in its last character.
  // The status is then asked of the back-end, so a vault made behind the dialog's error would show
  // up.
  json r = page(R"JS(
    const before = { state: state(), create: shown('vault-create'), restore: shown('vault-restore'),
                     unlock: shown('vault-unlock'), open: shown('vault-open'), lock: shown('vault-lock') };
    click($('#vault-create'));
    await until('the create dialog', () => isOpen('vault-dialog'));
    const dialog = { title: $('#vault-title').textContent, ok: $('#vault-ok').textContent,
                     remember: shown('vault-remember-row'), confirm: shown('vault-confirm-row'), next: shown('vault-new-row') };
    type(field('#vault-form', 'password'), 'seven77');
    type(field('#vault-form', 'confirm'), 'seven77');
    await vaultConfirm();
    const tooShort = $('#vault-error').textContent;
    type(field('#vault-form', 'password'), 'eight888');
    type(field('#vault-form', 'confirm'), 'eight889');
    await vaultConfirm();
    const mismatch = $('#vault-error').textContent;
    const stillOpen = isOpen('vault-dialog');
    const beforeCreate = (await ipc.invoke('tree_list', {})).vault.status;
    return { before, dialog, tooShort, mismatch, stillOpen, beforeCreate };)JS");
  // With no vault, creating and restoring are offered and nothing that needs an existing one is
  // shown.
  EXPECT_EQ(r["before"], json::parse(R"({"state": "No vault yet", "create": true, "restore": true, "unlock": false,
                                         "open": false, "lock": false})"));
  EXPECT_EQ(r["dialog"], json::parse(R"({"title": "Create vault", "ok": "Create", "remember": false, "confirm": true,
                                         "next": false})"))
      << "without a keystore the remember choice is hidden";
  EXPECT_EQ(r["tooShort"], "Use at least 8 characters.");
  EXPECT_EQ(r["mismatch"], "The passwords don't match.");
  EXPECT_EQ(r["stillOpen"], true);
  EXPECT_EQ(r["beforeCreate"], "missing") << "the checks stop before any command";
  const std::string shot = screenshot("create-mismatch");
  EXPECT_FALSE(shot.empty());

  // Only the confirmation is typed again, so this also depends on the password field keeping its
  // value through the refusal.
  r = page(R"JS(
    type(field('#vault-form', 'confirm'), 'eight888');
    await vaultConfirm();
    await until('the open vault', () => state().startsWith('Vault open'));
    return { open: isOpen('vault-dialog'), state: state(), lock: shown('vault-lock'), manager: shown('vault-open'),
             create: shown('vault-create'), status: $('#vault-state').dataset.status };)JS");
  EXPECT_EQ(r["open"], false);
  // Both counts are zero and take the plural; the restore test covers the singular with "1
  // password".
  EXPECT_EQ(r["state"], "Vault open · 0 passwords · 0 keys");
  EXPECT_EQ(r["status"], "unlocked");
  EXPECT_EQ(r["lock"], true);
  EXPECT_EQ(r["manager"], true);
  EXPECT_EQ(r["create"], false);
  // The page's state alone would not prove that the vault was written to disk, so the file is
  // looked for as well.
  EXPECT_TRUE(std::filesystem::exists(desktop->app_dir() / "vault.bin"));

  // Lock: the confirmation is asked (answered OK from the queue), then the state follows.
  r = page(R"JS(
    await answer('message', true);
    click($('#vault-lock'));
    await until('the locked vault', () => state() === 'Vault locked');
    const asked = (await answered()).at(-1);
    return { asked, unlock: shown('vault-unlock'), status: (await ipc.invoke('tree_list', {})).vault.status };)JS");
  // The last entry of the answer log is the most recent dialog, so the message checked here is the
  // one raised by the lock button.
  EXPECT_EQ(r["asked"]["kind"], "message");
  EXPECT_EQ(r["asked"]["args"]["message"],
            "Lock the vault? The vault password will be asked again to use the saved passwords.");
  EXPECT_EQ(r["asked"]["args"]["buttons"], "okCancel");
  EXPECT_EQ(r["unlock"], true);
  // Asked of the back-end as well as the status bar, to show that the vault itself is locked and
  // not just displayed so.
  EXPECT_EQ(r["status"], "locked");

  // Unlock: a wrong password keeps the dialog open with the back-end's message; the right one opens the vault.
  r = page(R"JS(
    click($('#vault-unlock'));
    await until('the unlock dialog', () => isOpen('vault-dialog'));
    const title = $('#vault-title').textContent, remember = shown('vault-remember-row');
    type(field('#vault-form', 'password'), 'not the password');
    await vaultConfirm();
    const wrong = $('#vault-error').textContent, stillOpen = isOpen('vault-dialog');
    type(field('#vault-form', 'password'), 'eight888');
    await vaultConfirm();
    await until('the open vault', () => state().startsWith('Vault open'));
    return { title, remember, wrong, stillOpen, open: isOpen('vault-dialog') };)JS");
  EXPECT_EQ(r["title"], "Unlock vault");
  EXPECT_EQ(r["remember"], false);
  EXPECT_EQ(r["wrong"], "Wrong vault password");
  EXPECT_EQ(r["stillOpen"], true);
  EXPECT_EQ(r["open"], false);

  // Without a remembered key the next start finds the vault locked and asks for the password at once.
  ASSERT_TRUE(desktop->close().has_value());
  // open() is used instead of start() because nothing must touch the page before the dialog
  // appears: no reload and no click, just the wait for it to come up by itself.
  open();
  r = page(R"JS(
    await until('the unlock dialog at start', () => !$('#splash') && isOpen('vault-dialog'));
    return { title: $('#vault-title').textContent, state: state() };)JS");
  EXPECT_EQ(r["title"], "Unlock vault");
  EXPECT_EQ(r["state"], "Vault locked");
}

// The counterpart of the restart at the end of the previous test: with a credential store
// available and the box left checked, the same close and open ends in an open vault.
TEST_F(VaultWithKeystore, ARememberedKeyOpensTheVaultAtTheNextStart) {
  start();
  // The script reads the remember box but never clicks it, so the key is stored on the strength of
  // the default, which is checked when a store is available.
  json r = page(R"JS(
    click($('#vault-create'));
    await until('the create dialog', () => isOpen('vault-dialog'));
    const remember = { shown: shown('vault-remember-row'), checked: field('#vault-form', 'remember').checked };
    type(field('#vault-form', 'password'), 'remembered pw');
    type(field('#vault-form', 'confirm'), 'remembered pw');
    await vaultConfirm();
    await until('the open vault', () => state().startsWith('Vault open'));
    return { remember, keystore: (await ipc.invoke('tree_list', {})).vault.keystoreError };)JS");
  EXPECT_EQ(r["remember"], json::parse(R"({"shown": true, "checked": true})"));
  EXPECT_EQ(r["keystore"], nullptr);

  ASSERT_TRUE(desktop->close().has_value());
  open();
  // The absence of a dialog cannot be waited for, so the script pauses after the page is ready to
  // give an unwanted unlock dialog time to appear before looking.
  r = page(R"JS(
    await until('the page', () => !$('#splash') && $('#vault-state-text').textContent);
    await sleep(300);
    return { state: state(), dialog: isOpen('vault-dialog') };)JS");
  EXPECT_EQ(r["state"], "Vault open · 0 passwords · 0 keys");
  EXPECT_EQ(r["dialog"], false) << "no password is asked with a remembered key";
}

// Follows one saved password through the manager: hidden, revealed after the vault password is
// confirmed, copied, replaced and erased. The authorisation obtained in the first script is what
// the second one relies on.
TEST_F(VaultApp, TheManagerRevealsWithReauthorisationChangesAndForgetsASecret) {
  start();
  create_vault("manager pw 1");
  // The id is fixed because a later script asks the back-end for this connection's secret by the
  // same id.
  save_connection(ssh_connection("0b6f3f3e-2d7a-4d4e-9a55-5f7f2d0c1a01", "web-1", {{"kind", "password"}}),
                  "hunter2-secret");
  // The row is looked up again after the reveal instead of reusing the earlier element, so the
  // check holds even if the list has been drawn anew.
  json r = page(R"JS(
    click($('#vault-open'));
    await until('the manager', () => isOpen('vault-manager') && rowOf('web-1'));
    const row = rowOf('web-1');
    const first = { count: $('#vm-count-secrets').textContent, sub: row.querySelector('.vm-sub').textContent,
                    secret: row.querySelector('.vm-secret').textContent, auth: $('#vm-auth-state').textContent };
    click(action(row, 'Show password'));
    await until('the authorize dialog', () => isOpen('vault-dialog'));
    const title = $('#vault-title').textContent;
    type(field('#vault-form', 'password'), 'wrong password');
    await vaultConfirm();
    const wrong = $('#vault-error').textContent;
    type(field('#vault-form', 'password'), 'manager pw 1');
    await vaultConfirm();
    await until('the revealed secret', () => rowOf('web-1').querySelector('.vm-secret.shown'));
    return { first, title, wrong, revealed: rowOf('web-1').querySelector('.vm-secret').textContent,
             auth: $('#vm-auth-state').textContent };)JS");
  EXPECT_EQ(r["first"]["count"], "1");
  EXPECT_EQ(r["first"]["sub"], "ops@127.0.0.1:22 · password");
  // The mask has fewer dots than the fourteen characters of the secret, so it is not drawn with
  // one dot per character.
  EXPECT_EQ(r["first"]["secret"], "••••••••••");
  EXPECT_EQ(r["first"]["auth"], "Viewing, copying or exporting asks for the vault password.");
  EXPECT_EQ(r["title"], "Confirm the vault password");
  EXPECT_EQ(r["wrong"], "Wrong vault password");
  EXPECT_EQ(r["revealed"], "hunter2-secret");
  // The text is compared up to the first digit of the duration and no further; the full text is
  // printed if that fails.
  EXPECT_TRUE(r["auth"].get<std::string>().starts_with("Password confirmed: viewing and exporting allowed for 1"))
      << r["auth"];
  screenshot("manager-revealed");

  // Within the window a second reveal asks nothing; the change goes through the prompt.
  r = page(R"JS(
    click(action(rowOf('web-1'), 'Hide'));
    await until('the hidden secret', () => !rowOf('web-1').querySelector('.vm-secret.shown'));
    click(action(rowOf('web-1'), 'Show password'));
    await until('the revealed secret', () => rowOf('web-1').querySelector('.vm-secret.shown'));
    const asked = isOpen('vault-dialog');
    await ipc.invoke('plugin:clipboard-manager|write_text', { text: 'something else' });
    click(action(rowOf('web-1'), 'Copy password (the clipboard is cleared after 30s)'));
    let copied = '';
    for (let i = 0; i < 400 && copied !== 'hunter2-secret'; i++) {
      await sleep(50);
      copied = await ipc.invoke('plugin:clipboard-manager|read_text', {});
    }
    click(action(rowOf('web-1'), 'Change password'));
    await until('the prompt', () => isOpen('prompt-dialog'));
    const prompt = { title: $('#prompt-title').textContent, label: $('#prompt-label').textContent,
                     type: field('#prompt-form', 'value').type, ok: $('#prompt-ok').textContent };
    click($('#prompt-ok'));
    await until('the prompt error', () => $('#prompt-error').textContent);
    const empty = $('#prompt-error').textContent;
    type(field('#prompt-form', 'value'), 'new-secret-42');
    click($('#prompt-ok'));
    await until('the prompt to close', () => !isOpen('prompt-dialog'));
    await until('the row again', () => rowOf('web-1') && !rowOf('web-1').querySelector('.vm-secret.shown'));
    const stored = await ipc.invoke('vault_reveal_secret', { connectionId: '0b6f3f3e-2d7a-4d4e-9a55-5f7f2d0c1a01' });
    return { asked, copied, prompt, empty, stored };)JS");
  // Revealing again after hiding must not bring up the authorise dialog, since the password was
  // confirmed a moment ago.
  EXPECT_EQ(r["asked"], false);
  // The clipboard was filled with other text first, so finding the secret there proves that the
  // button put it there. The script polls for up to 400 × 50 ms, 20 seconds plus the time of the
  // reads, which is shorter than the 30 seconds after which the button's label says it is cleared.
  EXPECT_EQ(r["copied"], "hunter2-secret");
  // The input type matters here: a password field keeps the new value from being readable while it
  // is typed.
  EXPECT_EQ(r["prompt"], json::parse(R"({"title": "New password — web-1", "label": "Password", "type": "password",
                                         "ok": "Save"})"));
  // An empty value is refused inside the prompt, which stays open, so the script types the new one
  // without clicking the button again.
  EXPECT_EQ(r["empty"], "Enter the new password.");
  // Read from the back-end because the manager hides the secret again after a change, so the row
  // could not show which value was kept.
  EXPECT_EQ(r["stored"], "new-secret-42");

  // Forget: confirmed from the queue; the list empties and the back-end no longer holds the secret.
  r = page(R"JS(
    await answer('message', true);
    click(action(rowOf('web-1'), 'Forget password'));
    await until('the empty list', () => $('#vm-list .vm-empty'));
    const asked = (await answered()).at(-1).args.message;
    return { asked, empty: $('#vm-list').textContent, state: state(),
             saved: (await ipc.invoke('tree_list', {})).savedSecrets };)JS");
  EXPECT_EQ(r["asked"], "Erase the saved password for “web-1”?");
  EXPECT_NE(r["empty"].get<std::string>().find("No saved passwords"), std::string::npos) << r["empty"];
  // The count falls from one back to zero, so the status bar follows a change made in the manager.
  EXPECT_EQ(r["state"], "Vault open · 0 passwords · 0 keys");
  EXPECT_EQ(r["saved"], json::array());
}

// Brings three keys in, one by each source (generated, from a file, pasted), then uses the first
// for a connection, to have its deletion refused, and the second for renaming and exporting. The
// expected counts of two and three depend on this order.
TEST_F(VaultApp, KeysAreGeneratedImportedRenamedExportedAndAKeyInUseIsNotDeleted) {
  // The base name matters: the import is expected to propose "id_test", the file name without its
  // folder and extension.
  const auto keyfile = files_.path() / "id_test.pem";
  // The empty -N gives a key without a passphrase and keeps ssh-keygen from asking for one, which
  // would stall the test. The path is quoted for the shell.
  const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -C imported@test -f '" + keyfile.string() + "'";
  ASSERT_EQ(std::system(keygen.c_str()), 0);
  const auto locked = files_.path() / "locked_key";
  // This key does have a passphrase, with a space in it, to be pasted later both without and with
  // the right answer.
  const std::string keygen_locked = "ssh-keygen -q -t ed25519 -N 'key phrase' -C locked@test -f '" + locked.string() +
                                    "'";
  ASSERT_EQ(std::system(keygen_locked.c_str()), 0);
  start();
  create_vault("keys password");

  // The rows are read twice, once as the dialog opens, with the file source chosen, and once after
  // switching to generating, to show that the form follows the source. Confirming without a name
  // comes before the name is typed, so the refusal is seen on the otherwise complete form.
  json r = page(R"JS(
    click($('#vault-open'));
    await until('the manager', () => isOpen('vault-manager'));
    click($('input[name="vm-tab"][value="keys"]'));
    await until('the keys tab', () => shown('vm-add-key'));
    await sleep(100);
    const tabLook = [...document.querySelectorAll('input[name="vm-tab"]')]
        .map((radio) => getComputedStyle(radio.closest('label')).backgroundColor);
    const empty = $('#vm-list').textContent;
    click($('#vm-add-key'));
    await until('the key dialog', () => isOpen('key-dialog'));
    const fileRows = { path: shown('key-file-row'), pem: shown('key-pem-row'), comment: shown('key-comment-row'),
                       ok: $('#key-ok').textContent };
    click($('input[name="source"][value="generate"]'));
    const generateRows = { path: shown('key-file-row'), passphrase: shown('key-passphrase-row'),
                           comment: shown('key-comment-row'), ok: $('#key-ok').textContent };
    click($('#key-ok'));
    await until('the key error', () => $('#key-error').textContent);
    const nameRequired = $('#key-error').textContent;
    type(field('#key-form', 'name'), 'laptop key');
    return { empty, fileRows, generateRows, nameRequired, tabLook };)JS");
  // The script stops with the form filled but not confirmed, so the picture shows the dialog in
  // that state; the next script goes on from there.
  screenshot("key-dialog-generate");
  // update() merges the new result into the earlier one, so the values gathered before the
  // screenshot can still be checked below. The two scripts return different names, so nothing is
  // overwritten.
  r.update(page(R"JS(
    click($('#key-ok'));
    await until('the generated key', () => !isOpen('key-dialog') && rowOf('laptop key'));
    return { keys: (await ipc.invoke('tree_list', {})).vaultKeys };)JS"));
  EXPECT_NE(r["empty"].get<std::string>().find("No SSH keys in the vault"), std::string::npos);
  ASSERT_EQ(r["tabLook"].size(), 2u);
  EXPECT_NE(r["tabLook"][0], r["tabLook"][1]) << "the chosen tab looks chosen: " << r["tabLook"];
  EXPECT_EQ(r["fileRows"], json::parse(R"({"path": true, "pem": false, "comment": false, "ok": "Add"})"));
  EXPECT_EQ(r["generateRows"],
            json::parse(R"({"path": false, "passphrase": false, "comment": true, "ok": "Generate and save"})"));
  EXPECT_EQ(r["nameRequired"], "Give the key a name.");
  ASSERT_EQ(r["keys"].size(), 1u);
  EXPECT_EQ(r["keys"][0]["algorithm"], "ssh-ed25519");
  EXPECT_TRUE(r["keys"][0]["publicKey"].get<std::string>().ends_with(" laptop key")) << "the name is the comment";
  // Kept for the connection saved further down, which refers to the key by its id rather than its
  // name.
  const std::string generated = r["keys"][0]["id"];

  // Import the file made by ssh-keygen: the picked path names the key.
  r = page("const keyfile = " + json(keyfile.string()).dump() + R"JS(;
    click($('#vm-add-key'));
    await until('the key dialog', () => isOpen('key-dialog'));
    await answer('open', keyfile);
    click($('#key-pick'));
    await until('the picked file', () => field('#key-form', 'path').value);
    const name = field('#key-form', 'name').value;
    const picked = (await answered()).at(-1);
    click($('#key-ok'));
    await until('the imported key', () => !isOpen('key-dialog') && rowOf('id_test'));
    return { name, picked, count: $('#vm-count-keys').textContent, state: state(),
             sub: rowOf('id_test').querySelector('.vm-sub').textContent };)JS");
  EXPECT_EQ(r["name"], "id_test");
  EXPECT_EQ(r["picked"]["kind"], "open");
  EXPECT_EQ(r["picked"]["args"]["options"]["title"], "Choose the private key");
  // The generated key and the imported one.
  EXPECT_EQ(r["count"], "2");
  EXPECT_EQ(r["state"], "Vault open · 0 passwords · 2 keys");
  // The fingerprint differs with every key pair, so only its prefix is checked.
  EXPECT_NE(r["sub"].get<std::string>().find("SHA256:"), std::string::npos);
  EXPECT_NE(r["sub"].get<std::string>().find("not used by any connection"), std::string::npos);
  screenshot("manager-keys");

  // A pasted key protected by a passphrase needs it; given, the key shows its passphrase chip.
  r = page("const pem = " + json(read_text(locked)).dump() + R"JS(;
    click($('#vm-add-key'));
    await until('the key dialog', () => isOpen('key-dialog'));
    click($('input[name="source"][value="paste"]'));
    const rows = { path: shown('key-file-row'), pem: shown('key-pem-row'), passphrase: shown('key-passphrase-row') };
    type(field('#key-form', 'name'), 'locked');
    type(field('#key-form', 'pem'), pem);
    click($('#key-ok'));
    await until('the refusal', () => $('#key-error').textContent);
    const refused = $('#key-error').textContent;
    type(field('#key-form', 'passphrase'), 'key phrase');
    click($('#key-ok'));
    // The passphrase's key derivation, in the sanitizer build on a busy machine, may take a while.
    await until('the pasted key', () => !isOpen('key-dialog') && rowOf('locked'), 60000);
    return { rows, refused, chips: [...rowOf('locked').querySelectorAll('.chip')].map((c) => c.textContent) };)JS");
  // Pasting swaps the file row for the text row and keeps the passphrase row, which generating
  // hides.
  EXPECT_EQ(r["rows"], json::parse(R"({"path": false, "pem": true, "passphrase": true})"));
  EXPECT_EQ(r["refused"], "The key is protected by a passphrase: enter it");
  // The whole array is compared, so an extra chip or another order would fail too.
  EXPECT_EQ(r["chips"], json::array({"ssh-ed25519", "with passphrase"}));

  // A key used by a connection: the delete button names the users and the back-end refuses it, naming them.
  save_connection(
      ssh_connection("5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "prod-db", {{"kind", "vaultKey"}, {"keyId", generated}}),
      nullptr);
  // Saving the connection reloaded the page, so the manager and its keys tab are opened again. Two
  // answers are queued because deleting raises two boxes: the confirmation, then the refusal. The
  // loop waits for a log of three entries, the file chooser from the import and these two, and the
  // last two are returned.
  r = page(R"JS(
    click($('#vault-open'));
    await until('the manager', () => isOpen('vault-manager'));
    click($('input[name="vm-tab"][value="keys"]'));
    await until('the key', () => rowOf('laptop key'));
    const row = rowOf('laptop key');
    const tip = row.querySelector('button.danger').getAttribute('aria-label');
    const sub = row.querySelector('.vm-sub').textContent;
    await answer('message', true);
    await answer('message', true);
    click(row.querySelector('button.danger'));
    for (let i = 0; i < 500 && (await answered()).length < 3; i++) await sleep(50);
    const asked = (await answered()).slice(-2).map((d) => d.args.message);
    return { tip, sub, asked, keys: (await ipc.invoke('tree_list', {})).vaultKeys.length };)JS");
  EXPECT_EQ(r["tip"], "In use by prod-db");
  EXPECT_TRUE(r["sub"].get<std::string>().ends_with(" · used by prod-db")) << r["sub"];
  ASSERT_EQ(r["asked"].size(), 2u);
  EXPECT_EQ(r["asked"][0], "Delete the key “laptop key” from the vault? Without a backup, it cannot be recovered.");
  EXPECT_NE(r["asked"][1].get<std::string>().find("prod-db"), std::string::npos) << r["asked"][1];
  // The laptop key, the imported one and the pasted one are still there, so the refused deletion
  // removed nothing.
  EXPECT_EQ(r["keys"], 3);

  // Rename, then export the private key (the first authorised action asks for the password).
  const auto exported = files_.path() / "exported.pem";
  // The save path is queued before the export is clicked, so the answer is ready whenever the
  // chooser opens after the password is confirmed. The loop then waits until the newest log entry
  // is a save, since the one before it was a message. Renaming goes through without the vault
  // password.
  r = page("const exported = " + json(exported.string()).dump() + R"JS(;
    click(action(rowOf('id_test'), 'Rename'));
    await until('the prompt', () => isOpen('prompt-dialog'));
    const initial = field('#prompt-form', 'value').value;
    type(field('#prompt-form', 'value'), 'My key/2024');
    click($('#prompt-ok'));
    await until('the renamed key', () => !isOpen('prompt-dialog') && rowOf('My key/2024'));
    await answer('save', exported);
    click(action(rowOf('My key/2024'), 'Export private key…'));
    await until('the authorize dialog', () => isOpen('vault-dialog'));
    type(field('#vault-form', 'password'), 'keys password');
    await vaultConfirm();
    for (let i = 0; i < 500 && (await answered()).at(-1).kind !== 'save'; i++) await sleep(50);
    return { initial, save: (await answered()).at(-1) };)JS");
  // The prompt opens with the current name filled in.
  EXPECT_EQ(r["initial"], "id_test");
  EXPECT_EQ(r["save"]["kind"], "save");
  // The space and the slash of "My key/2024" each become an underscore and ".pem" is added, so the
  // name cannot be taken for a path with a folder in it.
  EXPECT_EQ(r["save"]["args"]["options"]["defaultPath"], "My_key_2024.pem");
  // The file is written after the answer: whole once it holds the key's last line.
  hal::testing::eventually([&] { return read_text(exported).find("-----END") != std::string::npos; });
  const std::string pem = read_text(exported);
  // The label is matched without its beginning, so both "PRIVATE KEY" and "OPENSSH PRIVATE KEY"
  // are accepted. The check prints what was read if it fails.
  EXPECT_NE(pem.find("PRIVATE KEY-----"), std::string::npos) << pem;
}

// Makes a vault with one connection and its password, backs it up, then drops that desktop and
// restores into another. What is found at the end can only have come from the backup file.
TEST_F(VaultApp, ABackupRestoresIntoANewDataFolder) {
  start();
  create_vault("backup password");
  save_connection(ssh_connection("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d", "backed-up", {{"kind", "password"}}),
                  "saved-secret");
  const auto backup = files_.path() / "vault-backup.zoltvault";
  // The first save answer is null, which stands for a cancelled chooser. The second attempt
  // confirms without typing the password again, so it also depends on the dialog keeping it. The
  // log then ends with the save chooser followed by the message that reports the result, which is
  // why they are taken from the last two places.
  json r = page("const backup = " + json(backup.string()).dump() + R"JS(;
    click($('#vault-open'));
    await until('the manager', () => isOpen('vault-manager'));
    click($('#vm-backup'));
    await until('the backup dialog', () => isOpen('vault-dialog'));
    const title = $('#vault-title').textContent, ok = $('#vault-ok').textContent;
    await answer('save', null);
    type(field('#vault-form', 'password'), 'backup password');
    await vaultConfirm();
    const afterCancel = isOpen('vault-dialog');
    await answer('save', backup);
    await answer('message', true);
    await vaultConfirm();
    await until('the dialog to close', () => !isOpen('vault-dialog'));
    for (let i = 0; i < 500 && (await answered()).at(-1).kind !== 'message'; i++) await sleep(50);
    const log = await answered();
    return { title, ok, afterCancel, save: log.at(-2), saved: log.at(-1).args.message };)JS");
  EXPECT_EQ(r["title"], "Vault backup");
  EXPECT_EQ(r["ok"], "Choose where to save…");
  EXPECT_EQ(r["afterCancel"], true) << "a cancelled save dialog leaves the vault dialog open";
  // The date takes ten characters and a terminator, so sixteen bytes are enough.
  char today[16];
  const std::time_t now = std::time(nullptr);
  // The date in the proposed name is expected in UTC, not local time.
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  EXPECT_EQ(r["save"]["args"]["options"]["defaultPath"], std::string("halcyra-backup-") + today + ".zoltvault");
  EXPECT_EQ(r["save"]["args"]["options"]["filters"],
            json::parse(R"([{"name": "Halcyra backup", "extensions": ["zoltvault"]}])"));
  EXPECT_EQ(r["saved"], "Backup saved to:\n" + backup.string());
  // The rest of the test has nothing to restore without this file, so it ends here if the file is
  // absent.
  ASSERT_TRUE(std::filesystem::exists(backup));

  // A new machine: a fresh data folder with no vault adopts the backup.
  desktop.reset();
  // The new desktop is moved into the member before start() is called, because start() and page()
  // work on that member. The language is set again there too, as the new data folder holds no
  // stored choice.
  auto fresh = hal::testing::Desktop::start();
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  desktop = std::move(*fresh);
  start();
  // Restoring asks for the file first and the password second, so the file's path is queued before
  // the click and the dialog that follows can already name it.
  r = page("const backup = " + json(backup.string()).dump() + R"JS(;
    await answer('open', backup);
    click($('#vault-restore'));
    await until('the restore dialog', () => isOpen('vault-dialog'));
    return { hint: $('#vault-hint').textContent, title: $('#vault-title').textContent };)JS");
  screenshot("restore-dialog");
  // Merged into the earlier result, so the title and the hint read before the screenshot remain
  // available. Names are read from the back-end and from the tree on the page.
  r.update(page(R"JS(
    type(field('#vault-form', 'password'), 'backup password');
    await vaultConfirm();
    await until('the open vault', () => state().startsWith('Vault open'));
    const tree = await ipc.invoke('tree_list', {});
    return { state: state(), names: tree.connections.map((c) => c.name), treeText: $('#tree').textContent };)JS"));
  EXPECT_EQ(r["title"], "Restore backup");
  EXPECT_EQ(r["hint"],
            "This computer has no vault yet: it will adopt the backup's vault, with the same password.\n\nFile: " +
                backup.string());
  // The saved password came back along with the vault, and a count of one takes the singular.
  EXPECT_EQ(r["state"], "Vault open · 1 password · 0 keys");
  // Connections travel in the backup too, not just their secrets.
  EXPECT_EQ(r["names"], json::array({"backed-up"}));
  // The tree has to show the restored connection without a reload, since the script does none.
  EXPECT_NE(r["treeText"].get<std::string>().find("backed-up"), std::string::npos);
  screenshot("restored");
}

}  // namespace
