// End to end: the real window under Xvfb, driven by WebKitWebDriver, running the test program
// (tests/desktop/app) with its test page and test commands.

#include "fixture.hpp"
#include "support.hpp"
#include "webdriver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/eventually.hpp"

namespace {

using hal::testing::Desktop;
using hal::testing::script;
using nlohmann::json;

// A loopback listener that counts the connections made to it.
class Listener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname()
  // reads it back for port(). The socket is non-blocking because accepted() relies on accept()
  // failing once no connection is waiting.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }
  // The kernel completes connections into the backlog without help, so nothing has to run while
  // the page is busy: this drains whatever has queued up since the last call. The total is kept in
  // accepted_, so a later call returns the earlier connections too.
  int accepted() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

bool wait_for_file(const std::filesystem::path& path) {
  return hal::testing::eventually([&] { return std::filesystem::exists(path); });
}

using Window = hal::testing::WindowTest;
// Channel tests run on both transports.
using Transport = hal::testing::TransportTest;
// Each TEST_P below runs once per value, so a change to channel delivery has to hold for both
// transports.
INSTANTIATE_TEST_SUITE_P(Paths, Transport, ::testing::Values("shared-memory", "base64"), hal::testing::transport_name);

TEST_F(Window, PageLoadsUnderThePolicyWithItsStylesAndWithoutInlineScripts) {
  open();
  // The inserted script has no file behind it, so its text is in no allowed source. The short
  // sleep gives it time to run if the policy let it through, which makes the later false a real
  // result and not just an early look.
  const json r = run(R"JS(
    const page = await fetch('/index.html');
    const inserted = document.createElement('script');
    inserted.textContent = 'window.insertedRan = true;';
    document.head.appendChild(inserted);
    await sleep(100);
    return {
      url: location.href, title: document.title,
      csp: page.headers.get('content-security-policy'), type: page.headers.get('content-type'),
      scriptType: (await fetch('/test.js')).headers.get('content-type'),
      missing: (await fetch('/missing.html')).status,
      ownScript: window.testScriptRan === true,
      inlineRan: window.inlineRan === true, insertedRan: window.insertedRan === true,
      attribute: getComputedStyle(document.getElementById('styled-attribute')).color,
      element: getComputedStyle(document.getElementById('styled-element')).color,
      violations: window.violations.map((v) => v.directive),
      api: Object.keys(window.__HALCYRA_IPC__).sort(),
      frozen: Object.isFrozen(window.__HALCYRA_IPC__),
    };)JS");
  EXPECT_EQ(r["url"], "app://localhost/index.html");
  EXPECT_EQ(r["title"], "desktop test page");
  const std::filesystem::path page = HALCYRA_TESTPAGE;
  // The header is compared as one whole string, so the order counts: the fixed policy, then
  // 'self', then the hash of frame.js before that of test.js. The hashes are computed from the
  // files on disk, so editing either script needs no change here.
  EXPECT_EQ(r["csp"], std::string(hal::testing::kPolicy) + "; script-src 'self' " +
                          hal::testing::sha256_source(hal::testing::read_file(page / "frame.js")) + " " +
                          hal::testing::sha256_source(hal::testing::read_file(page / "test.js")));
  EXPECT_EQ(r["type"], "text/html; charset=utf-8");
  EXPECT_EQ(r["scriptType"], "text/javascript; charset=utf-8");
  EXPECT_EQ(r["missing"], 404);
  EXPECT_EQ(r["ownScript"], true);
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["insertedRan"], false);
  // The page reports computed colours, which come back in rgb() form. One is read from an element
  // styled by attribute and one from an element styled by a style element, so both kinds of inline
  // style must survive the policy that stops inline scripts.
  EXPECT_EQ(r["attribute"], "rgb(1, 2, 3)");
  EXPECT_EQ(r["element"], "rgb(4, 5, 6)");
  // This stops the test on an empty list, since the next line reads its first entry.
  ASSERT_FALSE(r["violations"].empty());
  // Matching the prefix also accepts the finer directive names, such as script-src-elem, that a
  // browser may report for the same block.
  EXPECT_TRUE(r["violations"][0].get<std::string>().starts_with("script-src")) << r["violations"];
  // The page sorts the keys by character code, so the capital in Channel puts it first. The
  // comparison is exact: a new member of the interface has to be added here as well.
  EXPECT_EQ(r["api"], json({"Channel", "invoke", "listen", "unlisten"}));
  EXPECT_EQ(r["frozen"], true);

