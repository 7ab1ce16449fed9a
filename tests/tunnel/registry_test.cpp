// The tunnel registry's lists, in the order they are sent, and the SOCKS5 exchange over a stream in memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/model/mapping.hpp"
#include "core/tunnel/registry.hpp"
#include "core/tunnel/socks5.hpp"

namespace hal::tunnel {
namespace {

using model::Tunnel;
using model::TunnelKind;

// Every list sent, each as its JSON text.
std::vector<std::string> drain(rt::Receiver<session::SessionEvent>& rx) {
  std::vector<std::string> out;
  // The loop stops at the first moment the queue is empty and does not wait, so the lists must
  // already have been sent when this is called. Events of other kinds are taken off the queue and
  // skipped.
  while (auto e = rx.try_recv()) {
    if (auto* t = std::get_if<session::Tunnels>(&e->value)) out.push_back(json::serialize(t->tunnels));
  }
  return out;
}

// The error is pasted in as raw JSON, so callers pass an array text such as "[]" or kFailed, not a
// plain message. The result is compared as text, so the order of the fields matters too.
std::string entry(const std::string& state, const std::string& error, unsigned connections) {
  return R"({"tunnel":{"kind":"local","listenPort":8080,"destHost":"db","destPort":5432},"state":")" + state +
         R"(","error":)" + error + R"(,"connections":)" + std::to_string(connections) + "}";
}
// The JSON form of connect_failed(): the coded part first, then the text of its source. The two
// must be changed together.
const std::string kFailed = R"([{"code":"tunnel.connectFailed","params":{"dest":"db:5432"}},{"text":"refused"}])";

UserError connect_failed() {
  return UserError("tunnel.connectFailed").with_param("dest", "db:5432").with_source(Error::message("refused"));
}

