// End to end: the copilot's settings dialog, its chat history and its MCP side in the application itself, under
// Xvfb and WebKitWebDriver on a fresh data folder whose settings file points the providers at the stand-in in
// this process. The program's log output is kept in a file, so that a test can show that a key never reaches it.

#include "fixture.hpp"
#include "support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/provider_peer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Recorded provider answers lie here, one folder for each provider; sse() and json_reply() build
// their paths as this folder, then the provider, then the file.
const fs::path kProviders = fs::path(HALCYRA_TEST_DATA) / "providers";

// page() puts this text in front of each script, so a script body calls these functions directly.
// Both share one scope: a body that declares a const with a name used here, such as text or field,
// would not parse. savePort() returns with the dialog still open once the chip matches, so its
// caller can read the fields. After 100 rounds it returns without an error, and the caller's check
// of the chip is what reports the failure.
const std::string kCopilotSettingsHelpers = std::string(hal::testing::kPageHelpers) + R"JS(
  const field = (name) => $('#copilot-form').elements.namedItem(name);
  const text = (id) => document.getElementById(id).textContent;
  const copilot = () => window.__HALCYRA_TEST__.copilot;
  const showPanel = async () => {
    if ($('#copilot').hidden) $('#btn-copilot').click();
    await until('the panel', () => !$('#copilot').hidden && !$('#cp-approval').disabled);
  };
  const openSettings = async () => {
    await showPanel();
    $('#cp-settings').click();
    await until('the settings dialog', () => isOpen('copilot-dialog') && $('#cps-mcp-state').textContent);
  };
  const pick = (provider) => {
    const radio = $(`#copilot-form input[name="provider"][value="${provider}"]`);
    radio.click();
  };
  const save = () => $('#copilot-form button[value="save"]').click();
  // Sends a message and waits for the end of its turn (the message and one answer or error more).
  const send = async (message) => {
    const before = copilot().items().length;
    type($('#cp-text'), message);
    $('#cp-send').click();
    await until('the end of the turn', () => !copilot().busy() && copilot().items().length >= before + 2);
  };
  const messages = () => [...document.querySelectorAll('#cp-messages > *')].map((m) => m.textContent.trim());
  const historyRows = () => [...document.querySelectorAll('#cp-history-rows .cp-history-row')].map((r) => ({
      title: r.querySelector('.cp-history-title').textContent, meta: r.querySelector('.cp-history-meta').textContent,
      current: r.classList.contains('current') }));
  const language = async (label) => {
    $('#btn-lang').click();
    await until('the language menu', () => document.querySelector('.context-menu'));
    [...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.textContent.includes(label)).click();
  };
  // Saves the MCP server on a port, then opens the dialog until its chip starts with the text (the server
  // restarts after the reply).
  const savePort = async (port, chip) => {
    await openSettings();
    field('mcpEnabled').checked = true;
    type(field('mcpPort'), String(port));
    save();
    await until('the closed dialog', () => !isOpen('copilot-dialog'));
    for (let i = 0; i < 100; i++) {
      await openSettings();
      if (text('cps-mcp-state').startsWith(chip)) return;
      $('#copilot-dialog [data-close]').click();
      await sleep(100);
    }
  };
)JS";

json settings_file(const std::string& provider, const std::string& base, bool mcp = false, int port = 47821) {
  return {{"provider", provider},
          {"models", {{"anthropic", "claude-sonnet-5-5"}, {"openai", "gpt-5"}, {"ollama", "qwen2.5vl"}}},
          {"anthropicBaseUrl", base},
          {"openaiBaseUrl", base + "/v1"},
          {"ollamaBaseUrl", base},
          {"approval", "ask"},
          {"mcpEnabled", mcp},
          {"mcpPort", port},
          {"mcpToken", std::string(48, 'a')}};
}

// Replays a recorded stream in pieces, so the program has to join events as it would from a real
// provider. Status and content type stay at the defaults of PeerResponse.
hal::testing::PeerResponse sse(const std::string& provider, const std::string& file) {
  hal::testing::PeerResponse r;
  r.chunks = hal::testing::transcript_chunks(kProviders / provider / file);
  return r;
}

// Unlike sse(), this names JSON as the content type and sends the recorded file as a single chunk:
// the answer to a request that doesn't stream.
hal::testing::PeerResponse json_reply(const std::string& provider, const std::string& file) {
  hal::testing::PeerResponse r;
  r.content_type = "application/json";
  r.chunks = {hal::testing::slurp_file(kProviders / provider / file)};
  return r;
}

