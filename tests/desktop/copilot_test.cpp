// End to end: the copilot panel in the real window. The settings file points every provider at a stand-in in the
// test process (an Ollama server speaking its streamed wire format); a private sshd session is the focused tab
// where a turn needs one. The answers stream into the panel, render as Markdown and never as markup; Stop ends a
// turn; tool approvals run a real command on the session; a language switch redraws what the panel shows.

#include "terminal_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/provider_peer.hpp"

namespace {

using hal::testing::kEnter;
using hal::testing::PeerResponse;
using nlohmann::json;
using namespace std::chrono_literals;

// Fixed ids in UUID form. There are two, so that one test can hold two saved connections and tell
// their sessions apart.
constexpr const char* kConnA = "00000000-0000-4000-8000-0000000000c1";
constexpr const char* kConnB = "00000000-0000-4000-8000-0000000000c2";

// One streamed chunk of an OpenAI-compatible answer.
std::string delta(const json& d, const json& finish = nullptr) {
  // The default for finish becomes a JSON null, which means that the answer goes on; the last
  // chunk names the reason instead. The extra braces around the choice make choices an array that
  // holds one object.
  json chunk = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"model", "qwen2.5vl"},
                {"choices", {{{"index", 0}, {"delta", d}, {"finish_reason", finish}}}}};
  // The blank line ends an event in a server-sent stream; without it the reader would wait for
  // more of the same event.
  return "data: " + chunk.dump() + "\n\n";
}

// An answer streamed in the given pieces, `pause` between them.
PeerResponse answer(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
  // Each piece becomes one chunk, followed by an empty one with the reason "stop" and the end
  // mark. Seven pieces thus give nine chunks, and with a pause of 400 ms the seventh piece leaves
  // about 2.4 s after the first.
  PeerResponse r;
  for (const auto& piece : pieces) r.chunks.push_back(delta({{"content", piece}}));
  r.chunks.push_back(delta(json::object(), "stop"));
  r.chunks.push_back("data: [DONE]\n\n");
  r.pause = pause;
  return r;
}