TEST(TunnelRegistry, EachChangeSendsTheWholeListInOrder) {
  struct Case {
    const char* name;
    std::function<void(TunnelRegistry&)> run;
    // These include the lists sent when the guards in `run` are destroyed, which happens at the
    // end of the lambda.
    std::vector<std::string> lists;  // of the one tunnel
  };
  const std::vector<Case> cases{
      {"a connection that fails",
       [](TunnelRegistry& r) {
         r.set_active(0);
         // The guard needs a name: it holds the count at 1 until the lambda ends. As a discarded
         // temporary it would bring the count back to 0 before the error is recorded. Its end
         // sends the fourth list, where the error is still present.
         auto guard = r.connection_opened(0);
         r.record_error(guard, connect_failed());
       },
       {entry("active", "[]", 0), entry("active", "[]", 1), entry("active", kFailed, 1), entry("active", kFailed, 0)}},
      {"a success empties an earlier error",
       [](TunnelRegistry& r) {
         // Recorded by index, with no connection behind it; the success of a connection opened
         // afterwards still empties it.
         r.record_error(0, connect_failed());
         auto guard = r.connection_opened(0);
         r.clear_error(guard);
       },
       {entry("starting", kFailed, 0), entry("starting", kFailed, 1), entry("starting", "[]", 1),
        entry("starting", "[]", 0)}},
      {"set_active keeps an error; clear_error on no error still sends",
       [](TunnelRegistry& r) {
         r.record_error(0, connect_failed());
         r.set_active(0);
         auto guard = r.connection_opened(0);
         r.clear_error(guard);
         // Nothing is left to clear, yet a list goes out: the fifth expected list repeats the
         // fourth.
         r.clear_error(guard);
       },
       {entry("starting", kFailed, 0), entry("active", kFailed, 0), entry("active", kFailed, 1),
        entry("active", "[]", 1), entry("active", "[]", 1), entry("active", "[]", 0)}},
      {"the success of an earlier connection leaves the error of a later one",
       [](TunnelRegistry& r) {
         auto first = r.connection_opened(0);
         auto second = r.connection_opened(0);
         r.record_error(second, connect_failed());
         // The order of opening decides, not the order of these calls: `first` is older than the
         // connection that failed, so the error stays and the fourth list equals the third. The
         // guards then go in reverse order of declaration, giving counts 1 and 0.
         r.clear_error(first);
       },
       {entry("starting", "[]", 1), entry("starting", "[]", 2), entry("starting", kFailed, 2),
        entry("starting", kFailed, 2), entry("starting", kFailed, 1), entry("starting", kFailed, 0)}},
      {"the success of a later connection empties the error of an earlier one",
       [](TunnelRegistry& r) {
         auto first = r.connection_opened(0);
         auto second = r.connection_opened(0);
         r.record_error(first, connect_failed());
         // The same calls as in the case above with the roles swapped: the success now belongs to
         // the newer connection, so the error goes.
         r.clear_error(second);
       },
       {entry("starting", "[]", 1), entry("starting", "[]", 2), entry("starting", kFailed, 2),
        entry("starting", "[]", 2), entry("starting", "[]", 1), entry("starting", "[]", 0)}},
      {"a failed tunnel",
       [](TunnelRegistry& r) {
         // The port is given as a number but appears in the JSON as the string "8080".
         r.set_failed(0,
                      UserError("tunnel.bindFailed").with_param("port", 8080U).with_source(Error::message("in use")));
       },
       {entry("failed", R"([{"code":"tunnel.bindFailed","params":{"port":"8080"}},{"text":"in use"}])", 0)}},
      {"an index outside the list changes nothing and still sends",
       [](TunnelRegistry& r) {
         // Only index 0 exists here. Three calls and the drop of the guard make four identical
         // lists, with the count still 0.
         r.set_active(1);
         r.record_error(7, connect_failed());
         auto guard = r.connection_opened(3);
       },
       {entry("starting", "[]", 0), entry("starting", "[]", 0), entry("starting", "[]", 0),
        entry("starting", "[]", 0)}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = rt::unbounded<session::SessionEvent>();
    // These values must match the tunnel text fixed in entry(). Creating the registry sends
    // nothing, since the expected lists begin with the first change.
    auto registry = TunnelRegistry::create({Tunnel{TunnelKind::Local, 8080, "db", 5432}}, tx);
    c.run(*registry);
    std::vector<std::string> want;
    for (const auto& l : c.lists) want.push_back("[" + l + "]");
    // Comparing whole vectors also catches a list too many, one missing, or two out of order.
    EXPECT_EQ(drain(rx), want) << c.name;
  }
}

TEST(TunnelRegistry, AGuardDroppedAtZeroStaysAtZeroAndTheListKeepsItsOrder) {
  auto [tx, rx] = rt::unbounded<session::SessionEvent>();
  auto registry = TunnelRegistry::create(
      {Tunnel{TunnelKind::Local, 8080, "db", 5432}, Tunnel{TunnelKind::Dynamic, 1080, "", 0}}, tx);
  {
    // The inner block drops both guards before the orphan is made, so the counts sent so far are
    // 1, 2, 1, 0.
    auto first = registry->connection_opened(1);
    auto second = registry->connection_opened(1);
  }
  {
    // A guard for an entry at 0 (made by hand, as one whose count another change already brought down).
    TunnelConnectionGuard orphan(registry, 1);
  }
  const auto snapshot = registry->snapshot();
  ASSERT_EQ(snapshot.size(), 2U);
  EXPECT_EQ(snapshot[0].tunnel.listenPort, 8080);
  EXPECT_EQ(snapshot[1].connections, 0U);
  const auto lists = drain(rx);
  // Four lists from the two real guards and one from the orphan, which sends although the count
  // stays at 0.
  ASSERT_EQ(lists.size(), 5U);
  EXPECT_THAT(lists[1], ::testing::HasSubstr(R"("connections":2})"));
  // The closing bracket in the pattern shows that the tunnel at index 1 is still the last one in
  // the list.
  EXPECT_THAT(lists[4], ::testing::EndsWith(R"("connections":0}])"));
}

TEST(TunnelRegistry, ChangesAfterTheQueueClosedAreKeptAndNotSent) {
  auto [tx, rx] = rt::unbounded<session::SessionEvent>();
  auto registry = TunnelRegistry::create({Tunnel{TunnelKind::Local, 8080, "db", 5432}}, tx);
  // Closed before the first change, so no list can be delivered and the snapshot is the only way
  // to see the result.
  rx.close();
  registry->set_active(0);
  registry->record_error(0, connect_failed());
  const auto snapshot = registry->snapshot();
  EXPECT_EQ(snapshot[0].state, model::TunnelState::Active);
  // Two parts: the coded one and the text of its source.
  EXPECT_EQ(snapshot[0].error.size(), 2U);
}

// ---- SOCKS5 over memory ----

// Reads come from `input` (an early end is an error); writes are kept.
class MemoryStream final : public SocksStream {
 public:
  explicit MemoryStream(std::string input) : input_(std::move(input)) {}
  rt::Task<std::expected<void, Error>> read_exact(std::span<std::uint8_t> out) override {
    // The subtraction cannot wrap, because pos_ never passes the end of input_. A read that is too
    // long consumes nothing.
    if (input_.size() - pos_ < out.size()) co_return std::unexpected(Error::message("end of data"));
    std::memcpy(out.data(), input_.data() + pos_, out.size());
    pos_ += out.size();
    co_return std::expected<void, Error>{};
  }
  rt::Task<std::expected<void, Error>> write_all(std::span<const std::uint8_t> bytes) override {
    // Checked before the append, so a failed write leaves no trace in written_.
    if (fail_writes_) co_return std::unexpected(Error::message("broken pipe"));
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::expected<void, Error>{};
  }
  std::string input_;
  std::size_t pos_ = 0;
  std::string written_;
  bool fail_writes_ = false;
};

std::expected<SocksTarget, SocksError> handshake(MemoryStream& stream) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, socks5_handshake(stream), boost::asio::use_future);
  // The coroutine runs on this thread, so run() must come before get(), which would otherwise wait
  // forever. The memory stream never suspends, so run() returns once the exchange is over.
  io.run();
  return f.get();
}

