// Turns with approvals and stopping, one turn per chat, and the command layer's edge cases.

#include <gtest/gtest.h>

#include "tests/copilot/fixture.hpp"
#include "tests/support/eventually.hpp"

namespace hal::copilot::test {
namespace {

using model::Provider;

// An Ollama answer that calls one tool.
testing::PeerResponse tool_call(const std::string& id, const std::string& name, const std::string& args = "{}") {
  testing::PeerResponse r;
  // The whole call fits in one chunk that already carries the finish reason. `args` is JSON text
  // held as a string, so a test passes it raw, like {"text":"ran"}, and dump() adds the escaping.
  json::Value chunk = {
      {"choices",
       {{{"index", 0},
         {"delta", {{"tool_calls", {{{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}}}}}},
         {"finish_reason", "tool_calls"}}}}};
  // Server-sent events: the blank line ends each one, and [DONE] closes the answer.
  r.chunks = {"data: " + chunk.dump() + "\n\n", "data: [DONE]\n\n"};
  return r;
}

// A send under way on its own thread: `ch` gathers its events, `reply` yields the success flag and
// the reply text. The future comes from std::async, so destroying a Turn waits for the send to
// end; the thread can't outlive the fixture's Copilot that it refers to.
struct Turn {
  std::shared_ptr<EventChannel> ch = std::make_shared<EventChannel>();
  std::future<std::pair<bool, std::string>> reply;
};

// Text, chat id and channel are copied into the task, while `c` is held by reference.
// launch::async matters: a deferred send would begin only at reply.get(), and the tests wait for
// events before that.
Turn start(Copilot& c, const std::string& text, std::optional<Uuid> chat = std::nullopt) {
  Turn t;
  auto ch = t.ch;
  t.reply = std::async(std::launch::async, [&c, text, chat, ch] { return c.send(text, ch, chat); });
  return t;
}

// Gives null when no event has the type, so a test can also check absence with is_null().
json::Value first_of(EventChannel& ch, const std::string& type) {
  for (const auto& e : ch.events()) {
    if (e["type"] == type) return e;
  }
  return nullptr;
}

// The statuses in order of arrival, over all tool events: one approved call gives pending,
// running, done. Calls aren't told apart, so this suits turns with a single call.
std::vector<std::string> tool_statuses(EventChannel& ch) {
  std::vector<std::string> out;
  for (const auto& e : ch.events()) {
    if (e["type"] == "tool") out.push_back(e["item"]["status"]);
  }
  return out;
}

// The Copilot uses `peer` as its Ollama provider, and a test queues the peer's answers with push
// before the turn needs them. `tools` is shared with the app, so a test can set `ask` and read
// `runs` while a turn goes on. `peer` is declared before `c` and thus destroyed after it.
class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    c.app.toolbox = tools;
    c.use(Provider::Ollama, peer.base());
  }
  testing::ProviderPeer peer;
  Copilot c;
  std::shared_ptr<FixtureToolbox> tools = std::make_shared<FixtureToolbox>();
};

TEST_F(TurnTest, ApprovedCallRunsAndASecondAnswerDoesNothing) {
  tools->ask = true;
  // Two answers for two model calls: the first asks for the tool, the second ends the turn with
  // text after the tool's result was sent.
  peer.push(tool_call("call_1", "echo", R"({"text":"ran"})"));
  peer.push(sse("ollama", "text.sse"));
  auto t = start(c, "go");
  ASSERT_TRUE(t.ch->wait_for("approval"));
  const auto approval = first_of(*t.ch, "approval");
  EXPECT_EQ(approval["toolId"], "call_1");
  c.ok("agent_approve", {{"requestId", approval["requestId"]}, {"approved", true}});
  // The second answer contradicts the first on purpose. It succeeds with null, and the single run
  // and the "done" status below show that the approval stood.
  EXPECT_EQ(c.ok("agent_approve", {{"requestId", approval["requestId"]}, {"approved", false}}), "null");
  auto [good, reply] = t.reply.get();
  ASSERT_TRUE(good) << reply;
  EXPECT_EQ(tools->runs.load(), 1);
  EXPECT_EQ(tool_statuses(*t.ch), (std::vector<std::string>{"pending", "running", "done"}));
  // The second request holds system prompt, user text, the assistant's tool call and the tool's
  // result, in that order, so the result is message 3.
  const auto second = json::Value::parse(peer.requests()[1].body);
  EXPECT_EQ(second["messages"][3].dump(), R"({"role":"tool","tool_call_id":"call_1","content":"ran"})");
  EXPECT_EQ(t.ch->types().back(), "done");
}