  // The data folder is private, and the web view keeps its storage inside it.
  struct stat st {};
  ASSERT_EQ(::stat(desktop->app_dir().c_str(), &st), 0);
  // The mask drops the file type bits that stat() puts in the same field; 0700 leaves access to
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(desktop->app_dir() / "webview"));
}

// A slow setup step does not hold the page back: its files are served and its script runs meanwhile, and the
// commands it sends then are answered once the step has finished, in the order they were sent.
TEST_F(Window, ThePageLoadsWhileTheSetupStepRunsAndItsCommandsWaitForIt) {
  // The switch must be in the list before open(), which starts the program with it.
  program_args.push_back("--slow-setup");
  open();
  // The page has loaded and its script has run; these commands and the channel wait for the setup step. A new
  // session may answer before the page's module script has run: the load event comes after it.
  const json sent = run(R"JS(
    if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r, {once: true}));
    const t = window.setupTest = {answered: [], messages: [], script: window.testScriptRan === true};
    const channel = new ipc.Channel();
    channel.onmessage = (m) => { t.messages.push(m instanceof Uint8Array ? 'bytes' : m.n); };
    const calls = [1, 2, 3].map((v) => ipc.invoke('echo', {value: v}).then((x) => t.answered.push(x)));
    calls.push(ipc.invoke('stream', {onEvent: channel, count: 4, before: 2}).then((x) => t.answered.push('stream ' + x)));
    calls.push(ipc.invoke('echo', {value: 4}).then((x) => t.answered.push(x)));
    t.all = Promise.all(calls).then(() => { t.at = performance.timeOrigin + performance.now(); });
    await sleep(300);
    return {script: t.script, early: t.answered.length};)JS");
  // Five calls were sent and none was answered after 300 ms, although the page's own script had
  // already run.
  EXPECT_EQ(sent, json({{"script", true}, {"early", 0}}));
  // The time is taken before the file is written, so a step that waits for the file cannot have
  // ended earlier. It is in milliseconds since the epoch, the same scale as timeOrigin plus now()
  // in the page.
  const double go =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next script starts. The setup step goes on once it finds it.
  std::ofstream(desktop->app_dir() / "setup-go") << "go";
  // The state was left on window because each run() is a separate script with its own locals.
  // Channel messages may still be on their way when the calls have been answered, so the loop
  // gives them up to 1000 waits of 10 ms.
  const json r = run(R"JS(
    const t = window.setupTest;
    await t.all;
    for (let i = 0; i < 1000 && t.messages.length < 4; i++) await sleep(10);
    return {at: t.at, ended: await ipc.invoke('setup_ended_at'), answered: t.answered, messages: t.messages};)JS");
  ASSERT_TRUE(r["ended"].is_number()) << r.dump();
  const double ended = r["ended"].get<double>();
  EXPECT_GE(ended, go) << r.dump();
  // The page's clock counts whole milliseconds.
  EXPECT_GE(r["at"].get<double>() + 2, ended) << r.dump();
  // The stream call was sent between echo 3 and echo 4, and its answer must keep that place.
  EXPECT_EQ(r["answered"], json({1, 2, 3, "stream 4", 4}));
  // The stream alternates: even numbers travel as bytes and odd ones as JSON with their number in
  // n. Messages 0 to 3 therefore read as bytes, 1, bytes, 3.
  EXPECT_EQ(r["messages"], json({"bytes", 1, "bytes", 3}));
}

// Commands held for the setup step that came from a page that has gone away meanwhile are never run.
TEST_F(Window, CommandsHeldForThePreviousPageAreDroppedAtAReload) {
  program_args.push_back("--slow-setup");
  open();
  // The call is not awaited, because it cannot be answered before the setup step ends and the
  // script would hang. The catch swallows the rejection that the reload causes, and the sleep
  // gives the request time to reach the program.
  run(R"JS(
    ipc.invoke('ticker', {onEvent: new ipc.Channel()}).catch(() => {});
    await sleep(200);
    return 1;)JS");
  // The reload has to come before setup-go is written; the other way round, the held command could
  // run while its page was still there.
  ASSERT_TRUE(desktop->refresh().has_value());
  std::ofstream(desktop->app_dir() / "setup-go") << "go";
  // Held commands are answered in the order they were sent, so this answer comes after the point
  // at which the old ticker call would have run.
  const json r = run("return await ipc.invoke('ticker_status');");
  EXPECT_EQ(r["running"], false) << r.dump();
  // A count of zero and the absent file rule out a ticker that started and had already stopped
  // again, which a false running flag alone would not.
  EXPECT_EQ(r["sent"], 0) << r.dump();
  EXPECT_FALSE(std::filesystem::exists(desktop->app_dir() / "ticker-stopped"));
}

