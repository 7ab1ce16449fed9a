// Channels, listeners and answers of one page, without a window: batches are collected as the page would
// receive them, and the main loop is run by the test.

#include "platform/desktop/page.hpp"
#include "platform/desktop/app.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace {

using hal::desktop::Channel;
using hal::desktop::Responder;
using hal::desktop::detail::Call;
using hal::desktop::detail::PageSession;
using nlohmann::ordered_json;

// One decoded record. `kind` is its first character: 'b' for raw bytes, 'j' for JSON text, 'v' for
// an event to a listener, 'e' for the end of a channel. `data` is already out of Base64 and stays
// empty when the record has no payload.
struct Message {
  char kind;
  std::uint32_t id;
  std::string data;
};

// What the page receives, in order.
class Page {
 public:
  // The callback captures `this` and appends to this object's vectors, so a Page has to stay where
  // it was built for as long as its session can deliver.
  Page()
      : session(std::make_shared<PageSession>(
            "p1", [this](const std::string& id, std::string batch, std::function<void()> delivered) {
              EXPECT_EQ(id, "p1");
              batches.push_back(std::move(batch));
              // Keeping `delivered` uncalled is what makes the session believe the page still
              // holds this batch.
              if (hold) held.push_back(std::move(delivered));
              else delivered();
            })) {}

  // Runs the main loop until nothing is pending, then decodes and forgets the collected batches,
  // so a second call returns just what arrived since the first.
  std::vector<Message> received() {
    // FALSE means the iteration does not block, so the loop stops once no source is ready instead
    // of waiting for one.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::vector<Message> out;
    for (const auto& raw : batches) {
      // Batches leave the session raw; the text form is what the page reads on the Base64 path.
      const auto text = hal::desktop::wire::text_batch(raw);
      EXPECT_TRUE(text.has_value());
      const std::string batch = text.value_or("");
      // Records follow each other as "length:record", where the length counts the record without
      // its prefix. For "7:j1 MQ==" the colon is at 1, the record is "j1 MQ==" (channel 1, JSON,
      // data "1") and the next one starts at 1 + 1 + 7 = 9.
      for (std::size_t at = 0; at < batch.size();) {
        const auto colon = batch.find(':', at);
        EXPECT_NE(colon, std::string::npos) << batch;
        const auto length = std::stoul(batch.substr(at, colon - at));
        const std::string record = batch.substr(colon + 1, length);
        EXPECT_EQ(record.size(), length);
        at = colon + 1 + length;
        const auto space = record.find(' ');
        // An end record such as "e5" has no space. `space - 1` is then still a huge count, and
        // substr takes everything up to the end.
        Message m{record[0], static_cast<std::uint32_t>(std::stoul(record.substr(1, space - 1))), {}};
        if (space != std::string::npos) {
          gsize size = 0;
          // The decoded block belongs to the caller. It is copied with its explicit size, so zero
          // bytes in the data survive, and then freed.
          guchar* data = g_base64_decode(record.substr(space + 1).c_str(), &size);
          m.data.assign(reinterpret_cast<const char*>(data), size);
          g_free(data);
        }
        out.push_back(std::move(m));
      }
    }
    batches.clear();
    return out;
  }

  Channel channel(std::uint32_t id) {
    auto state = session->channel("__CHANNEL__:" + std::to_string(id));
    EXPECT_TRUE(state.has_value());
    return Channel(*state);
  }

  std::vector<std::string> batches;
  bool hold = false;  // keep the page from taking its batches
  std::vector<std::function<void()>> held;
  // Declared last, so the vectors and the flag that its callback uses exist before it and are
  // destroyed after this reference to it is dropped.
  std::shared_ptr<PageSession> session;
};