TEST_F(TurnTest, DenialReachesTheModelAsAFailedResult) {
  tools->ask = true;
  peer.push(tool_call("call_1", "echo"));
  peer.push(sse("ollama", "text.sse"));
  auto t = start(c, "go");
  ASSERT_TRUE(t.ch->wait_for("approval"));
  c.ok("agent_approve", {{"requestId", first_of(*t.ch, "approval")["requestId"]}, {"approved", false}});
  auto [good, reply] = t.reply.get();
  ASSERT_TRUE(good);
  EXPECT_EQ(tools->runs.load(), 0);
  // No "running" between the two: a denied call goes straight from waiting to closed.
  EXPECT_EQ(tool_statuses(*t.ch), (std::vector<std::string>{"pending", "denied"}));
  const auto second = json::Value::parse(peer.requests()[1].body);
  EXPECT_EQ(second["messages"][3]["content"], "The user denied this action. Do not retry it unless they ask.");
  // The stored history marks the result failed.
  const auto file = json::Value::parse(
      testing::slurp_file(c.chats_dir() / (json::Value::parse(reply).get<std::string>() + ".json")));
  // Index 2 here against 3 in the request: the stored messages don't include the system prompt.
  EXPECT_EQ(file["messages"][2]["content"][0]["is_error"], true);
}

TEST_F(TurnTest, StopWhileACallWaitsDeniesItAndEndsWithoutError) {
  tools->ask = true;
  peer.push(tool_call("call_1", "echo"));
  auto t = start(c, "go");
  ASSERT_TRUE(t.ch->wait_for("approval"));
  const auto chat = first_of(*t.ch, "chat")["id"];
  // Another chat's and an MCP client's approvals stay.
  auto [b_answer, b_once] = ApprovalAnswer::make();
  const Uuid b_request = Uuid::random();
  // Registered under a random chat id, so it belongs to a chat other than the one being stopped;
  // the next one carries no chat id at all.
  c.app.state->approvals.insert(b_request, PendingApproval{Uuid::random(), std::move(b_answer)});
  auto [m_answer, m_once] = ApprovalAnswer::make();
  const Uuid m_request = Uuid::random();
  c.app.state->approvals.insert(m_request, PendingApproval{std::nullopt, std::move(m_answer)});
  c.ok("copilot_stop", {{"chatId", chat}});
  auto [good, reply] = t.reply.get();
  ASSERT_TRUE(good);
  EXPECT_EQ(tool_statuses(*t.ch), (std::vector<std::string>{"pending", "denied"}));
  EXPECT_EQ(t.ch->types().back(), "done");
  EXPECT_TRUE(first_of(*t.ch, "error").is_null());
  EXPECT_TRUE(c.app.state->approvals.contains(b_request));
  EXPECT_TRUE(c.app.state->approvals.contains(m_request));
  // Still listed and also still unanswered.
  EXPECT_FALSE(b_once.is_set());
  // Unlike a plain denial, which goes back to the model in a second request, a stop ends the turn
  // after the first.
  EXPECT_EQ(peer.requests().size(), 1u);
  // Stopping a chat that no longer runs changes nothing.
  EXPECT_EQ(c.ok("copilot_stop", {{"chatId", chat}}), "null");
}

