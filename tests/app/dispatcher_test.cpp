/*
 * Checks a Dispatcher from the outside: a fixture registers small commands in the inline, blocking
 * and task modes, and the tests compare the replies as exact JSON text. A request carries the
 * command name, the parsed payload, a responder and a channel lookup. The dispatcher finds the
 * command, reads the arguments in the order of the registered key names, runs the body and answers
 * through the responder, on which the test waits. Because of that wait a test reads the same
 * whichever thread ran the body. A refused argument is answered the same way, as a rejection that
 * names the key and the command.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/model/json_string.hpp"
#include "tests/support/recording_channel.hpp"

namespace {

using namespace hal;
using namespace hal::app;

struct Answer {
  bool ok = false;
  std::string json;
};

// Turns the answer callbacks into a value that can be waited for, with resolve and reject told
// apart by the ok flag. One object serves one request, since a std::future gives up its value
// once.
class PromiseResponder : public Responder {
 public:
  void resolve(std::string json) override { set(true, std::move(json)); }
  void reject(std::string json) override { set(false, std::move(json)); }
  Answer get() { return future_.get(); }
  int calls() const { return calls_; }

 private:
  void set(bool ok, std::string json) {
    // Counted before the promise is set, so a thread woken by get() already sees its answer in
    // calls(). A second answer would be counted too, and then set_value would throw
    // std::future_error.
    ++calls_;
    promise_.set_value(Answer{ok, std::move(json)});
  }
  // Atomic because the answer may be given on a runtime thread while the test thread reads the
  // count.
  std::atomic<int> calls_{0};
  std::promise<Answer> promise_;
  // Must stay below promise_: members are initialised in the order of declaration, and this one is
  // taken from the promise.
  std::future<Answer> future_ = promise_.get_future();
};

struct DispatcherTest : ::testing::Test {
  // Declared before the dispatcher that is built on it, so it is also destroyed after it.
  rt::Runtime runtime{2, 2};
  Dispatcher d{runtime};
  // Compared by pointer in the body of ssh_open, so the test sees that the very object from the
  // lookup arrives there.
  std::shared_ptr<session::Channel> channel7 = std::make_shared<hal::testing::RecordingChannel>();

  DispatcherTest() {
    // The 16-bit parameter types set the range: 80 and 24 give "80x24", while 70000 is above 65535
    // and is refused before the body runs.
    d.add<Uuid, std::uint16_t, std::uint16_t>(
        "ssh_resize", Exec::Inline, {"sessionId", "cols", "rows"},
        [](Uuid, std::uint16_t c, std::uint16_t r) { return reply_text(std::to_string(c) + "x" + std::to_string(r)); });
    // Here 70000 fits the 32-bit type and the body checks nothing, so the refusal above 4096 that
    // the cases expect comes from the reading of the arguments.
    d.add<std::uint32_t, std::uint32_t>("local_resize", Exec::Inline, {"cols", "rows"},
                                        [](std::uint32_t c, std::uint32_t) { return reply_text(std::to_string(c)); });
    d.add<Opt<std::string>, bool, ChannelArg>(
        "ssh_open", Exec::Task, {"secret", "remember", "onEvent"},
        [this](std::optional<std::string> s, bool, session::ChannelPtr ch) -> rt::Task<Reply> {
          if (ch != channel7) co_return std::unexpected(Error::message("wrong channel"));
          co_return reply_text(s ? *s : "<none>");
        });
    // The body returns its failure as a value; the code and its one parameter come back as the
    // "parts" of the rejection.
    d.add<>("local_shells", Exec::Blocking, {},
            [] { return Reply(std::unexpected(Error(UserError("shell.spawn").with_param("shell", "bash")))); });
    d.add<>("tree_list", Exec::Inline, {}, [] { return reply_null(); });
  }

  Answer call(std::string name, std::string payload) {
    auto r = std::make_shared<PromiseResponder>();
    // The lookup knows the number 7 alone. For another number it returns null, which the page sees
    // as an invalid channel value, not as a body run without a channel.
    Request req{std::move(name), json::Value::parse(payload), r,
                [this](std::uint64_t n) { return n == 7 ? channel7 : nullptr; }};
    d.dispatch(std::move(req));
    auto a = r->get();
    // Read after get() has returned, so the one expected answer is already counted.
    EXPECT_EQ(r->calls(), 1);
    return a;
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  EXPECT_EQ(call("tree_list", "{}").json, "null");
  // Near misses of a registered name: one letter short, other case, a trailing blank, and nothing
  // at all. The refusal repeats the name as it was sent, without trimming.
  for (const char* bad : {"tree_lis", "TREE_LIST", "tree_list ", ""}) {
    auto a = call(bad, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"Command " + std::string(bad) + " not found\"");
  }
}

TEST_F(DispatcherTest, ArgumentsAreReadInOrderWithTheFrameworkTexts) {
  const std::string id = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  // Some payloads have several faults, to fix which one is reported. {"cols":80} lacks both
  // sessionId and rows, and the answer names sessionId because it is registered first. With
  // sessionId "x" and rows "y" the bad id is again reported, ahead of the missing cols and the bad
  // rows.
  struct Case {
    std::string name, payload, answer;
    bool ok;
  } cases[] = {
      {"ssh_resize", "{\"sessionId\":" + id + ",\"cols\":80,\"rows\":24}", "\"80x24\"", true},
      {"ssh_resize", "{\"sessionId\":" + id + ",\"cols\":70000,\"rows\":24}",
       "\"invalid args `cols` for command `ssh_resize`: invalid value: integer `70000`, expected u16\"", false},
      {"local_resize", "{\"cols\":4096,\"rows\":24}", "\"4096\"", true},
      {"local_resize", "{\"cols\":70000,\"rows\":24}",
       R"({"parts":[{"code":"args.outOfRange","params":{"key":"cols","max":"4096","min":"0"}},)"
       R"({"text":"invalid args `cols` for command `local_resize`: must be between 0 and 4096"}]})",
       false},
      {"ssh_resize", "{\"cols\":80}",
       "\"invalid args `sessionId` for command `ssh_resize`: command ssh_resize missing required key sessionId\"",
       false},
      {"ssh_resize", "{\"sessionId\":\"x\",\"rows\":\"y\"}",
       "\"invalid args `sessionId` for command `ssh_resize`: UUID parsing failed: invalid character: found `x` at 0\"",
       false},
      {"ssh_open", "{\"secret\":null,\"remember\":true,\"onEvent\":\"__CHANNEL__:7\"}", "\"<none>\"", true},
      {"ssh_open", "{\"remember\":false,\"onEvent\":\"__CHANNEL__:7\"}", "\"<none>\"", true},
      {"ssh_open", "{\"secret\":\"pw\",\"remember\":false,\"onEvent\":\"__CHANNEL__:7\"}", "\"pw\"", true},
      {"ssh_open", "{\"secret\":\"pw\",\"onEvent\":\"__CHANNEL__:7\"}",
       "\"invalid args `remember` for command `ssh_open`: command ssh_open missing required key remember\"", false},
      {"ssh_open", "{\"remember\":true,\"onEvent\":12}",
       "\"invalid args `onEvent` for command `ssh_open`: invalid channel value `12`, expected a string in the `__CHANNEL__:ID` format\"",
       false},
      {"ssh_open", "{\"remember\":true,\"onEvent\":\"__CHANNEL__:8\"}",
       "\"invalid args `onEvent` for command `ssh_open`: invalid channel value `\\\"__CHANNEL__:8\\\"`, expected a string in the `__CHANNEL__:ID` format\"",
       false},
      {"ssh_open", "{\"secret\":5,\"remember\":true,\"onEvent\":\"__CHANNEL__:7\"}",
       "\"invalid args `secret` for command `ssh_open`: invalid type: integer `5`, expected a string\"", false},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.payload);
    EXPECT_EQ(a.ok, c.ok) << c.payload;
    EXPECT_EQ(a.json, c.answer) << c.payload;
  }
}

// A channel reference is read once, by the window's rule: a number the window would refuse never reaches a
// lookup, and the window's own refusal (a channel that has ended) is the text the page gets.
TEST_F(DispatcherTest, AChannelReferenceIsReadByTheWindowsRuleAndRefusedWithItsText) {
  // The numbers that got as far as the lookup in the current case; emptied at the start of each
  // case.
  std::vector<std::uint32_t> looked_up;
  auto by_number = [&](std::uint32_t n) -> session::ChannelPtr {
    looked_up.push_back(n);
    return n == 7 ? channel7 : nullptr;
  };
  // This form of lookup receives the raw JSON reference and does the parsing itself, so its error
  // text can replace the dispatcher's own. The text is only the last part of the answer; the
  // argument and command names are put before it.
  auto window = [&](const json::Value& reference) -> ChannelLookup::Resolved {
    auto id = desktop::wire::parse_channel_reference(reference);
    if (!id) return std::unexpected(id.error());
    if (*id == 7) return channel7;
    return std::unexpected("invalid channel value `" + desktop::wire::channel_reference(*id) +
                           "`: the channel has ended");
  };
  const std::string prefix = "invalid args `onEvent` for command `ssh_open`: ";
  const std::string format = "`, expected a string in the `__CHANNEL__:ID` format";
  // 4294967303 is 2^32 + 7: cut to 32 bits it would become 7 and find the real channel, so it has
  // to be refused while still text. Zero and a number with a plus sign are refused as well, and
  // [7] shows a reference that is no string.
  struct Case {
    bool by_window;
    std::string reference, refusal;  // refusal empty: the command runs
  } cases[] = {
      {false, "\"__CHANNEL__:7\"", ""},
      {false, "\"__CHANNEL__:0\"", "invalid channel value `\"__CHANNEL__:0\"" + format},
      {false, "\"__CHANNEL__:4294967303\"", "invalid channel value `\"__CHANNEL__:4294967303\"" + format},
      {false, "\"__CHANNEL__:+7\"", "invalid channel value `\"__CHANNEL__:+7\"" + format},
      {true, "\"__CHANNEL__:7\"", ""},
      {true, "\"__CHANNEL__:9\"", "invalid channel value `__CHANNEL__:9`: the channel has ended"},
      {true, "[7]", "invalid channel value `[7]" + format},
  };
  for (const auto& c : cases) {
    looked_up.clear();
    auto r = std::make_shared<PromiseResponder>();
    // ChannelLookup can be built from either callable, and the dispatcher then treats both alike.
    ChannelLookup lookup = c.by_window ? ChannelLookup(window) : ChannelLookup(by_number);
    d.dispatch(Request{"ssh_open", json::Value::parse(R"({"remember":true,"onEvent":)" + c.reference + "}"), r,
                       std::move(lookup)});
    auto a = r->get();
    if (c.refusal.empty()) {
      EXPECT_TRUE(a.ok) << c.reference << ": " << a.json;
      EXPECT_EQ(a.json, "\"<none>\"") << c.reference;
    } else {
      // The refusal quotes the reference with its own quotation marks, so the expected answer goes
      // through the JSON writer to get the same escapes.
      std::string expected;
      json::write_string(expected, prefix + c.refusal);
      EXPECT_FALSE(a.ok) << c.reference;
      EXPECT_EQ(a.json, expected) << c.reference;
    }
    // Applies to the refused references of the by-number form. The window form is left out, as it
    // never adds to looked_up.
    if (!c.by_window && c.reference != "\"__CHANNEL__:7\"") {
      EXPECT_EQ(looked_up, std::vector<std::uint32_t>{}) << c.reference << " reached the lookup";
    }
  }
}

TEST_F(DispatcherTest, AFailedBodyAnswersWithItsParts) {
  auto a = call("local_shells", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"parts":[{"code":"shell.spawn","params":{"shell":"bash"}}]})");
  EXPECT_EQ(d.exec_of("local_shells"), Exec::Blocking);
  EXPECT_EQ(d.exec_of("ssh_open"), Exec::Task);
  // An unknown name gives an empty result, so a caller can tell it from a mode.
  EXPECT_FALSE(d.exec_of("nope"));
}

}  // namespace