// A reload cuts off the requests the page still waits for, before the next page is there: the page that goes
// away may take that for a failure and say so in a box, which would hold the window until someone closes it.
TEST_F(Window, APageThatGoesAwayShowsNoBoxForTheRequestsItsReloadCutOff) {
  program_args.push_back("--slow-setup");
  open();
  // The rejection handler opens two boxes in a row, an alert and a confirm, so suppressing just
  // the first would still leave the window held. Waiting for the load event first makes sure that
  // the page is complete when the reload cuts it off.
  run(R"JS(
    if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r, {once: true}));
    ipc.invoke('echo', {value: 1}).catch((e) => { alert('lost: ' + e); confirm('still lost: ' + e); });
    await sleep(200);
    return 1;)JS");
  ASSERT_TRUE(desktop->refresh().has_value());
  std::ofstream(desktop->app_dir() / "setup-go") << "go";
  // A box left open would keep this script from running, so getting the 2 back shows both that no
  // box is up and that the new page has a working interface.
  EXPECT_EQ(run("return await ipc.invoke('echo', {value: 2});"), 2);
}

TEST_F(Window, RequestsImagesAndNavigationToOtherOriginsNeverLeave) {
  open();
  Listener outside;
  const std::string target = "http://127.0.0.1:" + std::to_string(outside.port()) + "/";
  // The raw string is closed and reopened around target to put the listener's address into the
  // script. Each attempt is caught or turned into a word, so one blocked request does not end the
  // script before the others are tried.
  const json r = run(R"JS(
    const target = ')JS" +
                     target + R"JS(';
    let fetched;
    try { await fetch(target + 'data'); fetched = 'loaded'; } catch (e) { fetched = String(e); }
    const image = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('blocked');
      img.src = src;
    });
    const foreignImage = await image(target + 'logo.png');
    const dataImage = await image('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7');
    location.href = target;
    await sleep(300);
    const opened = window.open(target + 'popup');
    await sleep(300);
    return { fetched, foreignImage, dataImage, url: location.href, opened: opened === null,
             violations: window.violations.map((v) => v.directive),
             stillAnswers: await ipc.invoke('echo', { value: 1 }) };)JS");
  // This is WebKit's own wording for a fetch that failed, so it depends on the engine.
  EXPECT_EQ(r["fetched"], "TypeError: Load failed");
  EXPECT_EQ(r["foreignImage"], "blocked");
  // The data: image is the counterpart of the foreign one: it shows that images can load at all,
  // and that the block depends on the source.
  EXPECT_EQ(r["dataImage"], "loaded");
  EXPECT_EQ(r["url"], "app://localhost/index.html");
  // The script stores whether window.open() returned null, so true here means that no window was
  // opened.
  EXPECT_EQ(r["opened"], true);
  EXPECT_EQ(r["stillAnswers"], 1);
  EXPECT_NE(std::ranges::find(r["violations"], "connect-src"), r["violations"].end()) << r["violations"];
  EXPECT_NE(std::ranges::find(r["violations"], "img-src"), r["violations"].end()) << r["violations"];
  // The page's own view is not enough, since a request can fail there after it has gone out. The
  // listener would have counted even a connection that was dropped at once. It is read last, after
  // the fetch, the image, the navigation and the popup.
  EXPECT_EQ(outside.accepted(), 0);
  auto handles = desktop->command("GET", "/window/handles");
  ASSERT_TRUE(handles.has_value()) << handles.error();
  EXPECT_EQ(handles->size(), 1u);
}

TEST_F(Window, OnlyTheTopFrameGetsTheInterface) {
  open();
  // The message listener is in place before the frame gets its address, so an early message cannot
  // be missed, and the source check ignores messages from elsewhere. The timer ends the wait after
  // 20 s if the frame stays silent.
  const json r = run(R"JS(
    const frame = document.createElement('iframe');
    const reported = new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.source === frame.contentWindow) resolve(e.data); });
      setTimeout(() => resolve('no message from the frame'), 20000);
    });
    frame.src = '/frame.html';
    document.body.appendChild(frame);
    return await reported;)JS");
  // The frame has the same origin as the top page, so the lack of the interface below comes from
  // its being a frame and not from a foreign origin.
  EXPECT_EQ(r["origin"], "app://localhost") << r.dump();
  EXPECT_EQ(r["hasIpc"], false);
}