// A stop that comes as a call ends (the denial of a waiting approval does both) starts no further model call,
// whichever of the two the turn sees first (several turns, as the order is up to the threads).
TEST_F(TurnTest, AStopAsACallEndsSendsNothingMore) {
  constexpr std::size_t kTurns = 16;
  for (std::size_t i = 0; i < kTurns; ++i) {
    // Only one answer is queued per turn, as no second model call may come. Without a chat id each
    // turn opens a new chat.
    peer.push(tool_call("call_1", "stop"));
    auto t = start(c, "go");
    auto [good, reply] = t.reply.get();
    ASSERT_TRUE(good) << reply;
    EXPECT_EQ(t.ch->types().back(), "done");
    EXPECT_TRUE(first_of(*t.ch, "error").is_null());
    // The peer lives through the whole loop, so its count is one per finished turn: 1 after turn
    // 0, 16 after turn 15. A single follow-up call would push it over.
    ASSERT_EQ(peer.requests().size(), i + 1) << "turn " << i;
  }
}

TEST_F(TurnTest, StopWhileAToolRunsClosesItsItemAndNothingFollowsDone) {
  peer.push(tool_call("call_slow", "slow"));
  auto t = start(c, "go");
  ASSERT_TRUE(t.ch->wait_for("tool"));
  // The first status is "pending"; waiting for the second makes sure the stop lands while the tool
  // runs and not before.
  EXPECT_TRUE(hal::testing::eventually([&] { return tool_statuses(*t.ch).size() >= 2; }));
  c.ok("copilot_stop", {{"chatId", first_of(*t.ch, "chat")["id"]}});
  ASSERT_TRUE(t.reply.get().first);
  EXPECT_EQ(tool_statuses(*t.ch), (std::vector<std::string>{"pending", "running", "denied"}));
  // Counted once the reply is in, so a later event would be a stray one.
  const auto n = t.ch->events().size();
  // Nothing follows (a slow machine can only make this pass too easily).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.ch->events().size(), n);
  EXPECT_EQ(t.ch->types().back(), "done");
}

TEST_F(TurnTest, StopMidStreamKeepsThePartialTextAndTheNextTurnGoesOn) {
  auto r = sse("ollama", "text.sse");
  // The pause between events leaves time to stop after the first piece of text and before the
  // next.
  r.pause = std::chrono::milliseconds(1000);
  peer.push(r);
  auto t = start(c, "first");
  ASSERT_TRUE(t.ch->wait_for("text"));
  const auto chat = first_of(*t.ch, "chat")["id"].get<std::string>();
  c.ok("copilot_stop", {{"chatId", chat}});
  ASSERT_TRUE(t.reply.get().first);
  EXPECT_EQ(t.ch->types(), (std::vector<std::string>{"chat", "text", "done"}));
  // The stand-in finds the connection closed before its next event.
  EXPECT_TRUE(peer.wait_broken(std::chrono::seconds(10)));
  auto file = json::Value::parse(testing::slurp_file(c.chats_dir() / (chat + ".json")));
  // The partial "Hel" stays among the items shown to the user, while the messages for the model
  // hold only the user's text.
  EXPECT_EQ(file["items"].dump(), R"([{"kind":"user","text":"first"},{"kind":"assistant","text":"Hel"}])");
  EXPECT_EQ(file["messages"].dump(), R"([{"role":"user","content":[{"type":"text","text":"first"}]}])");

  peer.push(sse("ollama", "text.sse"));
  auto ch = std::make_shared<EventChannel>();
  auto [good, reply] = c.send("second", ch, Uuid::parse(chat).value());
  ASSERT_TRUE(good) << reply;
  // No "chat" event this time, since the send names an existing chat.
  EXPECT_EQ(ch->types(), (std::vector<std::string>{"text", "text", "done"}));
  const auto body = json::Value::parse(peer.requests().back().body);
  // "second" follows "first" directly: the cut-off answer isn't sent to the model.
  EXPECT_EQ(body["messages"][1]["content"], "first");
  EXPECT_EQ(body["messages"][2]["content"], "second");
}