// Takes ints so that values such as 0xFF need no cast at the call, and keeps zero bytes, at which
// a plain C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(Socks5, HostTextsAndExactReads) {
  const std::string greet = bytes({5, 1, 0});
  struct Case {
    std::string request;
    std::string host;
    std::uint16_t port;
  };
  // Ports are big-endian: 0x1F, 0x90 is 31 * 256 + 144 = 8080. The length before a domain counts
  // bytes, not characters, so the three-character name in the last case has length 5.
  const std::vector<Case> cases{
      {bytes({5, 1, 0, 1, 10, 0, 0, 5, 0x1F, 0x90}), "10.0.0.5", 8080},
      {bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}), "2001:db8::1", 443},
      {bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0, 80}), "localhost", 80},
      {bytes({5, 1, 0, 3, 5}) +
           "\xC3\xA9t\xC3"
           "\xA9" +
           bytes({0, 80}),
       "\xC3\xA9t\xC3\xA9", 80},
  };
  for (const auto& c : cases) {
    MemoryStream stream(greet + c.request + "PAYLOAD");
    auto target = handshake(stream);
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(*target, (SocksTarget{c.host, c.port}));
    // On success only the method choice is written; the reply to the request is left to the
    // caller, who knows whether the destination was reached.
    EXPECT_EQ(stream.written_, bytes({5, 0}));
    EXPECT_EQ(stream.input_.substr(stream.pos_), "PAYLOAD");  // nothing read ahead
  }
}

TEST(Socks5, RefusalsTheirRepliesAndTexts) {
  // A refusal is ten bytes: version, reply code, a reserved zero, address type 1, then a zero IPv4
  // address and port. Code 7 answers a bad command; code 8 answers a bad address type and also an
  // invalid domain name.
  const std::string refused7 = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string refused8 = bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string input;
    std::string written;
    std::string text;
    std::string debug;
  };
  // A greeting without method 0 gets 0xFF, even when it offers no method at all. A wrong version
  // byte gets no reply of its own: in the fourth case {5, 0} answers the valid greeting, and the
  // request's 4 then ends the exchange. Commands 2 and 3 are refused before the address is read,
  // since their inputs stop at the address type and still do not give "end of data". An input cut
  // short inside the address gets no refusal.
  const std::vector<Case> cases{
      {bytes({5, 1, 2}), bytes({5, 0xFF}), "client requires authentication", "NoAcceptableMethod"},
      {bytes({5, 0}), bytes({5, 0xFF}), "client requires authentication", "NoAcceptableMethod"},
      {bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", "not SOCKS5 (version byte 4)", "BadVersion(4)"},
      {bytes({5, 2, 2, 0, 4, 1, 0, 1}), bytes({5, 0}), "not SOCKS5 (version byte 4)", "BadVersion(4)"},
      {bytes({5, 1, 0, 5, 2, 0, 1}), bytes({5, 0}) + refused7, "SOCKS command 2 not supported (only CONNECT)",
       "UnsupportedCommand(2)"},
      {bytes({5, 1, 0, 5, 3, 0, 1}), bytes({5, 0}) + refused7, "SOCKS command 3 not supported (only CONNECT)",
       "UnsupportedCommand(3)"},
      {bytes({5, 1, 0, 5, 1, 0, 3, 0}), bytes({5, 0}) + refused8, "invalid domain name", "BadDomain"},
      {bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xFF, 0xFE}), bytes({5, 0}) + refused8, "invalid domain name", "BadDomain"},
      {bytes({5, 1, 0, 5, 1, 0, 5}), bytes({5, 0}) + refused8, "SOCKS address type 5 not supported",
       "UnsupportedAddressType(5)"},
      {bytes({5, 1, 0, 5, 1, 0, 1, 127}), bytes({5, 0}), "end of data", "Io(end of data)"},
      {"", "", "end of data", "Io(end of data)"},
  };
  for (const auto& c : cases) {
    MemoryStream stream(c.input);
    auto target = handshake(stream);
    ASSERT_FALSE(target) << c.text;
    EXPECT_EQ(stream.written_, c.written) << c.text;
    EXPECT_EQ(target.error().display(), c.text);
    EXPECT_EQ(target.error().debug(), c.debug);
  }
  // A refusal whose reply cannot be written fails with the write's error.
  MemoryStream broken(bytes({5, 1, 0}));
  // The greeting offers method 0, so the write that fails is the method choice. Going on to read
  // the request would give "end of data" instead.
  broken.fail_writes_ = true;
  auto target = handshake(broken);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().display(), "broken pipe");
}

}  // namespace
}  // namespace hal::tunnel