TEST_F(Window, TheWindowOpensAt1280By800AndCannotShrinkBelow800By500) {
  open();
  auto rect = desktop->command("GET", "/window/rect");
  ASSERT_TRUE(rect.has_value()) << rect.error();
  EXPECT_EQ((*rect)["width"], 1280);
  EXPECT_EQ((*rect)["height"], 800);
  // Both sides are below the minimum, so each must be raised on its own: 400 to 800 and 300 to
  // 500. The driver answers a resize with the rectangle the window really got.
  const json small = {{"width", 400}, {"height", 300}};
  auto resized = desktop->command("POST", "/window/rect", &small);
  ASSERT_TRUE(resized.has_value()) << resized.error();
  EXPECT_EQ((*resized)["width"], 800);
  EXPECT_EQ((*resized)["height"], 500);
}

TEST_F(Window, InvokeResolvesWithRepliesAndRejectsWithErrorsAndRefusals) {
  open();
  // settle() turns both outcomes into a plain object, so a rejected call becomes a value to
  // compare and the remaining calls still run.
  const json r = run(R"JS(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      echo: await settle(ipc.invoke('echo', { value: { list: [1, 'é ✓', null], nested: { t: true } } })),
      noArgs: await settle(ipc.invoke('echo')),
      fail: await settle(ipc.invoke('fail', {})),
      unknown: await settle(ipc.invoke('echoo')),
      capitals: await settle(ipc.invoke('ECHO')),
      cut: await settle(ipc.invoke('ech')),
      notGranted: await settle(ipc.invoke('plugin:opener|open_url', { url: 'https://example.invalid/' })),
      unknownFramework: await settle(ipc.invoke('plugin:window|close')),
      version: await settle(ipc.invoke('plugin:app|version')),
      fallback: await settle(ipc.invoke('fallback_thing')),
      late: await settle(ipc.invoke('late', { value: [7] })),
      dropped: await settle(ipc.invoke('drop')),
      twice: await settle(ipc.invoke('twice')),
      thrown: await settle(ipc.invoke('throws')),
      badJson: await settle(ipc.invoke('echo', { value: 1n }).catch((e) => Promise.reject(e.name))),
      loneSurrogate: await settle(ipc.invoke('echo', { value: 'a\uD800' })),
    };)JS");
  EXPECT_EQ(r["echo"]["ok"], json::parse(R"({"list":[1,"é ✓",null],"nested":{"t":true}})"));
  EXPECT_EQ(r["noArgs"]["ok"], nullptr);
  EXPECT_EQ(r["fail"]["err"], json::parse(R"({"parts":[{"code":"test.failed","params":{"n":"1"}}]})"));
  EXPECT_EQ(r["unknown"]["err"], "Command echoo not found");
  // Names are matched whole and by case: neither ECHO nor the prefix ech reaches echo.
  EXPECT_EQ(r["capitals"]["err"], "Command ECHO not found");
  EXPECT_EQ(r["cut"]["err"], "Command ech not found");
  // The two plugin names get the same message as a plain unknown name, so the page cannot tell a
  // refusal from a command that does not exist.
  EXPECT_EQ(r["notGranted"]["err"], "Command plugin:opener|open_url not found");
  EXPECT_EQ(r["unknownFramework"]["err"], "Command plugin:window|close not found");
  EXPECT_EQ(r["version"]["ok"], "0.2.2");
  EXPECT_EQ(r["fallback"]["ok"], "fallback fallback_thing");
  EXPECT_EQ(r["late"]["ok"], json::array({7}));
  // A command that lets go of its reply without using it must still settle the promise, or the
  // page would wait forever.
  EXPECT_EQ(r["dropped"]["err"], "Command drop ended without an answer");
  EXPECT_EQ(r["twice"]["ok"], 1);
  // Just the start is compared, because the rest is the text of the exception.
  EXPECT_TRUE(r["thrown"]["err"].get<std::string>().starts_with("command throws failed: ")) << r["thrown"];
  // JSON cannot hold a BigInt, so serialising 1n throws a TypeError in the page. It must arrive as
  // a rejection like other failures; the script passes on its name alone.
  EXPECT_EQ(r["badJson"]["err"], "TypeError");
  EXPECT_EQ(r["loneSurrogate"]["err"],
            "invalid args `value` for command `echo`: unexpected end of hex escape at line 1 column 18");
}