// A view without a copy: the string has to live until the call that takes the span returns. A
// temporary in the same expression does.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PageSession, EachChannelDeliversInSendOrderWhateverTheThreads) {
  Page page;
  constexpr int kThreads = 4;
  constexpr int kEach = 400;
  std::vector<std::thread> producers;
  {
    std::vector<Channel> channels;
    // The vector is filled before the first thread starts and does not change afterwards, so the
    // threads can share references into it.
    for (std::uint32_t c = 1; c <= 2; ++c) channels.push_back(page.channel(c));
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&channels, t] {
        // Threads 0 and 2 share channel 1, threads 1 and 3 share channel 2, so each channel has
        // two competing senders.
        const Channel& ch = channels[static_cast<std::size_t>(t % 2)];
        for (int i = 0; i < kEach; ++i) {
          // The text carries its origin: "2:17" is message 17 of thread 2. Even numbers go as
          // bytes and odd ones as a JSON string, which checks that the two kinds keep their order
          // among each other.
          const std::string text = std::to_string(t) + ":" + std::to_string(i);
          EXPECT_TRUE(i % 2 == 0 ? ch.send_bytes(bytes(text)) : ch.send_json("\"" + text + "\""));
        }
      });
    }
    // The threads use `channels` by reference, so they must finish before the scope destroys it.
    for (auto& p : producers) p.join();
  }  // the channels are dropped: each ends after its messages
  std::map<int, int> next;  // per producer thread
  std::map<std::uint32_t, bool> ended;
  for (const auto& m : page.received()) {
    ASSERT_FALSE(ended[m.id]) << "message after the end of channel " << m.id;
    if (m.kind == 'e') {
      ended[m.id] = true;
      continue;
    }
    // Takes the quotes off a JSON string, so both kinds parse the same way.
    std::string text = m.kind == 'j' ? m.data.substr(1, m.data.size() - 2) : m.data;
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_EQ(m.id, static_cast<std::uint32_t>(t % 2 + 1));
    EXPECT_EQ(m.kind, i % 2 == 0 ? 'b' : 'j');
    // Order is checked per producer, because the interleaving of two threads on one channel is not
    // fixed. A lost, repeated or swapped message breaks the count.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
  EXPECT_TRUE(ended[1] && ended[2]);
}

TEST(PageSession, AReferenceNamesOneChannelUntilItEnds) {
  Page page;
  {
    Channel a = page.channel(5);
    Channel again = page.channel(5);
    EXPECT_TRUE(a.send_json("1"));
    EXPECT_TRUE(again.send_json("2"));
    // This drops one of the two handles of channel 5, which lives on through `again`. At the
    // closing brace `again` goes first and `a` second, so the end of 5 comes before the end of 6.
    a = Channel(*page.session->channel("__CHANNEL__:6"));
  }
  auto got = page.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, "1");
  EXPECT_EQ(got[1].data, "2");
  EXPECT_EQ(got[2].kind, 'e');  // 5 ended when its last copy went
  EXPECT_EQ(got[2].id, 5u);
  EXPECT_EQ(got[3].kind, 'e');
  EXPECT_EQ(got[3].id, 6u);
  auto reused = page.session->channel("__CHANNEL__:5");
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error(), "invalid channel value `__CHANNEL__:5`: the channel has ended");
}

// The page is handed one batch at a time: what is sent while it holds one leaves together after it.
TEST(PageSession, OneBatchIsWithThePageAtATimeAndWhatArrivesMeanwhileTravelsTogether) {
  Page page;
  page.hold = true;
  // Optional, so that the test can end the channel at a chosen moment.
  auto ch = std::make_optional(page.channel(1));
  EXPECT_TRUE(ch->send_json("1"));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(page.batches.size(), 1u);
  EXPECT_TRUE(ch->send_json("2"));
  EXPECT_TRUE(ch->send_bytes(bytes("3")));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(page.batches.size(), 1u);
  page.hold = false;
  // The callbacks are moved out first, so none of them runs from inside the vector that the
  // session's callback may append to.
  auto held = std::move(page.held);
  page.held.clear();
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  // The second batch goes out from within the `delivered` call: the main loop has not run in
  // between.
  ASSERT_EQ(page.batches.size(), 2u);
  auto got = page.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "1");
  EXPECT_EQ(got[1].data, "2");
  EXPECT_EQ(got[2].kind, 'b');
  EXPECT_EQ(got[2].data, "3");
  ch.reset();  // its end record leaves with this page, not with the next test's
  EXPECT_EQ(page.received().size(), 1u);
}