// A call of one tool with its arguments.
PeerResponse tool_call(const std::string& id, const std::string& name, const json& arguments) {
  PeerResponse r;
  // The wire format wants the arguments as a string that contains JSON, not as a nested object.
  // That is why they are dumped here and escaped once more when the whole chunk is dumped.
  json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  r.chunks.push_back(delta({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}));
  // This reason tells the program that the model waits for the tool's result. Its turn therefore
  // goes on with another request, for which a test has to queue an answer as well.
  r.chunks.push_back(delta(json::object(), "tool_calls"));
  r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

// Two ways of driving the page are mixed here: click() and ask() go through the driver like real
// input, while run() and until() execute scripts to read the state. A test queues its answers in
// peer, asks, and waits for idle() before it reads the outcome.
class Copilot : public hal::testing::TerminalWindow {
 protected:
  // The settings have to be on disk before the program starts, so they are written in this hook.
  // Approval is set to "ask", which the approval test depends on: its calls must stop and wait for
  // a click.
  void before_open() override {
    json settings = {{"provider", "ollama"},
                     {"models", {{"anthropic", "claude-test"}, {"openai", "gpt-test"}, {"ollama", "qwen2.5vl"}}},
                     {"anthropicBaseUrl", peer.base()},
                     {"openaiBaseUrl", peer.base() + "/v1"},
                     {"ollamaBaseUrl", peer.base()},
                     {"approval", "ask"},
                     {"mcpEnabled", false},
                     {"mcpPort", 47821},
                     {"mcpToken", "test-token"}};
    std::filesystem::create_directories(desktop->app_dir());
    std::ofstream(desktop->app_dir() / "copilot-settings.json") << settings.dump(2);
  }

  // The driver clicks like a user, so an element that is hidden or covered is an error, where a
  // script's click() would go through. A failed assertion leaves just this helper, not the calling
  // test.
  void click(const std::string& selector) {
    auto element = desktop->find(selector);
    ASSERT_TRUE(element.has_value()) << selector << ": " << element.error();
    auto clicked = desktop->click(*element);
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
  }

  // The button is pressed just when the panel is hidden, so calling this for an open panel changes
  // nothing.
  void show_panel() {
    if (run("return document.getElementById('copilot').hidden;") == true) click("#btn-copilot");
    ASSERT_EQ(run("return document.getElementById('copilot').hidden;"), false);
  }

  // Types a message into the panel's text area and sends it with Enter, as a user would.
  void ask(const std::string& text) {
    auto element = desktop->find("#cp-text");
    ASSERT_TRUE(element.has_value()) << element.error();
    // Enter is part of the typed keys, so text and sending arrive as one input. The function
    // returns once the keys are typed, not when the turn is over; callers wait with idle() or
    // until().
    json keys = {{"text", text + kEnter}};
    auto typed = desktop->command("POST", "/element/" + *element + "/value", &keys);
    ASSERT_TRUE(typed.has_value()) << typed.error();
  }

  // Waits (at most ~20 s) until the page expression is truthy; its last value.
  json until(const std::string& expression, int seconds = 20) {
    // Each round polls inside the page 100 times at 40 ms, about 4 s, and the deadline is looked
    // at between rounds. The wait can thus run over by up to a round: with seconds set to 2 a
    // condition that stays false still takes about 4 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    json value;
    do {
      // The expression is evaluated many times and must not change the page. It can use C for the
      // copilot's test object. A falsy end value is turned into null, so a caller sees either the
      // truthy value or null.
      value = run("const C = window.__HALCYRA_TEST__.copilot;\nfor (let i = 0; i < 100; i++) {\n  const v = (" +
                  expression + ");\n  if (v) return v;\n  await sleep(40);\n}\nreturn (" + expression + ") || null;");
      if (!value.is_null() && value != false) return value;
    } while (std::chrono::steady_clock::now() < deadline);
    return value;
  }

  // False means that the turn had not ended within the time limit, so callers assert on it before
  // they read the panel.
  bool idle() { return until("!C.busy()") == true; }

  // Gives the plain text of each answer in the order shown. Block elements leave no line breaks in
  // it: a paragraph and the list after it read as one run of text.
  json answers() {
    return run(
        "return [...document.querySelectorAll('#cp-messages .cp-msg.assistant .cp-md')].map((e) => e.textContent);");
  }

  std::optional<std::string> clipboard() {
    // The clipboard belongs to the X display the window runs on, so it is named for the command.
    // Its content is handed over by the program that owns it, and the timeout keeps a silent owner
    // from blocking the test.
    const std::string cmd = "DISPLAY=" + desktop->display() + " timeout 10 xclip -o -selection clipboard 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    // A failed or timed out command gives nullopt, which a caller can tell from an empty
    // clipboard.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

  // The JSON body of the stand-in's n-th request.
  json request(std::size_t n) {
    // The number counts from 0, so request(1) waits until two requests have arrived. When it
    // doesn't come, the expectation fails and an empty value is returned; a body that isn't JSON
    // comes back as discarded instead of throwing.
    EXPECT_TRUE(peer.wait_requests(n + 1));
    auto requests = peer.requests();
    if (requests.size() <= n) return json();
    return json::parse(requests[n].body, nullptr, false);
  }

  // Looks for the name at tools[i].function.name. Missing parts are read as empty, so an entry of
  // another shape simply doesn't match.
  static bool offers(const json& body, const std::string& tool) {
    if (!body.contains("tools")) return false;
    for (const auto& t : body["tools"]) {
      if (t.value("function", json::object()).value("name", "") == tool) return true;
    }
    return false;
  }

  hal::testing::ProviderPeer peer;
};

TEST_F(Copilot, AStreamedAnswerShowsWhileItArrivesAndTheChatGoesOn) {
  show_panel();
  EXPECT_EQ(run("return document.getElementById('cp-empty').hidden;"), false);
  const std::string code = "df -h / | tail -n +2";
  // The pause spreads the answer over a few seconds, which leaves time to look at the panel in the
  // middle of it. The pieces cut the Markdown between its blocks and inside the code fence, so it
  // is rendered while incomplete.
  peer.push(answer({"Checking ", "the disk.\n\n", "- first step\n", "- second **step**\n\n", "```sh\n", code + "\n",
                    "```\nThat is all."},
                   400ms));
  // Queued ahead for the second question; answers are handed out in the order they were pushed.
  peer.push(answer({"Still here."}));
  ask("How full is the disk?");

  // The first pieces are on screen while the stand-in still streams.
  json early = until(
      "(() => { const a = document.querySelector('#cp-messages .cp-msg.assistant');"
      " return a && a.textContent.startsWith('Checking') ? {busy: C.busy(), text: a.textContent,"
      " dots: !document.querySelector('.cp-thinking').hidden} : null; })()");
  ASSERT_TRUE(early.is_object()) << early.dump();
  EXPECT_EQ(early["busy"], true);
  EXPECT_EQ(early["dots"], true);
  // The last piece is missing, which proves that the text was read during the stream and not after
  // its end.
  EXPECT_EQ(early["text"].get<std::string>().find("That is all"), std::string::npos);
  EXPECT_EQ(run("return document.getElementById('cp-empty').hidden;"), true);

  ASSERT_TRUE(idle());
  json shown = run(R"(
    const a = document.querySelector('#cp-messages .cp-msg.assistant');
    return {
      items: [...a.querySelectorAll('li')].map((li) => li.innerHTML),
      lang: a.querySelector('.md-lang').textContent,
      code: a.querySelector('.md-code pre code').textContent,
      indicator: document.querySelector('.cp-thinking').hidden,
      user: document.querySelector('.cp-msg.user').textContent,
    };)");
  // The inner HTML is compared, because the plain text would not show whether the two stars became
  // a strong element.
  EXPECT_EQ(shown["items"], json({"first step", "second <strong>step</strong>"})) << shown.dump();
  EXPECT_EQ(shown["lang"], "sh");
  EXPECT_EQ(shown["code"], code);
  EXPECT_EQ(shown["indicator"], true);
  EXPECT_EQ(shown["user"], "How full is the disk?");
  screenshot("copilot-answer");

  // The code block's button puts exactly the code on the clipboard.
  click("#cp-messages .md-copy");
  std::optional<std::string> copied;
  // Copying takes a moment after the click, so the clipboard is read again until it matches. The
  // last value read stays in copied for the message of the check below.
  hal::testing::eventually([&] { return (copied = clipboard()) == code; });
  EXPECT_EQ(copied, code);
  EXPECT_EQ(until("document.querySelector('#cp-messages .md-copy').textContent === 'Copied'"), true);

  // The next message continues the chat: the stand-in's second request carries the first turn.
  ask("And the inodes?");
  ASSERT_TRUE(idle());
  // Index 1 is the second request. A provider keeps no memory between requests, so the earlier
  // question and answer have to be sent along.
  json second = request(1);
  const std::string messages = second["messages"].dump();
  EXPECT_NE(messages.find("How full is the disk?"), std::string::npos) << messages;
  EXPECT_NE(messages.find("That is all."), std::string::npos) << messages;
  json both = answers();
  ASSERT_EQ(both.size(), 2u) << both.dump();
  // The paragraph and the two list items run together without spaces, as textContent joins them.
  // The end is checked separately, since the code block's label and button stand in between.
  EXPECT_TRUE(both[0].get<std::string>().starts_with("Checking the disk.first stepsecond step")) << both.dump();
  EXPECT_TRUE(both[0].get<std::string>().ends_with(code + "That is all.")) << both.dump();
  EXPECT_EQ(both[1], "Still here.");
}

TEST_F(Copilot, AHostileAnswerShowsLiterallyAndRunsNothing) {
  show_panel();
  // Each of the five attempts stores a different number, so a failure would tell which of them
  // ran: script tag, image handler, link, fence label or frame.
  const std::string hostile =
      "<script>window.__pwned = 1</script>\n"
      "<img src=x onerror=\"window.__pwned = 2\">\n"
      "[open me](javascript:window.__pwned=3) and &lt;b&gt;\n\n"
      "```\"><script>window.__pwned = 4</script>\n<iframe src=\"javascript:window.__pwned=5\"></iframe>\n```";
  // The first line is 36 characters long with its line break, so the cut at 40 falls right after
  // "<img". The tag arrives in two halves, which tests the rendering of an unfinished piece too.
  peer.push(answer({hostile.substr(0, 40), hostile.substr(40)}));
  ask("say something nasty");
  ASSERT_TRUE(idle());
  // The paragraphs are clicked in case the link had become active, and the pause gives a handler
  // that runs later the time to leave its mark.
  json seen = run(R"(
    const box = document.getElementById('cp-messages');
    const a = box.querySelector('.cp-msg.assistant .cp-md');
    for (const link of a.querySelectorAll('p')) link.click();
    await sleep(300);
    const tags = new Set([...a.querySelectorAll('*')].map((e) => e.localName));
    const attributes = new Set([...a.querySelectorAll('*')].flatMap((e) => e.getAttributeNames()));
    return {
      tags: [...tags].sort(), attributes: [...attributes].sort(),
      paragraph: a.querySelector('p').textContent, code: a.querySelector('pre code').textContent,
      pwned: window.__pwned ?? null, violations: window.__HALCYRA_POLICY_VIOLATIONS__(),
    };)");
  // These are the elements the panel itself builds for text, code and its button. A script, img, a
  // or iframe would show up as an extra entry.
  EXPECT_EQ(seen["tags"], json({"br", "button", "code", "div", "p", "pre", "span", "svg", "use"})) << seen.dump();
  // No event handler and no src made it into the page. Of the elements listed above, href fits the
  // svg's use, not a link.
  EXPECT_EQ(seen["attributes"], json({"class", "href", "type"})) << seen.dump();
  // The line breaks became br elements, which add nothing to textContent, so the lines join. The
  // entities stay as the model wrote them and are not decoded into tags.
  EXPECT_EQ(seen["paragraph"],
            "<script>window.__pwned = 1</script><img src=x onerror=\"window.__pwned = 2\">"
            "[open me](javascript:window.__pwned=3) and &lt;b&gt;");
  EXPECT_EQ(seen["code"], "<iframe src=\"javascript:window.__pwned=5\"></iframe>");
  EXPECT_EQ(seen["pwned"], nullptr);
  // An empty list means that the page's content policy had nothing to block: the attempts were
  // never made, rather than made and stopped.
  EXPECT_EQ(seen["violations"], json::array());
}

TEST_F(Copilot, StopMidStreamKeepsTheTextAndClosesTheProvidersConnection) {
  show_panel();
  // With 700 ms between the pieces, the seventh leaves about 4.2 s after the first, which leaves
  // time to press Stop in between.
  PeerResponse slow = answer({"First part. ", "second part ", "third ", "fourth ", "fifth ", "sixth ", "seventh "},
                             700ms);
  peer.push(slow);
  ask("Tell me a long story");
  // Waits for both conditions, as the test needs text that has to be kept and a Stop button that
  // takes the click.
  ASSERT_EQ(
      until(
          "((document.querySelector('#cp-messages .cp-msg.assistant') || {}).textContent || '').startsWith('First part.') "
          "&& !document.getElementById('cp-stop').disabled"),
      true);
  click("#cp-stop");
  ASSERT_TRUE(idle());
  json after = answers();
  ASSERT_EQ(after.size(), 1u);
  const std::string kept = after[0].get<std::string>();
  EXPECT_TRUE(kept.starts_with("First part.")) << kept;
  EXPECT_EQ(kept.find("seventh"), std::string::npos) << kept;
  EXPECT_TRUE(peer.wait_broken()) << "the stand-in's connection stayed open";
  EXPECT_EQ(run("return [document.getElementById('cp-stop').hidden, document.getElementById('cp-text').disabled];"),
            json({true, false}));
}

TEST_F(Copilot, ToolApprovalsRunTheExactCommandOrDenyIt) {
  // First, whether this build offers the model the tool at all.
  show_panel();
  // A short first turn is spent to read the tool list from the request. It also counts as request
  // 0 in the numbers used below.
  peer.push(answer({"Ready."}));
  ask("Which tools do you have?");
  ASSERT_TRUE(idle());
  if (!offers(request(0), "run_command")) {
    GTEST_SKIP() << "this build offers the model no run_command tool (the agent tools are not part of it yet)";
  }
  const int a = open_tab(save_connection(kConnA, sshd.port(), "server a"));
  ASSERT_NE(wait_for(a, "$ ").find("$ "), std::string::npos);
  wait_session(a);
  const int b = open_tab(save_connection(kConnB, sshd.port(), "server b"));
  ASSERT_NE(wait_for(b, "$ ").find("$ "), std::string::npos);
  wait_session(b);
  // Session b was opened last and has the focus, so a is brought back: the command is meant to go
  // to the focused session.
  activate(a);
  EXPECT_EQ(until("document.getElementById('cp-target').textContent === 'server a · SSH'"), true);

  // The shell turns the sum into 42. The text "approved-42" is therefore not in the command
  // itself, and finding it in the output proves that the command ran.
  const std::string command = "echo approved-$((6*7))";
  peer.push(tool_call("call_1", "run_command", {{"command", command}}));
  ask("Run the check");
  peer.push(answer({"It printed approved-42."}));
  // The row shows the session and the exact command, whole.
  json asking = until(
      "(() => { const row = document.querySelector('#cp-messages .cp-tool.asking');"
      " return row ? row.querySelector('.cp-tool-summary').textContent : null; })()");
  EXPECT_EQ(asking, "server a: " + command);
  // A pending row survives switching to another tab and back.
  activate(b);
  EXPECT_EQ(until("document.getElementById('cp-target').textContent === 'server b · SSH'"), true);
  activate(a);
  // Checked after the switch to b and back, so the row must still carry its buttons and not just
  // its text.
  EXPECT_EQ(run("return !!document.querySelector('#cp-messages .cp-tool.asking .cp-approve');"), true);
  click("#cp-messages .cp-approve .cp-allow");
  json done = until(
      "(() => { const t = document.querySelector('#cp-messages .cp-tool.status-done');"
      " return t ? t.querySelector('.cp-tool-output').textContent : null; })()");
  EXPECT_NE(done.dump().find("approved-42"), std::string::npos) << done.dump();
  ASSERT_TRUE(idle());

  // Denied: the badge says so and the model hears of the denial.
  peer.push(tool_call("call_2", "run_command", {{"command", "rm -rf ~/nothing-here"}}));
  peer.push(answer({"Understood."}));
  ask("Now delete it");
  ASSERT_EQ(until("!!document.querySelector('#cp-messages .cp-tool.asking')"), true);
  click("#cp-messages .cp-tool.asking .cp-deny");
  EXPECT_EQ(until("[...document.querySelectorAll('#cp-messages .cp-badge')].some((b) => b.textContent === 'Denied')"),
            true);
  ASSERT_TRUE(idle());
  // Counted from 0: the tool list, "Run the check", its follow-up with the output, "Now delete
  // it", and as number 4 the follow-up that carries the denial.
  json denial = request(4);
  EXPECT_NE(denial["messages"].dump().find("denied"), std::string::npos) << denial.dump();

  // Stop while an approval waits: the prompt goes at once, the command never runs, the item ends denied on
  // screen and in the saved chat, and the model is not called again for that turn.
  const auto marker = desktop->app_dir() / "stopped-call-ran";
  // The command would leave a file behind, so whether it ran can be seen on disk, whatever the
  // panel says.
  peer.push(tool_call("call_3", "run_command", {{"command", "touch '" + marker.string() + "'"}}));
  ask("Once more");
  ASSERT_EQ(until("!!document.querySelector('#cp-messages .cp-tool.asking')"), true);
  // Taken once the approval row is shown, so the request that brought the call is already counted
  // and a further one would be a new call to the model.
  const std::size_t asked = peer.requests().size();
  click("#cp-stop");
  EXPECT_EQ(until("!document.querySelector('#cp-messages .cp-approve')", 2), true);
  ASSERT_TRUE(idle());
  // Compares the last tool row on screen with the last tool item of the saved chat. Their ids must
  // match, so that both speak of the same call, and no approval may be left pending.
  json stopped = run(std::string("const C = window.__HALCYRA_TEST__.copilot;") + R"(
    const t = [...document.querySelectorAll('#cp-messages .cp-tool')].pop();
    const chat = await window.__HALCYRA_IPC__.invoke('copilot_chat', {id: C.chatId()});
    const saved = chat.items.filter((i) => i.kind === 'tool').pop();
    return {badge: t.querySelector('.cp-badge').textContent, asking: !!document.querySelector('.cp-tool.asking'),
            pending: Object.keys(C.pending()).length, saved: saved.status, id: saved.id === t.dataset.toolId,
            thinking: document.querySelector('.cp-thinking').hidden};)");
  EXPECT_EQ(stopped, json({{"badge", "Denied"},
                           {"asking", false},
                           {"pending", 0},
                           {"saved", "denied"},
                           {"id", true},
                           {"thinking", true}}));
  // Gives a late request or a late start of the command time to show up before both are ruled out.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.requests().size(), asked) << "the stopped turn called the model again";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the stopped call ran";

  // The panel takes the next turn as usual, in the same chat.
  peer.push(answer({"Fine, ", "nothing ran."}));
  ask("Are you still there?");
  ASSERT_TRUE(idle());
  json next = answers();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back(), "Fine, nothing ran.");
  // The earlier count serves as an index: with that many requests made before, this is the first
  // one after the stop.
  json followed = request(asked);
  EXPECT_NE(followed["messages"].dump().find("Are you still there?"), std::string::npos) << followed.dump();
  // The message of the stopped turn stays in the conversation, and the model gets to see it with
  // the next question.
  EXPECT_NE(followed["messages"].dump().find("Once more"), std::string::npos) << followed.dump();
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the stopped call ran later";
}

TEST_F(Copilot, ALanguageSwitchRedrawsWhatThePanelShows) {
  const int tab = open_tab(save_connection(kConnA, sshd.port(), "web"));
  ASSERT_NE(wait_for(tab, "$ ").find("$ "), std::string::npos);
  wait_session(tab);
  show_panel();
  // A provider error is used because its message is built by the program, so it has to be written
  // anew in the other language when that changes.
  PeerResponse failing;
  failing.status = 500;
  failing.content_type = "application/json";
  failing.chunks = {R"({"error":{"message":"boom","type":"server_error"}})"};
  peer.push(failing);
  ask("Hello?");
  ASSERT_TRUE(idle());
  json english = run(R"(return {
      error: document.querySelector('#cp-messages .cp-error').textContent,
      chip: document.getElementById('cp-target').textContent,
      placeholder: document.getElementById('cp-text').placeholder,
    };)");
  EXPECT_EQ(english["chip"], "web · SSH");
  run(R"(
    document.getElementById('btn-lang').click();
    [...document.querySelectorAll('.context-menu .menu-item')].find((e) => e.textContent.includes('Español')).click();
    return 1;)");
  json spanish = run(R"(return {
      error: document.querySelector('#cp-messages .cp-error').textContent,
      chip: document.getElementById('cp-target').title,
      placeholder: document.getElementById('cp-text').placeholder,
      close: document.getElementById('cp-close').title,
    };)");
  // The error was already on screen before the switch, so a different text shows that it was
  // redrawn and not just kept for later messages.
  EXPECT_NE(spanish["error"], english["error"]) << spanish.dump();
  EXPECT_FALSE(spanish["error"].get<std::string>().empty());
  EXPECT_EQ(spanish["chip"], "Sesión a la que van por defecto los comandos del copiloto");
  EXPECT_EQ(spanish["close"], "Cerrar el panel");
  EXPECT_NE(spanish["placeholder"], english["placeholder"]);
}