TEST_F(Window, TheCommandTransportTakesOnlyWellFormedRequests) {
  open();
  // These requests bypass the interface object and go straight to the ipc: scheme, to send what
  // that object would not. The page value is 32 hex digits, which passes the format check, so each
  // case fails on the one thing it changes.
  const json r = run(R"JS(
    const page = 'ab'.repeat(16);
    const post = async (url, body) => {
      const response = await fetch(url, { method: 'POST', body });
      return [response.status, await response.json()];
    };
    return {
      notObject: await post('ipc://localhost/invoke/echo?page=' + page, '[1, 2]'),
      notJson: await post('ipc://localhost/invoke/echo?page=' + page, '{"value": '),
      notUtf8: await post('ipc://localhost/invoke/echo?page=' + page,
                          new Uint8Array([...new TextEncoder().encode('{"a":1,"value":{"k":"x'), 0xff, 0x22, 0x7d, 0x7d])),
      noPage: await post('ipc://localhost/invoke/echo', '{}'),
      badPage: await post('ipc://localhost/invoke/echo?page=XYZ', '{}'),
      otherPath: await post('ipc://localhost/other?page=' + page, '{}'),
      ackBody: await post('ipc://localhost/ack?page=' + page, '1:x'),
      ackPage: await post('ipc://localhost/ack?page=XYZ', '1:5'),
      ack: await post('ipc://localhost/ack?page=' + page, '1:5 2:7'),
      encodedName: await post('ipc://localhost/invoke/' + encodeURIComponent('plugin:app|version') + '?page=' + page, '{}'),
      getMethod: (await fetch('ipc://localhost/invoke/echo?page=' + page)).status,
    };)JS");
  EXPECT_EQ(r["notObject"],
            json::parse(R"([400, "invalid args for command `echo`: the arguments must be a JSON object"])"));
  EXPECT_EQ(r["notJson"][0], 400);
  // The 0xff is byte 23 of the body, and the error names column 24, the quote after it. The bytes
  // are sent as an array because a string body would be encoded as valid UTF-8.
  EXPECT_EQ(r["notUtf8"],
            json::parse(
                R"([400, "invalid args `value` for command `echo`: invalid unicode code point at line 1 column 24"])"));
  // A request without a page value is treated as an unknown address, 404, while a malformed value
  // is a bad request, 400.
  EXPECT_EQ(r["noPage"][0], 404);
  EXPECT_EQ(r["badPage"][0], 400);
  EXPECT_EQ(r["otherPath"][0], 404);
  EXPECT_EQ(r["ackBody"][0], 400);
  EXPECT_EQ(r["ackPage"][0], 400);
  EXPECT_EQ(r["ack"], json::parse("[200, null]"));
  // encodeURIComponent() escapes the colon and the bar, so the name must be decoded before the
  // command is looked up.
  EXPECT_EQ(r["encodedName"], json::parse(R"([200, "0.2.2"])"));
  EXPECT_EQ(r["getMethod"], 405);
}

TEST_P(Transport, ChannelMessagesArriveOnceAndInOrderBinaryAndJson) {
  open();
  // A binary message starts with four bytes, the first three holding its number, lowest byte
  // first. After them, byte k must be k * 31 plus the low 16 bits of the number, cut to a byte, so
  // lost, shifted or mixed-up data shows. The wait also lasts until both handlers are null, which
  // happens when the channels have ended.
  const json r = run(R"JS(
    const collect = (channel, into) => {
      channel.onmessage = (m) => into.push(m instanceof Uint8Array
        ? { kind: 'b', n: m[0] | (m[1] << 8) | (m[2] << 16), length: m.length,
            intact: m.slice(4).every((b, k) => b === ((k * 31 + (m[0] | (m[1] << 8))) & 0xff)) }
        : { kind: 'j', n: m.n, text: m.text });
    };
    const first = [], second = [];
    const a = new ipc.Channel(), b = new ipc.Channel();
    collect(a, first);
    collect(b, second);
    const [countA, countB] = await Promise.all([
      ipc.invoke('stream', { onEvent: a, count: 600, before: 250, size: 300 }),
      ipc.invoke('stream', { onEvent: b, count: 40, before: 40, size: 0 }),
    ]);
    for (let i = 0; i < 2000 && (first.length < countA || second.length < countB || a.onmessage || b.onmessage); ++i) await sleep(10);
    await sleep(100);
    const inOrder = (list, count) => list.length === count && list.every((m, i) => m.n === i && m.kind === (i % 2 ? 'j' : 'b'));
    const big = [];
    const c = new ipc.Channel();
    collect(c, big);
    await ipc.invoke('stream', { onEvent: c, count: 2, before: 1, size: 3 << 20 });
    for (let i = 0; i < 2000 && big.length < 2; ++i) await sleep(10);
    return {
      firstInOrder: inOrder(first, 600), secondInOrder: inOrder(second, 40),
      firstLength: first.length, intact: first.every((m) => m.kind === 'j' || (m.intact && m.length === 304)),
      text: first[1].text, released: a.onmessage === null && b.onmessage === null,
      big: big.map((m) => [m.kind, m.length, m.intact]),
      reused: await ipc.invoke('stream', { onEvent: a, count: 1 }).catch((e) => e),
      notChannel: await ipc.invoke('stream', { onEvent: 5, count: 1 }).catch((e) => e),
      forged: await ipc.invoke('stream', { onEvent: '__CHANNEL__:x', count: 1 }).catch((e) => e),
    };)JS");
  EXPECT_EQ(r["firstInOrder"], true) << r["firstLength"];
  EXPECT_EQ(r["secondInOrder"], true);
  // Binary messages must be 304 long: the 300 bytes asked for and the 4 in front.
  EXPECT_EQ(r["intact"], true);
  EXPECT_EQ(r["text"], "é ✓ \"quoted\"");
  EXPECT_EQ(r["released"], true);
  // 3 << 20 is 3145728, and the 4 leading bytes make 3145732. The second message is JSON, where
  // length and intact are undefined, and undefined becomes null in the returned array.
  EXPECT_EQ(r["big"], json::parse(R"([["b", 3145732, true], ["j", null, null]])"));
  // Channel a was the first one the page created, hence number 1. It has ended, so its reference
  // is refused although its format is right.
  EXPECT_EQ(r["reused"], "invalid channel value `__CHANNEL__:1`: the channel has ended");
  EXPECT_EQ(r["notChannel"], "invalid channel value `5`, expected a string in the `__CHANNEL__:ID` format");
  EXPECT_EQ(r["forged"], "invalid channel value `\"__CHANNEL__:x\"`, expected a string in the `__CHANNEL__:ID` format");
}