TEST_F(TurnTest, ABusyChatRefusesASecondSend) {
  auto r = sse("ollama", "text.sse");
  // Keeps the first turn going while the second send is tried.
  r.pause = std::chrono::milliseconds(300);
  peer.push(r);
  auto t = start(c, "first");
  ASSERT_TRUE(t.ch->wait_for("text"));
  const auto chat = Uuid::parse(first_of(*t.ch, "chat")["id"].get<std::string>()).value();
  const auto file = c.chats_dir() / (chat.to_string() + ".json");
  auto ch = std::make_shared<EventChannel>();
  // Runs on the test's own thread, so the refusal is complete on return. It must leave no trace:
  // no event, no request and no text in the chat's file.
  auto [good, reply] = c.send("second", ch, chat);
  EXPECT_FALSE(good);
  EXPECT_EQ(reply, R"({"parts":[{"code":"chat.busy","params":{}}]})");
  EXPECT_TRUE(ch->events().empty());
  ASSERT_TRUE(t.reply.get().first);
  // Checked after the first turn has ended, so a send that was merely put off would show as well.
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(testing::slurp_file(file).find("second"), std::string::npos);
  peer.push(sse("ollama", "text.sse"));
  // The chat takes a new send once its turn is over.
  EXPECT_TRUE(c.send("third", ch, chat).first);
}

TEST_F(TurnTest, CommandEdgeCases) {
  // An unknown chat: rejected, no event.
  auto ch = std::make_shared<EventChannel>();
  auto [good, reply] = c.send("x", ch, Uuid::random());
  EXPECT_FALSE(good);
  // Only the start is compared; the wording of the text part is left open.
  EXPECT_TRUE(reply.starts_with(R"({"parts":[{"code":"chat.notFound","params":{}},{"text":)")) << reply;
  EXPECT_TRUE(ch->events().empty());
  // A closed session: no connection, the prompt says nothing is focused; an empty text runs as usual.
  peer.push(sse("ollama", "text.sse"));
  json::Value p = {
      {"text", ""}, {"lang", "zh"}, {"sessionId", Uuid::random().to_string()}, {"onEvent", "__CHANNEL__:1"}};
  // Goes through call with raw parameters, as the session id and the language are what is tested.
  // With no chatId the send opens a new chat, whose id is the reply.
  std::tie(good, reply) = c.call("copilot_send", p, ch);
  ASSERT_TRUE(good) << reply;
  const auto file = json::Value::parse(
      testing::slurp_file(c.chats_dir() / (json::Value::parse(reply).get<std::string>() + ".json")));
  EXPECT_TRUE(file["connection"].is_null());
  EXPECT_EQ(file["title"], "");
  EXPECT_EQ(file["items"][0].dump(), R"({"kind":"user","text":""})");
  const auto body = json::Value::parse(peer.requests().back().body);
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("No session tab is focused"), std::string::npos);
  EXPECT_TRUE(system.ends_with("- Answer in Simplified Chinese."));
  // A malformed id never reaches the turn.
  std::tie(good, reply) = c.call("copilot_send",
                                 {{"chatId", "nope"}, {"text", "x"}, {"lang", "en"}, {"onEvent", "__CHANNEL__:1"}}, ch);
  EXPECT_FALSE(good);
}

TEST_F(TurnTest, TheChatIsSavedBeforeEveryModelCall) {
  peer.push(tool_call("call_1", "echo", R"({"text":"a"})"));
  peer.push(sse("ollama", "text.sse"));
  auto t = start(c, "go");
  // Returns once the second request has reached the peer, so whatever the file lacks now was not
  // saved ahead of that call.
  ASSERT_TRUE(peer.wait_requests(2));
  // When the second call is made the file already holds the first call's conversation and the tool item.
  const auto chat = first_of(*t.ch, "chat")["id"].get<std::string>();
  const auto mid = json::Value::parse(testing::slurp_file(c.chats_dir() / (chat + ".json")));
  // The user's text, the assistant's tool call and the tool's result.
  EXPECT_EQ(mid["messages"].size(), 3u);
  EXPECT_EQ(mid["items"][1]["kind"], "tool");
  // Lets the turn finish before the fixture goes away.
  ASSERT_TRUE(t.reply.get().first);
}

}  // namespace
}  // namespace hal::copilot::test