// The fixture redirects two things that belong to the whole test process, the session bus address
// and the error stream, and child processes inherit both. They must therefore be set before the
// window starts and put back after it has ended. A test calls write_settings() first, then
// start(), and drives the dialog through page().
class CopilotSettingsApp : public hal::testing::WindowTest {
 protected:
  CopilotSettingsApp() : WindowTest(HALCYRA_APP) {}

  void SetUp() override {
    // No session bus: the vault key is not remembered, so a restart asks for the vault password.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_ = bus;
    // An address that leads nowhere is used instead of unsetting the variable, because D-Bus
    // libraries may look for a bus by themselves when it is missing.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halcyra-no-bus", 1);
    // The driver and the program it starts write to this process's error stream: into a file for the test.
    log_path_ = logs_.path() / "program.log";
    // Text still held in the stream's buffer has to reach the old target before descriptor 2 is
    // pointed at the file.
    std::fflush(stderr);
    // Keeps the original error stream open under another number, so that TearDown can put it back.
    saved_stderr_ = ::dup(STDERR_FILENO);
    // O_CLOEXEC applies to this descriptor alone. The copy that dup2 makes as descriptor 2 doesn't
    // carry the flag, so the driver and the program inherit the log as their error stream without
    // a second, stray descriptor to it.
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failure here leaves SetUp before the window is started. TearDown still runs and restores
    // the stream from the copy made above.
    ASSERT_GE(log, 0);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    // The base class comes last, since whatever it starts takes over the environment and the error
    // stream as they are at that moment.
    WindowTest::SetUp();
  }