// The page acknowledges each message once its handler has consumed it: at once when the handler returns, or
// when the promise it returned settles (fulfilled or rejected); the back-end's count follows.
TEST_P(Transport, ThePageAcknowledgesMessagesOnceTheirHandlerHasConsumedThem) {
  open();
  // The slow handler returns a promise and keeps its two settling functions in held, so the script
  // decides when each message counts as consumed. The sleep before the first reading gives a
  // premature acknowledgement time to show up in the count.
  const json r = run(R"JS(
    const held = [];
    let got = 0;
    const slow = new ipc.Channel();
    slow.onmessage = (m) => { got += m.length; return new Promise((ok, fail) => held.push([ok, fail])); };
    const id = Number(await ipc.invoke('held', { onEvent: slow, count: 10, size: 1000 }));
    for (let i = 0; i < 1000 && got < 10000; ++i) await sleep(10);
    await sleep(100);
    const status = () => ipc.invoke('held_undelivered', { id }).then(Number);
    // The answers reach the back-end on their own time: its count, once it reads `want` or after 20 s.
    const settled = async (read, want) => {
      let n = await read();
      for (let i = 0; i < 400 && n !== want; i++) {
        await sleep(50);
        n = await read();
      }
      return n;
    };
    const before = await status();
    held.splice(0, 3).forEach(([ok]) => ok());
    held.splice(0, 1).forEach(([, fail]) => fail(new Error('dropped')));
    const mid = await settled(status, 6000);
    held.splice(0).forEach(([ok]) => ok());
    const after = await settled(status, 0);
    const quick = new ipc.Channel();
    let quickGot = 0;
    quick.onmessage = (m) => { quickGot += m.length; };
    const quickId = Number(await ipc.invoke('held', { onEvent: quick, count: 50, size: 4096 }));
    for (let i = 0; i < 1000 && quickGot < 50 * 4096; ++i) await sleep(10);
    const quickStatus = () => ipc.invoke('held_undelivered', { id: quickId }).then(Number);
    return { before, mid, after, quick: await settled(quickStatus, 0), got, quickGot };
  )JS");
  EXPECT_EQ(r["got"], 10000);
  // All ten messages of 1000 bytes have reached the handler, yet none is settled, so the full
  // 10000 is still open.
  EXPECT_EQ(r["before"], 10000);
  // Three promises were fulfilled and one rejected, which takes off 4 * 1000. If a rejection did
  // not count as consumed, the figure would stay at 7000.
  EXPECT_EQ(r["mid"], 6000);
  EXPECT_EQ(r["after"], 0);
  EXPECT_EQ(r["quickGot"], 50 * 4096);
  // The quick handler returns nothing, so its 50 messages are acknowledged without any promise and
  // the count falls to 0.
  EXPECT_EQ(r["quick"], 0);
}