// Delivery acknowledgements: a channel counts the bytes it sent until the page says it consumed them; an
// acknowledgement runs the channel's callback, never counts below zero, and one for another channel or an
// unknown one changes nothing here.
TEST(PageSession, AChannelCountsItsBytesUntilThePageAcknowledgesThem) {
  Page page;
  auto ch = std::make_optional(page.channel(3));
  auto other = std::make_optional(page.channel(4));
  int woken = 0;
  ch->on_acknowledged([&] { ++woken; });
  EXPECT_TRUE(ch->send_bytes(bytes(std::string(10, 'a'))));
  EXPECT_TRUE(ch->send_bytes(bytes(std::string(20, 'b'))));
  EXPECT_TRUE(ch->send_json("[1,2]"));
  EXPECT_TRUE(other->send_json("7"));
  // 10 + 20 bytes and the five characters of "[1,2]" make 35. Nothing has reached the page yet, so
  // the count starts at the send and not at the delivery.
  EXPECT_EQ(ch->undelivered(), 35u);
  EXPECT_EQ(other->undelivered(), 1u);
  // 35 - 25 leaves 10: an acknowledgement is an amount of bytes and need not match message
  // boundaries.
  page.session->acknowledge(3, 25);
  EXPECT_EQ(ch->undelivered(), 10u);
  EXPECT_EQ(woken, 1);
  page.session->acknowledge(99, 5);
  page.session->acknowledge(4, 1);
  EXPECT_EQ(ch->undelivered(), 10u);
  EXPECT_EQ(other->undelivered(), 0u);
  EXPECT_EQ(woken, 1);
  // More than the 10 bytes outstanding: the count stops at 0, and the callback still runs.
  page.session->acknowledge(3, 1000);
  EXPECT_EQ(ch->undelivered(), 0u);
  EXPECT_EQ(woken, 2);
  ch.reset();
  other.reset();
  EXPECT_EQ(page.received().size(), 6u);  // the four messages and both ends
}

TEST(PageSession, WhenThePageGoesAwayChannelsCloseOnceAndSendsFail) {
  Page page;
  Channel ch = page.channel(1);
  int closed = 0;
  ch.on_close([&] { ++closed; });
  ch.on_close([&] { ++closed; });
  EXPECT_TRUE(ch.send_json("\"queued\""));
  EXPECT_TRUE(page.session->listen(9, "mcp-status"));
  page.session->close();
  // The second close has no effect, so the two callbacks run once each and `closed` is 2, not 4.
  page.session->close();
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send_json("1"));
  EXPECT_FALSE(ch.send_bytes(bytes("x")));
  bool late = false;
  // A callback registered after the close runs at once, inside on_close, so a late subscriber does
  // not miss it.
  ch.on_close([&] { late = true; });
  EXPECT_TRUE(late);
  page.session->emit("mcp-status", "1");
  EXPECT_FALSE(page.session->listen(10, "mcp-status"));
  EXPECT_TRUE(page.received().empty());  // what was still queued is dropped with the page
  // A new reference still resolves after the close, but the channel it gives refuses to send.
  auto after = page.session->channel("__CHANNEL__:2");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(Channel(*after).send_json("1"));
}

TEST(PageSession, EventsGoToTheListenersOfTheirNameOnly) {
  Page page;
  EXPECT_TRUE(page.session->listen(1, "agent-approval"));
  EXPECT_TRUE(page.session->listen(2, "agent-approval"));
  EXPECT_TRUE(page.session->listen(3, "mcp-status"));
  EXPECT_FALSE(page.session->listen(3, "agent-activity"));  // ids are the page's and unique
  page.session->emit("agent-approval", R"({"n":1})");
  // Events already emitted are not withdrawn: listener 1 still receives n = 1 although it is
  // removed before the main loop runs.
  page.session->unlisten(1);
  page.session->emit("agent-approval", R"({"n":2})");
  // Nobody listens to this name, so no record is made. It would reach listener 3 if the refused
  // listen above had changed its event.
  page.session->emit("agent-activity", "null");
  std::vector<std::string> got;
  for (const auto& m : page.received()) {
    EXPECT_EQ(m.kind, 'v');
    got.push_back(std::to_string(m.id) + " " + m.data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(1 {"event":"agent-approval","id":1,"payload":{"n":1}})",
                     R"(2 {"event":"agent-approval","id":2,"payload":{"n":1}})",
                     R"(2 {"event":"agent-approval","id":2,"payload":{"n":2}})",
                 }));
}

// Collects what a Responder answers: true with the body for resolve, false for reject and refuse.
// The sink keeps a pointer to this object, so it must outlive the calls that hold it. The mutex is
// there because an answer may come from another thread.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> got;
  auto sink() {
    return [this](bool ok, std::string body) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, std::move(body));
    };
  }
};