  // The order matters: the desktop ends first, so that its processes stop writing to the log, then
  // the error stream comes back, and after that a failed test prints the log. Printed earlier, the
  // log would be written into itself.
  void TearDown() override {
    desktop.reset();
    std::fflush(stderr);
    // The value is still -1 when SetUp never got as far as copying the stream.
    if (saved_stderr_ >= 0) {
      ::dup2(saved_stderr_, STDERR_FILENO);
      ::close(saved_stderr_);
    }
    if (HasFailure()) std::fprintf(stderr, "--- the program's output ---\n%s\n", program_log().c_str());
    // A variable that was not set before is removed again, since an empty address is not the same
    // as none.
    if (saved_bus_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Reads the file afresh on each call. SetUp empties it once, and a restarted program goes on
  // writing through the same inherited stream, so the text covers the runs before and after
  // restart().
  std::string program_log() const { return hal::testing::read_file(log_path_); }

  // Call it before start(), so that the program finds the file when it opens. The folder may not
  // exist yet on a fresh data folder. The text is written as given, which lets a test store broken
  // JSON, and the temporary stream closes the file at the end of the statement.
  void write_settings(const std::string& text) {
    fs::create_directories(desktop->app_dir());
    std::ofstream(desktop->app_dir() / "copilot-settings.json", std::ios::binary) << text;
  }

  // Starts the application in English and waits for the first snapshot; `unlock` answers the vault password
  // that a locked vault asks for at start.
  void start(const std::optional<std::string>& unlock = std::nullopt) {
    open();
    // The language is stored first and the page loaded again, because the tests compare English
    // texts and the page has to come up with the choice already made.
    run("localStorage.setItem('zolt.lang', 'en'); return true;");
    ASSERT_TRUE(desktop->refresh().has_value());
    // The splash is gone and the vault's state has a text: from here on the scripts can rely on
    // the page being filled.
    page("await until('the page', () => !$('#splash') && $('#vault-state-text').textContent); return true;");
    if (unlock) {
      // Dumping the password as JSON yields a quoted and escaped JavaScript string, so quotes or
      // backslashes in it can't break the script. The same trick is used wherever a C++ string
      // goes into a script.
      page("const password = " + json(*unlock).dump() + R"JS(;
        await until('the unlock dialog', () => isOpen('vault-dialog'));
        type($('#vault-form').elements.namedItem('password'), password);
        $('#vault-ok').click();
        await until('the open vault', () => text('vault-state-text').startsWith('Vault open'));
        return true;)JS");
    }
  }

  void restart(const std::optional<std::string>& unlock = std::nullopt) {
    ASSERT_TRUE(desktop->close().has_value());
    start(unlock);
  }

  // Remembering is switched off, so a restart has to be given the same password again. Returning
  // means that the vault is open, and a key can be saved right away.
  void create_vault(const std::string& password) {
    page("const password = " + json(password).dump() + R"JS(;
      $('#vault-create').click();
      await until('the create dialog', () => isOpen('vault-dialog'));
      type($('#vault-form').elements.namedItem('password'), password);
      type($('#vault-form').elements.namedItem('confirm'), password);
      $('#vault-form').elements.namedItem('remember').checked = false;
      $('#vault-ok').click();
      await until('the open vault', () => text('vault-state-text').startsWith('Vault open'));
      return true;)JS");
  }

  json page(const std::string& body) { return run(kCopilotSettingsHelpers + body); }

  // Queues the answers that tests push and records the requests that arrive. The record grows over
  // the whole test: after one request from the Test button, the first turn is waited for with
  // wait_requests(2).
  hal::testing::ProviderPeer peer;

 private:
  hal::testing::TempDir logs_;
  fs::path log_path_;
  int saved_stderr_ = -1;
  // Empty when the variable was not set at the start, which TearDown tells apart from a set but
  // empty value.
  std::optional<std::string> saved_bus_;
};

// The steps build on each other and their order counts: the key is saved, used by the Test button,
// used by a turn, kept through a lock and a restart, and at the end searched for on disk and in
// the log.
TEST_F(CopilotSettingsApp, AKeyGoesToTheVaultOnlyAndServesTestAndTurns) {
  write_settings(settings_file("anthropic", peer.base()).dump(2));
  start();
  create_vault("copilot vault pw");
  // The clock makes the key different on each run, so a hit in a file or in the log can't stem
  // from fixed text. The constant prefix allows a second search at the end.
  const std::string key = "sk-e2e-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

  // OpenAI with the stand-in's base URL; the key is pasted and saved in the vault.
  json r = page("const key = " + json(key).dump() + R"JS(;
    await openSettings();
    const before = { provider: $('#copilot-form input[name="provider"]:checked').value, keyShown: !$('.cps-key').hidden,
                     urlShown: !field('baseUrl').closest('[data-providers]').hidden };
    pick('openai');
    const url = field('baseUrl').value, urlShown = !field('baseUrl').closest('[data-providers]').hidden;
    const chipBefore = text('cps-key-state'), removeBefore = $('#cps-remove-key').disabled;
    type(field('apiKey'), '  ' + key + '  ');
    $('#cps-save-key').click();
    await until('the saved key', () => text('cps-key-state') === 'Saved in the vault');
    return { before, url, urlShown, chipBefore, removeBefore, field: field('apiKey').value,
             remove: $('#cps-remove-key').disabled, keyError: text('cps-key-error') };)JS");
  // The settings file chose Anthropic, for which the dialog shows the key but hides the base URL.
  // Picking OpenAI brings the URL field into view with that provider's own address, before
  // anything is saved.
  EXPECT_EQ(r["before"], json::parse(R"({"provider": "anthropic", "keyShown": true, "urlShown": false})"));
  EXPECT_EQ(r["url"], peer.base() + "/v1");
  EXPECT_EQ(r["urlShown"], true);
  EXPECT_EQ(r["chipBefore"], "No key saved");
  // With no key in the vault there is nothing to remove; the button becomes usable once the key is
  // stored, as checked below.
  EXPECT_EQ(r["removeBefore"], true);
  EXPECT_EQ(r["field"], "") << "the key field is emptied once the key is stored";
  EXPECT_EQ(r["remove"], false);
  EXPECT_EQ(r["keyError"], "");

  // Test with the key field empty: the stored key is used; nothing is saved.
  const std::string file_before = hal::testing::read_file(desktop->app_dir() / "copilot-settings.json");
  // The answer is queued before the click, so it is there when the request comes in.
  peer.push(json_reply("openai", "oneshot.json"));
  r = page(R"JS(
    $('#cps-test').click();
    const testing = text('cps-test-result');
    await until('the test result', () => $('#cps-test-result').classList.contains('ok') || $('#cps-test-result').classList.contains('error'));
    return { testing, result: text('cps-test-result'), ok: $('#cps-test-result').classList.contains('ok') };)JS");
  // Read directly after the click without waiting, so the text has to be set before the program
  // starts to wait for the provider.
  EXPECT_EQ(r["testing"], "Testing…");
  // The model's words are shown as they came and don't decide the outcome: a reply other than OK
  // still counts as a working connection.
  EXPECT_EQ(r["result"], "The model replied: Pong, not OK");
  EXPECT_EQ(r["ok"], true);
  ASSERT_TRUE(peer.wait_requests(1));
  // The key was typed with two spaces on either side, yet the header holds it bare, so it was
  // trimmed on the way. The request also shows that Test follows the provider picked in the
  // dialog, as the file still names Anthropic.
  EXPECT_EQ(peer.requests().back().headers["authorization"], "Bearer " + key);
  EXPECT_EQ(hal::testing::read_file(desktop->app_dir() / "copilot-settings.json"), file_before);
  // A picture of the dialog as it is now, for a person to look at when the layout is in doubt.
  if (auto shot = desktop->screenshot()) std::ofstream("/tmp/halcyra-copilot-settings.png", std::ios::binary) << *shot;

  // Save, then a turn: its request carries the key as its bearer token.
  peer.push(sse("openai", "text.sse"));
  // The dialog must be closed before the message is sent, since closing is the sign that the save
  // went through and the turn will use the new provider.
  r = page(R"JS(
    save();
    await until('the closed dialog', () => !isOpen('copilot-dialog'));
    await send('hello there');
    return { messages: messages(), approval: $('#cp-approval').value };)JS");
  // Two entries make up a finished turn: the question and its answer. A failed turn would have two
  // as well, so the text of the second is checked too.
  EXPECT_EQ(r["messages"].size(), 2u) << r;
  EXPECT_EQ(r["messages"][1], "Hello");
  ASSERT_TRUE(peer.wait_requests(2));
  EXPECT_EQ(peer.requests().back().headers["authorization"], "Bearer " + key);
  EXPECT_EQ(peer.requests().back().target, "/v1/chat/completions");
  // The counterpart of the comparison after Test: now that Save was pressed, the provider and its
  // address are in the file.
  const json saved = json::parse(hal::testing::read_file(desktop->app_dir() / "copilot-settings.json"));
  EXPECT_EQ(saved["provider"], "openai");
  EXPECT_EQ(saved["openaiBaseUrl"], peer.base() + "/v1");

  // With the vault locked, Save key shows the vault's error.
  r = page("const key = " + json(key).dump() + R"JS(;
    await ipc.invoke('vault_lock', {});
    await openSettings();
    type(field('apiKey'), 'sk-other');
    $('#cps-save-key').click();
    await until('the key error', () => text('cps-key-error'));
    const shown = { error: text('cps-key-error'), field: field('apiKey').value };
    $('#copilot-dialog [data-close]').click();
    return shown;)JS");
  // The vault was locked through the program's own command, not by a click, and the dialog opened
  // afterwards, so the refusal comes from the attempt to store the key.
  EXPECT_EQ(r["error"], "The vault is locked: unlock it with the vault password");
  EXPECT_EQ(r["field"], "sk-other") << "a key that could not be stored stays in its field";

  // After a restart and the unlock, the key is still in the vault.
  restart("copilot vault pw");
  r = page(R"JS(
    await openSettings();
    return { provider: $('#copilot-form input[name="provider"]:checked').value, chip: text('cps-key-state') };)JS");
  EXPECT_EQ(r["provider"], "openai");
  EXPECT_EQ(r["chip"], "Saved in the vault");

  // The key is in no file of the data folder but the encrypted vault, and never in the program's output.
  for (const auto& entry : fs::recursive_directory_iterator(desktop->app_dir())) {
    if (!entry.is_regular_file()) continue;
    // No regular file is left out of the scan, so a vault file in this folder may not hold the key
    // in readable form either.
    EXPECT_EQ(hal::testing::read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
  EXPECT_EQ(program_log().find(key), std::string::npos);
  // The prefix alone is searched as well, which would catch a key that was logged cut short or
  // partly masked.
  EXPECT_EQ(program_log().find("sk-e2e-"), std::string::npos);
}

TEST_F(CopilotSettingsApp, AnUnreadableSettingsFileIsSaidUntilTheSettingsAreSaved) {
  // The text breaks off inside the object, so it can't be parsed although it names a provider.
  write_settings("{ \"provider\": \"openai\", ");
  start();
  const std::string path = (desktop->app_dir() / "copilot-settings.json").string();
  // The dialog already shows the message about the file when port 0 is saved. Waiting for a text
  // that differs from it is therefore needed; waiting for just some text would end at once.
  // Opening the dialog again after the good save shows whether the first message is gone for good.
  json r = page(R"JS(
    await openSettings();
    const line = text('cps-error');
    field('mcpPort').value = '0';
    save();
    await until('the port error', () => text('cps-error') && text('cps-error') !== line);
    const port = text('cps-error'), open = isOpen('copilot-dialog');
    type(field('mcpPort'), '47821');
    save();
    await until('the closed dialog', () => !isOpen('copilot-dialog'));
    await openSettings();
    return { line, port, open, after: text('cps-error') };)JS");
  // The parser's own words follow the coded part.
  EXPECT_TRUE(r["line"].get<std::string>().starts_with(
      "The settings file couldn't be read and was left as it is; the defaults are shown until you save: "
      "Invalid file: " +
      path + ": "))
      << r["line"];
  // The value 0 lies just below the range. A refused save leaves the dialog open, so the entry can
  // be corrected in place.
  EXPECT_EQ(r["port"], "Invalid port (use 1 to 65535).");
  EXPECT_EQ(r["open"], true);
  EXPECT_EQ(r["after"], "");
  // The parse is told not to throw and marks broken text as discarded, so a bad file fails this
  // check instead of ending the test with an exception.
  EXPECT_FALSE(json::parse(hal::testing::read_file(path), nullptr, false).is_discarded())
      << "the save wrote a valid file";
}

// The chat passes from the first run to the second through the data folder alone. Its id, taken
// before the restart, is the thread that ties the reopened, continued and deleted chat together.
TEST_F(CopilotSettingsApp, ASavedChatIsReopenedAfterARestartContinuedAndDeleted) {
  write_settings(settings_file("ollama", peer.base()).dump(2));
  start();
  peer.push(sse("ollama", "text.sse"));
  json r = page(R"JS(
    await showPanel();
    await send('first question');
    return { messages: messages(), chat: copilot().chatId() };)JS");
  ASSERT_EQ(r["messages"], json::parse(R"(["first question", "Hello"])"));
  const std::string chat = r["chat"];
  ASSERT_FALSE(chat.empty());

  // This test creates no vault, so there is no password to give.
  restart();
  peer.push(sse("ollama", "text.sse"));
  r = page(R"JS(
    await until('the panel remembered as open', () => !$('#copilot').hidden);
    const before = messages();
    $('#cp-history').click();
    await until('the history', () => historyRows().length > 0);
    const rows = historyRows(), tip = $('#cp-history-rows .cp-history-time').title;
    await language('Español');
    await until('the Spanish list', () => historyRows()[0].meta.includes('elementos'));
    const spanish = historyRows();
    await language('English');
    await until('the English list', () => historyRows()[0].meta.includes('items'));
    $('#cp-history-rows .cp-history-row').click();
    await until('the opened chat', () => copilot().chatId());
    const opened = { messages: messages(), chat: copilot().chatId(), list: !$('#cp-history-list').hidden };
    await send('and a second one');
    return { before, rows, tip, spanish, opened, after: messages(), chat: copilot().chatId() };)JS");
  // The panel comes back open but empty: the old chat is listed in the history and loads when its
  // row is clicked.
  EXPECT_EQ(r["before"], json::array());
  ASSERT_EQ(r["rows"].size(), 1u);
  EXPECT_EQ(r["rows"][0]["title"], "first question");
  // The two items are the question and the answer, and the title is the chat's first message.
  EXPECT_EQ(r["rows"][0]["meta"], "now · 2 items");
  EXPECT_FALSE(r["tip"].get<std::string>().empty());
  EXPECT_EQ(r["spanish"][0]["meta"], "ahora · 2 elementos");
  EXPECT_EQ(r["opened"]["messages"], json::parse(R"(["first question", "Hello"])"));
  EXPECT_EQ(r["opened"]["chat"], chat);
  // Choosing a chat closes the list, so the conversation is in view again.
  EXPECT_EQ(r["opened"]["list"], false);
  EXPECT_EQ(r["after"], json::parse(R"(["first question", "Hello", "and a second one", "Hello"])"));
  EXPECT_EQ(r["chat"], chat) << "the new message continues the saved chat";
  ASSERT_TRUE(peer.wait_requests(2));
  // The first question in this request can't come from the program's memory, since it was asked in
  // the earlier run. It was read from the saved chat and sent again along with the new message.
  const std::string second = peer.requests().back().body;
  EXPECT_NE(second.find("first question"), std::string::npos) << second;
  EXPECT_NE(second.find("and a second one"), std::string::npos) << second;

  // Deleting the current chat (confirmed through the answer queue) empties the conversation.
  r = page(R"JS(
    $('#cp-history').click();
    await until('the history', () => historyRows().length > 0);
    const current = historyRows()[0].current;
    await answer('message', true);
    $('#cp-history-rows .cp-history-row button').click();
    await until('the empty history', () => text('cp-history-rows') === 'No saved chats yet.');
    const asked = (await answered()).at(-1).args.message;
    return { current, asked, messages: messages(), chat: copilot().chatId(), greeting: !$('#cp-empty').hidden };)JS");
  EXPECT_EQ(r["current"], true);
  // The answer was queued before the delete button was clicked, so the confirmation gets its yes
  // without a dialog on screen. The recorded question proves that the user would have been asked,
  // and about which chat.
  EXPECT_EQ(r["asked"], "Delete the chat “first question”?");
  EXPECT_EQ(r["messages"], json::array());
  EXPECT_EQ(r["chat"], nullptr);
  EXPECT_EQ(r["greeting"], true);
  // Each chat is a file named after its id, so its absence shows that the deletion reached the
  // disk and not just the list.
  EXPECT_FALSE(fs::exists(desktop->app_dir() / "copilot-chats" / (chat + ".json")));
}

// ---- MCP ----

using hal::testing::free_port;

// A listener that holds a port of its own until it goes.
struct HeldPort {
  // The address starts zeroed, so bind is given port 0 and the system picks a free one;
  // getsockname then reads which it was. The port is taken on the loopback address, the one the
  // MCP server's chip names, so the two collide.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing frees the port again, so the object has to stay alive for as long as the collision is
  // wanted.
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// curl may call this several times for one reply, hence the append. It must return the number of
// bytes it was given; another number makes curl give up the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One JSON-RPC request to the MCP endpoint, as an outside client sends it: its HTTP status and body.
std::pair<long, std::string> mcp_post(int port, const std::string& token, const json& message) {
  CURL* curl = curl_easy_init();
  std::string body = message.dump(), reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps a pointer to this text and doesn't copy it, so body has to live until the transfer
  // is over. Setting it also turns the request into a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // The reply comes after the user's decision, so the limit has to be longer than the 30 seconds
  // the test allows for the approval row to appear.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  // Stays 0 when the transfer fails, a value no HTTP answer has, so the caller's check for 200
  // fails as well.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return {status, reply};
}

class CopilotMcpApp : public CopilotSettingsApp {
 protected:
  // Skips the test while the program has no MCP server (its token command is its sign).
  bool mcp_available() {
    // The probe really runs the command: where it exists, the token is replaced. The test
    // therefore reads the token from the dialog afterwards and doesn't count on the one in the
    // settings file. start() must have run before, since the question goes through the page.
    const json r = page(R"JS(
      try { await ipc.invoke('mcp_regenerate_token', {}); return { ok: true }; }
      catch (e) { return { ok: false, error: String(e?.message ?? e) }; })JS");
    if (r["ok"] == true) return true;
    // An error counts as a missing server just when it says "not found". With a different error
    // the test goes on, so a broken server shows up as a failure and not as a skip.
    return r["error"].get<std::string>().find("not found") == std::string::npos;
  }
};

// One server goes through its life here: enabled on a free port, given a new token, called from
// outside and at last moved to a port it can't open. The later steps need the token and the port
// of the earlier ones.
TEST_F(CopilotMcpApp, TheServerRunsOnItsPortWithANewTokenAndAsksForOutsideCalls) {
  write_settings(settings_file("ollama", peer.base()).dump(2));
  start();
  if (!mcp_available()) GTEST_SKIP() << "this build has no MCP server (no mcp_regenerate_token command)";

  // Enabled on a free port: running there.
  const int port = free_port();
  json r = page("const port = " + std::to_string(port) + R"JS(;
    await savePort(port, 'Running');
    return { chip: text('cps-mcp-state'), state: $('#cps-mcp-state').dataset.state, token: field('mcpToken').value,
             snippets: [...document.querySelectorAll('#copilot-dialog .md-code code')].map((c) => c.textContent) };)JS");
  EXPECT_EQ(r["chip"], "Running on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r["state"], "running");
  const std::string token = r["token"];
  ASSERT_EQ(token.size(), 48u);

  // A new token, confirmed through the answer queue, changes the field and both snippets.
  r = page(R"JS(
    const before = field('mcpToken').value;
    await answer('message', true);
    $('#cps-token-new').click();
    await until('the new token', () => field('mcpToken').value !== before);
    const token = field('mcpToken').value;
    const snippets = [...document.querySelectorAll('#copilot-dialog .md-code code')].map((c) => c.textContent);
    return { token, both: snippets.length === 2 && snippets.every((s) => s.includes('Bearer ' + token)) };)JS");
  const std::string fresh = r["token"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(r["both"], true);

  // An outside client's call waits for the user in the MCP activity list of the hidden panel; Approve answers it.
  const json connection = {{"id", "6c2b8f5e-4a1d-4c3b-9e7f-2a1b3c4d5e6f"},
                           {"folderId", nullptr},
                           {"name", "mcp-target"},
                           {"protocol", "ssh"},
                           {"host", "127.0.0.1"},
                           {"port", free_port()},
                           {"username", "ops"},
                           {"sshAuth", {{"kind", "password"}}}};
  // The dialog and the panel are closed on purpose, so that the approval has to bring the panel
  // back by itself. No secret is stored with the connection, which is why opening it may first ask
  // for the password.
  page("await ipc.invoke('tree_save_connection', " +
       json({{"connection", connection}, {"secret", nullptr}, {"forgetSecret", false}}).dump() +
       R"JS(); $('#copilot-dialog [data-close]').click(); $('#cp-close').click(); return true;)JS");
  // The request blocks until someone approves it, and that click is made by this thread below, so
  // it needs a thread of its own. The references it captures stay valid, because the future waits
  // for the thread when it is destroyed.
  auto call = std::async(std::launch::async, [&] {
    return mcp_post(port, fresh,
                    {{"jsonrpc", "2.0"},
                     {"id", 7},
                     {"method", "tools/call"},
                     {"params", {{"name", "open_connection"}, {"arguments", {{"connection_id", connection["id"]}}}}}});
  });
  r = page(R"JS(
    await until('the approval row', () => $('#cp-mcp-list .cp-approve'), 30000);
    const shown = { panel: !$('#copilot').hidden, remembered: localStorage.getItem('zolt.copilot.open'),
                    section: !$('#cp-mcp').hidden, summary: $('#cp-mcp-list .cp-tool-summary').textContent };
    $('#cp-mcp-list .cp-allow').click();
    // The open flow starts: a tab, or first the password the connection needs.
    await until('the opening of the connection',
                () => document.querySelectorAll('#tabs .tab').length === 1 || isOpen('secret-dialog'), 30000);
    if (isOpen('secret-dialog')) $('#secret-dialog [data-close]').click();
    return shown;)JS");
  // The panel had been closed: the waiting call opened it, and the open state was stored for the
  // next start too.
  EXPECT_EQ(r["panel"], true);
  EXPECT_EQ(r["remembered"], "1");
  EXPECT_EQ(r["section"], true);
  EXPECT_EQ(r["summary"], "mcp-target");
  // A call that hangs after the approval is reported here as a failure before its result is asked
  // for, as get() would block.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [status, body] = call.get();
  EXPECT_EQ(status, 200);
  const json reply = json::parse(body, nullptr, false);
  EXPECT_EQ(reply["id"], 7) << body;
  // A JSON-RPC reply holds either a result or an error, so this shows that the call was carried
  // out as a tool call. What the result says is left open, since the password dialog may have been
  // closed.
  EXPECT_TRUE(reply.contains("result")) << body;

  // A port that another program holds: the chip says the server didn't start.
  HeldPort held;
  // The prefix stands in double quotes in the script because its apostrophe would end a
  // single-quoted string. savePort() compares only the start of the chip, as the rest names the
  // port and the cause.
  r = page("const port = " + std::to_string(held.port) + R"JS(;
    await savePort(port, "Didn't");
    return { chip: text('cps-mcp-state'), state: $('#cps-mcp-state').dataset.state };)JS");
  // The coded part, then the system's own text as its cause.
  EXPECT_EQ(r["chip"], "Didn't start: Couldn't open MCP port " + std::to_string(held.port) +
                           " (already in use?): " + std::strerror(EADDRINUSE));
  EXPECT_EQ(r["state"], "error");
}

}  // namespace