TEST_P(Transport, BroadcastEventsReachTheirListenersUntilUnlistened) {
  open();
  // After the unlisten, the second mcp-status event serves as a marker: it is sent after the
  // second agent-approval, so once it has arrived, an unwanted delivery has had its chance to
  // appear in seen.
  const json r = run(R"JS(
    const seen = [], others = [];
    const id = await ipc.listen('agent-approval', (e) => seen.push(e));
    await ipc.listen('mcp-status', (e) => others.push(e.payload));
    await ipc.invoke('emit', { event: 'agent-approval', payload: { requestId: 'r1', n: 1 } });
    await ipc.invoke('emit', { event: 'mcp-status', payload: 'on' });
    await ipc.invoke('emit', { event: 'agent-activity', payload: 'nobody listens' });
    for (let i = 0; i < 2000 && (seen.length < 1 || others.length < 1); ++i) await sleep(10);
    await ipc.unlisten(id);
    await ipc.invoke('emit', { event: 'agent-approval', payload: { n: 2 } });
    await ipc.invoke('emit', { event: 'mcp-status', payload: 'off' });
    for (let i = 0; i < 2000 && others.length < 2; ++i) await sleep(10);
    await sleep(100);
    return { id, seen, others,
      badName: await ipc.listen('bad name!', () => {}).catch((e) => e),
      noHandler: await ipc.invoke('plugin:event|listen', { event: 'x' }).catch((e) => e) };)JS");
  // The event with n 2 is missing because it was sent after the unlisten. The id in the event is
  // the one that listen() returned, 1 for the first listener.
  EXPECT_EQ(r["seen"], json::parse(R"([{"event":"agent-approval","id":1,"payload":{"requestId":"r1","n":1}}])")) << r;
  EXPECT_EQ(r["others"], json::parse(R"(["on","off"])"));
  EXPECT_EQ(r["badName"],
            "invalid args `event` for command `plugin:event|listen`: event names hold only letters, "
            "digits, '-', '/', ':' and '_'");
  EXPECT_EQ(r["noHandler"],
            "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen "
            "missing required key handler");
}