TEST_F(Copilot, ALanguageSwitchWithTheHistoryOpenRedrawsItsRows) {
  show_panel();
  peer.push(answer({"Hi there."}));
  ask("Say hi");
  ASSERT_TRUE(idle());
  click("#cp-history");
  ASSERT_EQ(until("document.querySelectorAll('#cp-history-rows .cp-history-row').length === 1"), true);
  // The same script runs before and after the switch, so the two results can be compared field by
  // field. The list stays open in between and isn't opened again.
  const std::string read = R"(
    const row = document.querySelector('#cp-history-rows .cp-history-row');
    const time = row.querySelector('.cp-history-time');
    return {
      open: !document.getElementById('cp-history-list').hidden,
      head: document.querySelector('#cp-history-list .cp-history-head').textContent,
      time: time.textContent, when: time.title,
      meta: row.querySelector('.cp-history-meta').textContent,
      remove: row.querySelector('button').title, label: row.querySelector('button').getAttribute('aria-label'),
      button: document.getElementById('cp-history').title,
    };)";
  json english = run(read);
  EXPECT_EQ(english["open"], true);
  EXPECT_EQ(english["head"], "Previous chats");
  EXPECT_EQ(english["time"], "now");
  // Only the end is compared, as the part before it tells the age of the chat. The two items are
  // the question and its answer.
  EXPECT_TRUE(english["meta"].get<std::string>().ends_with(" · 2 items")) << english.dump();
  EXPECT_EQ(english["remove"], "Delete the chat");
  EXPECT_EQ(english["label"], "Delete the chat");

  run(R"(
    document.getElementById('btn-lang').click();
    [...document.querySelectorAll('.context-menu .menu-item')].find((e) => e.textContent.includes('Español')).click();
    return 1;)");
  json spanish = run(read);
  EXPECT_EQ(spanish["open"], true) << spanish.dump();
  EXPECT_EQ(spanish["head"], "Conversaciones anteriores");
  EXPECT_EQ(spanish["time"], "ahora");
  EXPECT_TRUE(spanish["meta"].get<std::string>().ends_with(" · 2 elementos")) << spanish.dump();
  EXPECT_EQ(spanish["remove"], "Eliminar la conversación");
  EXPECT_EQ(spanish["label"], "Eliminar la conversación");
  EXPECT_NE(spanish["button"], english["button"]);
  // The date under the pointer is written the Spanish way (day first, 24-hour clock).
  EXPECT_NE(spanish["when"], english["when"]);
  // A 12-hour time would end in AM or PM and so bring a capital M.
  EXPECT_EQ(spanish["when"].get<std::string>().find("M"), std::string::npos) << spanish.dump();
}

}  // namespace