TEST(Responder, AnswersOnceFromAnyThreadAndRefusesWhenDroppedUnanswered) {
  Page page;
  Answers answers;
  {
    Responder r(std::make_shared<Call>("echo", page.session, answers.sink()));
    Responder copy = r;
    // Joined at once, so this answer is certainly the first and the reject and refuse after it are
    // ignored.
    std::thread([copy] { copy.resolve(R"({"a":1})"); }).join();
    r.reject("1");
    r.refuse("late");
    EXPECT_TRUE(r.answered());
    EXPECT_EQ(r.command(), "echo");
  }
  { Responder r(std::make_shared<Call>("drop", page.session, answers.sink())); }
  {
    Responder r(std::make_shared<Call>("x", page.session, answers.sink()));
    // refuse takes plain text and delivers it as a JSON string with its quotes escaped, while
    // reject below passes its JSON on unchanged.
    r.refuse("Command x not \"found\"");
  }
  {
    Responder r(std::make_shared<Call>("y", page.session, answers.sink()));
    r.reject(R"({"parts":[]})");
  }
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[0], std::make_pair(true, std::string(R"({"a":1})")));
  EXPECT_EQ(answers.got[1], std::make_pair(false, std::string(R"("Command drop ended without an answer")")));
  EXPECT_EQ(answers.got[2], std::make_pair(false, std::string(R"("Command x not \"found\"")")));
  EXPECT_EQ(answers.got[3], std::make_pair(false, std::string(R"({"parts":[]})")));
}

TEST(Responder, ResolvesChannelsOfItsOwnPage) {
  Page page;
  Answers answers;
  Responder r(std::make_shared<Call>("stream", page.session, answers.sink()));
  auto channel = r.channel("__CHANNEL__:3");
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->id(), 3u);
  EXPECT_TRUE(channel->send_json("true"));
  // A reference has to be the string form; an object with the same name and number is refused.
  EXPECT_FALSE(r.channel(ordered_json{{"__CHANNEL__", 3}}).has_value());
  r.resolve("null");
  auto got = page.received();
  // There is no end record yet, because `channel` still holds the channel open.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 3u);
}

// Puts an environment variable back as it was.
class SavedEnv {
 public:
  // Keeps the pointer to the name, so pass a string literal or something else that outlives this
  // object.
  explicit SavedEnv(const char* name) : name_(name) {
    // The value is copied, because a later setenv may invalidate what getenv returned. An empty
    // variable is stored too, which keeps it apart from an unset one.
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedEnv() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST(AppDataDir, FollowsXdgDataHomeAndMakesPrivateFolders) {
  // Restored by the destructors, so a failed ASSERT that leaves the test early does not leak the
  // changed environment into other tests.
  const SavedEnv home("HOME");
  const SavedEnv data_home("XDG_DATA_HOME");
  char pattern[] = "/tmp/halcyra-data-XXXXXX";
  // mkdtemp writes the final name over the X characters, hence an array and not a pointer to a
  // literal.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  ::setenv("XDG_DATA_HOME", (root / "xdg" / "share").c_str(), 1);
  auto dir = hal::desktop::app_data_dir("com.halcyradesk.app");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root / "xdg" / "share" / "com.halcyradesk.app");
  // Neither "xdg" nor "share" existed before, so the missing parents must be created with the
  // private mode as well.
  for (const auto& made : {root / "xdg", root / "xdg" / "share", *dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // A relative XDG_DATA_HOME does not count; HOME is used.
  ::setenv("XDG_DATA_HOME", "relative/share", 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  EXPECT_EQ(hal::desktop::app_data_dir("com.halcyradesk.app").value(),
            root / "home" / ".local" / "share" / "com.halcyradesk.app");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_FALSE(hal::desktop::app_data_dir("../escape").has_value());
  EXPECT_FALSE(hal::desktop::app_data_dir("").has_value());
  // The parent folder exists since the HOME case above. A regular file where the data folder
  // should be is an error and is not replaced.
  std::ofstream(root / "home" / ".local" / "share" / "plain") << "a file";
  EXPECT_FALSE(hal::desktop::app_data_dir("plain").has_value());
  ::unsetenv("HOME");
  // With both variables unset there is no base folder to derive a path from.
  EXPECT_EQ(hal::desktop::app_data_dir("com.halcyradesk.app").error(), "unknown path");
  std::filesystem::remove_all(root);
}

}  // namespace