TEST_F(Window, FrameworkCommandsForClipboardPathsAndDialogs) {
  const auto downloads = desktop->data_home() / "Dl";
  // The settings file has to be there before open() starts the program. The folder it names is not
  // created here, so the answer below must come from the setting itself.
  std::ofstream(desktop->config_home() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  open();
  // The write is awaited in a statement of its own, so the clipboard is filled before it is read.
  // The dialog calls all carry bad arguments: a valid one would open a box that nobody here
  // closes.
  const json r = run(R"JS(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const written = await settle(ipc.invoke('plugin:clipboard-manager|write_text', { text: 'copied ✓ text' }));
    return {
      written, read: await settle(ipc.invoke('plugin:clipboard-manager|read_text')),
      noText: await settle(ipc.invoke('plugin:clipboard-manager|write_text', {})),
      download: await settle(ipc.invoke('plugin:path|resolve_directory', { directory: 'download' })),
      otherDir: await settle(ipc.invoke('plugin:path|resolve_directory', { directory: 'home' })),
      badKind: await settle(ipc.invoke('plugin:dialog|message', { message: 'm', kind: 'fatal' })),
      noMessage: await settle(ipc.invoke('plugin:dialog|message', { title: 't' })),
      badFilters: await settle(ipc.invoke('plugin:dialog|open', { options: { filters: 'log' } })),
      badOptions: await settle(ipc.invoke('plugin:dialog|save', { options: [] })),
    };)JS");
  EXPECT_EQ(r["written"]["ok"], nullptr);
  EXPECT_EQ(r["read"]["ok"], "copied ✓ text");
  EXPECT_EQ(r["noText"]["err"],
            "invalid args `text` for command `plugin:clipboard-manager|write_text`: command "
            "plugin:clipboard-manager|write_text missing required key text");
  EXPECT_EQ(r["download"]["ok"], downloads.string());
  EXPECT_EQ(r["otherDir"]["err"],
            "invalid args `directory` for command `plugin:path|resolve_directory`: unknown "
            "variant `home`, expected `download`");
  EXPECT_EQ(r["badKind"]["err"],
            "invalid args `kind` for command `plugin:dialog|message`: unknown variant `fatal`, "
            "expected one of `info`, `warning`, `error`");
  EXPECT_EQ(r["noMessage"]["err"],
            "invalid args `message` for command `plugin:dialog|message`: command "
            "plugin:dialog|message missing required key message");
  // Just the start is compared; it names the inner key filters and not options, which shows that
  // the check looks inside the object.
  EXPECT_TRUE(
      r["badFilters"]["err"].get<std::string>().starts_with("invalid args `filters` for command `plugin:dialog|open`"))
      << r["badFilters"];
  EXPECT_EQ(r["badOptions"]["err"],
            "invalid args `options` for command `plugin:dialog|save`: invalid type: sequence, "
            "expected a map");
}

TEST_P(Transport, AReloadEndsLiveChannelsAndListeners) {
  open();
  // At least five ticks must arrive first, so that the reload hits a channel in full use and not
  // one that is still being set up.
  json r = run(R"JS(
    window.ticks = 0;
    const channel = new ipc.Channel();
    channel.onmessage = () => { window.ticks++; };
    await ipc.listen('agent-activity', () => {});
    await ipc.invoke('ticker', { onEvent: channel });
    for (let i = 0; i < 1000 && window.ticks < 5; ++i) await sleep(10);
    return { ticks: window.ticks, status: await ipc.invoke('ticker_status') };)JS");
  EXPECT_GE(r["ticks"].get<int>(), 5);
  EXPECT_EQ(r["status"]["running"], true);
  ASSERT_TRUE(desktop->refresh().has_value());
  // The new page asks about the ticker of the old one, whose state lives in the program. The end
  // is not immediate, so it polls up to 2000 times with 10 ms between.
  r = run(R"JS(
    for (let i = 0; i < 2000; ++i) {
      const status = await ipc.invoke('ticker_status');
      if (!status.running) return status;
      await sleep(10);
    }
    return 'still running';)JS");
  // The producer must learn of the end in both ways, through a send that fails and through the
  // close callback.
  EXPECT_EQ(r["stoppedBySend"], true) << r;
  EXPECT_EQ(r["closeCallback"], true) << r;
  EXPECT_TRUE(std::filesystem::exists(desktop->app_dir() / "ticker-stopped"));
}

TEST_P(Transport, AWebProcessCrashEndsLiveChannels) {
  open();
  const json r = run(R"JS(
    window.ticks = 0;
    const channel = new ipc.Channel();
    channel.onmessage = () => { window.ticks++; };
    await ipc.invoke('ticker', { onEvent: channel });
    for (let i = 0; i < 1000 && window.ticks < 3; ++i) await sleep(10);
    return window.ticks;)JS");
  EXPECT_GE(r.get<int>(), 3);
  const pid_t app = desktop->app_pid();
  ASSERT_GT(app, 0);
  const auto web = hal::testing::children_named(app, "WebKitWebProcess");
  // Exactly one web process is expected, which makes front() the one that holds the page.
  ASSERT_EQ(web.size(), 1u);
  // SIGKILL cannot be caught, so the page has no chance to say goodbye and the program must notice
  // the loss by itself.
  ASSERT_EQ(::kill(web.front(), SIGKILL), 0);
  // The driver drops its session with the page; the producer leaves its marks in the data folder.
  EXPECT_TRUE(wait_for_file(desktop->app_dir() / "ticker-closed"));
  EXPECT_TRUE(wait_for_file(desktop->app_dir() / "ticker-stopped"));
}

TEST_F(Window, LocalStorageLastsFromOneRunToTheNext) {
  open();
  json r = run("localStorage.setItem('zolt.lang', 'pt-BR'); return localStorage.getItem('zolt.lang');");
  EXPECT_EQ(r, "pt-BR");
  // The process id is taken before the window closes, while it can still be asked for.
  const pid_t first = desktop->app_pid();
  ASSERT_TRUE(desktop->close().has_value());
  // Closing the window ends the program.
  hal::testing::eventually([&] { return ::kill(first, 0) != 0; });
  // Signal 0 sends nothing and just tests whether the process exists. The result of the wait above
  // is not used, so this line is the one that decides.
  EXPECT_NE(::kill(first, 0), 0);
  // The second run uses the same desktop object and so the same data folder, from which the stored
  // value must come back.
  open();
  r = run("return localStorage.getItem('zolt.lang');");
  EXPECT_EQ(r, "pt-BR");
}

TEST_F(Window, WithoutTheSwitchTheWindowCannotBeDriven) {
  // The empty argument list leaves out the switch that lets the driver in, so no session may come
  // about.
  auto session = desktop->open({}, 4000);
  EXPECT_FALSE(session.has_value());
  // The program itself did start: only the driving was refused.
  EXPECT_GT(desktop->app_pid(), 0);
}

}  // namespace
