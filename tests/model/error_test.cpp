/*
 * Checks how a failure travels from where it arises to the JSON sent as a reply. A UserError (a
 * code, parameters and an optional source) or another kind of Error forms a chain through cause().
 * error_parts flattens that chain into coded and text Parts, and CmdError writes those as JSON.
 * The wrapper tests cover the step before this, where errno codes, parse failures and library
 * errors become the source of a coded error. Socket addresses are tested here too because they end
 * up as parameter text. Expected values are built with coded(), text() and os_message(), so system
 * wording is not written out by hand.
 */
#include "core/model/error.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/error_code.hpp"

namespace {
using hal::testing::os_message;

using hal::CmdError;
using hal::Error;
using hal::Part;
using hal::UserError;
using Params = std::map<std::string, std::string>;

// Evaluated by the compiler, so ErrorCode has to stay constructible from a literal, and readable,
// in a constant expression.
static_assert(hal::ErrorCode("conn.notFound").view() == "conn.notFound");
// Errors are move-only, which is why the case tables below store functions that make an Error
// instead of the Error itself: an initializer list copies its elements. The nothrow move lets
// containers and std::expected relocate them without a failure path.
static_assert(!std::is_copy_constructible_v<Error> && std::is_nothrow_move_constructible_v<Error>);
static_assert(!std::is_copy_constructible_v<UserError> && std::is_nothrow_move_constructible_v<UserError>);

// Params is a std::map, so the order in which a test lists the parameters has no effect on
// equality or on the expected JSON.
Part coded(std::string code, Params params = {}) { return Part::Coded{std::move(code), std::move(params)}; }
Part text(std::string value) { return Part::Text{std::move(value)}; }

// The port is given in host order and stored in network order, as the socket structures need. The
// address check is EXPECT and not ASSERT because ASSERT returns without a value, which does not
// compile in a function that returns one. A mistyped address therefore fails the test but still
// yields a structure.
sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, address, &result.sin_addr), 1) << address;
  return result;
}

// The scope stays in host order, unlike the port. A scope of 0 means no zone, so the formatter
// leaves out the %n suffix.
sockaddr_in6 ipv6(const char* address, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 result{};
  result.sin6_family = AF_INET6;
  result.sin6_port = htons(port);
  result.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, address, &result.sin6_addr), 1) << address;
  return result;
}

// ---- UserError --------------------------------------------------------------------------------

TEST(UserError, WithoutParametersDisplaysItsBareCode) {
  const UserError error("conn.notFound");
  EXPECT_EQ(error.code(), "conn.notFound");
  EXPECT_EQ(error.display(), "conn.notFound");
  EXPECT_TRUE(error.params().empty());
  EXPECT_EQ(error.source(), nullptr);
  // A code without parameters still writes an empty params object, so a reader of the JSON finds
  // the field in both cases.
  EXPECT_EQ(error.to_part(), coded("conn.notFound"));
  EXPECT_EQ(error.to_part().to_json(), R"({"code":"conn.notFound","params":{}})");
}

TEST(UserError, ParametersAreKeptInKeyOrder) {
  const UserError error = UserError("net.connect").with_param("port", std::uint16_t{22}).with_param("host", "h1");
  EXPECT_EQ(error.display(), "net.connect host=h1 port=22");
  EXPECT_EQ(error.to_part().to_json(), R"({"code":"net.connect","params":{"host":"h1","port":"22"}})");
  // Byte order: upper case before lower case, shorter prefix first.
  const UserError order = UserError("conn.notFound").with_param("b", "1").with_param("B", "2").with_param("ba", "3");
  // 'B' is 0x42 and 'b' is 0x62, so B comes first whatever the order of the calls. b precedes ba
  // because it is its prefix.
  EXPECT_EQ(order.display(), "conn.notFound B=2 b=1 ba=3");
}

// A plain map insert would keep /a here, so with_param has to overwrite the existing entry.
TEST(UserError, AKeyGivenAgainKeepsTheLastValue) {
  const UserError error = UserError("file.read").with_param("path", "/a").with_param("path", "/b");
  EXPECT_EQ(error.params(), (Params{{"path", "/b"}}));
}

// The second source replaces the first and is not linked to it: the chain ends after "second", as
// the null cause shows.
TEST(UserError, WithSourceTwiceKeepsTheSecond) {
  const UserError error =
      UserError("file.read").with_source(Error::message("first")).with_source(Error::message("second"));
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->display(), "second");
  EXPECT_EQ(error.source()->cause(), nullptr);
}

// Spaces, quotes, backslashes and equals signs pass through unchanged, so the displayed line
// cannot be split back into parameters reliably. Code that needs the values has to take them from
// params() or from the JSON, where they are escaped.
TEST(UserError, DisplayQuotesNothing) {
  const UserError error = UserError("file.read").with_param("path", R"(C:\x\a.json)");
  EXPECT_EQ(error.display(), R"(file.read path=C:\x\a.json)");
  EXPECT_EQ(UserError("conn.notFound").with_param("k", "v w=\"x\"").display(), "conn.notFound k=v w=\"x\"");
}

TEST(UserError, RendersEachValueKind) {
  const std::string owned = "owned";
  const std::string_view borrowed = "borrowed";
  // One parameter for each accepted value type, keyed by letter so that the map order matches the
  // call order. The numbers sit at the edges of their ranges: 0 and 65535 for a port, 2^64-1 for
  // the widest integer, which would show as -1 if it passed through a signed type. The last
  // address is a raw sockaddr_in6, which must print the same way as one wrapped in SocketAddress.
  const UserError error = UserError("conn.notFound")
                              .with_param("a", "literal")
                              .with_param("b", owned)
                              .with_param("c", borrowed)
                              .with_param("d", std::filesystem::path("/data/connections.json"))
                              .with_param("e", std::uint16_t{0})
                              .with_param("f", std::numeric_limits<std::uint64_t>::max())
                              .with_param("g", std::uint16_t{65535})
                              .with_param("h", hal::SocketAddress(ipv4("10.0.0.5", 3389)))
                              .with_param("i", ipv6("::1", 22))
                              .with_param("j", std::size_t{7});
  EXPECT_EQ(error.params(), (Params{{"a", "literal"},
                                    {"b", "owned"},
                                    {"c", "borrowed"},
                                    {"d", "/data/connections.json"},
                                    {"e", "0"},
                                    {"f", "18446744073709551615"},
                                    {"g", "65535"},
                                    {"h", "10.0.0.5:3389"},
                                    {"i", "[::1]:22"},
                                    {"j", "7"}}));
}

TEST(UserError, MovesToAnotherThread) {
  UserError error = UserError("ssh.hostKeyChanged").with_param("host", "h").with_source(Error::os(ECONNRESET));
  std::string seen;
  // The UserError becomes an Error inside the capture, so the new thread owns the whole chain,
  // source included. The lambda is not mutable, hence display() and cause() must be callable on a
  // const Error. The join makes the write to seen visible before it is compared, and keeps seen
  // alive while the thread uses it.
  std::thread([&seen, moved = Error(std::move(error))] {
    seen = moved.display() + "|" + moved.cause()->display();
  }).join();
  EXPECT_EQ(seen, "ssh.hostKeyChanged host=h|" + os_message(ECONNRESET));
}

// ---- Socket addresses -------------------------------------------------------------------------

TEST(SocketAddress, WritesIpv4AndIpv6ByRfc5952) {
  struct Case {
    const char* address;
    std::uint16_t port;
    std::uint32_t scope;
    const char* expected;
  };
  // inet_pton turns each spelling into 16 bytes first, so upper case and leading zeros in the
  // input cannot leak into the result. For 2001:0:0:1:0:0:0:1 the zero runs are two and three
  // groups long, and only the longer becomes "::", giving 2001:0:0:1::1. In 0:0:0:0:1:: the
  // leading run of four beats the trailing three, giving ::1:0:0:0. The scope 4294967295 is the
  // largest 32-bit value and must print unsigned.
  const Case cases[] = {
      {"::1", 22, 0, "[::1]:22"},
      {"::", 0, 0, "[::]:0"},
      {"1::", 1, 0, "[1::]:1"},
      {"2001:db8::1", 443, 0, "[2001:db8::1]:443"},
      {"2001:0DB8:0000:0000:0000:0000:0000:000A", 80, 0, "[2001:db8::a]:80"},
      {"2001:db8:0:1:1:1:1:1", 80, 0, "[2001:db8:0:1:1:1:1:1]:80"},  // one zero group is not compressed
      {"2001:db8:0:0:1:0:0:1", 80, 0, "[2001:db8::1:0:0:1]:80"},     // equal runs: the first
      {"2001:0:0:1:0:0:0:1", 80, 0, "[2001:0:0:1::1]:80"},           // the longest run
      {"1:0:0:0:0:0:0:0", 80, 0, "[1::]:80"},
      {"0:0:0:0:0:0:0:1", 80, 0, "[::1]:80"},
      {"1:2:3:4:5:6:7:8", 65535, 0, "[1:2:3:4:5:6:7:8]:65535"},
      {"fe80::1", 22, 3, "[fe80::1%3]:22"},
      {"fe80::abcd:ef01", 22, 4294967295u, "[fe80::abcd:ef01%4294967295]:22"},
      {"::ffff:192.0.2.1", 8080, 0, "[::ffff:192.0.2.1]:8080"},
      {"::ffff:0.0.0.0", 1, 0, "[::ffff:0.0.0.0]:1"},
      {"::fffe:c000:201", 1, 0, "[::fffe:c000:201]:1"},  // not IPv4-mapped
      {"::1:ffff:c000:201", 1, 0, "[::1:ffff:c000:201]:1"},
      {"::192.0.2.1", 1, 0, "[::c000:201]:1"},  // IPv4-compatible: plain hex
      {"0:0:0:0:1::", 1, 0, "[::1:0:0:0]:1"},
  };
  for (const Case& c : cases) {
    // The brackets keep the colons of the address apart from the one before the port. The IPv4
    // results further down have none.
    EXPECT_EQ(hal::SocketAddress(ipv6(c.address, c.port, c.scope)).to_string(), c.expected) << c.address;
  }
  EXPECT_EQ(hal::SocketAddress(ipv4("10.0.0.5", 3389)).to_string(), "10.0.0.5:3389");
  EXPECT_EQ(hal::SocketAddress(ipv4("0.0.0.0", 0)).to_string(), "0.0.0.0:0");
  EXPECT_EQ(hal::SocketAddress(ipv4("255.255.255.255", 65535)).to_string(), "255.255.255.255:65535");
}

TEST(SocketAddress, ReadsFromASockaddrOfAnyFamily) {
  sockaddr_storage storage{};
  const sockaddr_in6 v6 = ipv6("2001:db8::2", 2222);
  // Copying the bytes into zeroed storage mimics what accept or getpeername leave behind: the
  // family field tells the reader which structure the storage holds.
  std::memcpy(&storage, &v6, sizeof(v6));
  EXPECT_EQ(hal::SocketAddress(storage).to_string(), "[2001:db8::2]:2222");
  const sockaddr_in v4 = ipv4("127.0.0.1", 47821);
  const auto* raw = reinterpret_cast<const sockaddr*>(&v4);
  ASSERT_TRUE(hal::SocketAddress::from(raw, sizeof(v4)).has_value());
  EXPECT_EQ(hal::SocketAddress::from(raw, sizeof(v4))->to_string(), "127.0.0.1:47821");
  // The length is compared with what the family needs before the address is read: 4 bytes cannot
  // hold a sockaddr_in, so the result is empty. A null pointer with length 0 is also answered with
  // an empty result.
  EXPECT_FALSE(hal::SocketAddress::from(raw, 4).has_value());
  EXPECT_FALSE(hal::SocketAddress::from(nullptr, 0).has_value());
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  // Storage of a family that is neither IPv4 nor IPv6 still gives a printable value, so an error
  // message can be built from it. AF_UNIX is 1, hence the number in the text.
  EXPECT_EQ(hal::SocketAddress(unix_family).to_string(), "<family 1>");
}

// Random addresses, many of their groups zero, agree with glibc's inet_ntop wherever glibc follows
// RFC 5952 (it writes ::a.b.c.d for addresses whose first 96 bits are zero; we do not).
TEST(SocketAddress, AgreesWithInetNtop) {
  // The fixed seed gives the same addresses on each run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937 random(5952);
  std::bernoulli_distribution zero(0.6);
  std::uniform_int_distribution<unsigned> group(0, 0xFFFF);
  for (int round = 0; round < 20000; ++round) {
    in6_addr address{};
    for (std::size_t i = 0; i < 8; ++i) {
      // Each group is forced to zero with probability 0.6, which makes several competing zero runs
      // in one address common; uniform values would hardly ever contain one. In every third round
      // the other groups are all 1, so only the placing of the zeros varies.
      const unsigned value = zero(random) ? 0 : (round % 3 == 0 ? 1 : group(random));
      // Address bytes are in network order, high byte first: the group 0x0db8 is stored as 0x0d,
      // 0xb8.
      address.s6_addr[2 * i] = static_cast<std::uint8_t>(value >> 8);
      address.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
    }
    // Twelve bytes are the first 96 bits, or six groups. All six are zero in about 0.6^6, or 4.7
    // percent, of the rounds, so some 19000 of the 20000 addresses are still compared.
    const bool first96_zero = std::all_of(address.s6_addr, address.s6_addr + 12, [](std::uint8_t b) { return b == 0; });
    if (first96_zero) continue;
    char buffer[INET6_ADDRSTRLEN] = {};
    // ASSERT ends the test at the first mismatch; with EXPECT one wrong rule could print thousands
    // of failures.
    ASSERT_NE(inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)), nullptr);
    ASSERT_EQ(hal::format_ipv6(address), buffer);
  }
}

// ---- Error kinds ------------------------------------------------------------------------------

TEST(Error, KindsDisplayAndChain) {
  const Error message = Error::message("plain words");
  EXPECT_EQ(message.display(), "plain words");
  EXPECT_EQ(message.cause(), nullptr);
  // as_user() is null for the kinds that carry no code, and this is how a caller tells a coded
  // error from plain text.
  EXPECT_EQ(message.as_user(), nullptr);

  const Error os = Error::os(ENOENT);
  EXPECT_EQ(os.display(), os_message(ENOENT));
  EXPECT_EQ(os.display(), std::string(std::strerror(ENOENT)));
  // The same factory takes a bare errno value or a std::error_code, and both must give the same
  // system text for the same failure.
  EXPECT_EQ(Error::os(std::make_error_code(std::errc::is_a_directory)).display(), os_message(EISDIR));

  const Error platform = Error::platform("tls handshake failed", Error::message("bad certificate"));
  EXPECT_EQ(platform.display(), "tls handshake failed");
  ASSERT_NE(platform.cause(), nullptr);
  EXPECT_EQ(platform.cause()->display(), "bad certificate");
  EXPECT_EQ(platform.as_user(), nullptr);

  // UserError converts to Error implicitly, so functions that return Error can return a coded one
  // directly. Code and display survive the conversion.
  const Error user = UserError("vault.locked");
  ASSERT_NE(user.as_user(), nullptr);
  EXPECT_EQ(user.as_user()->code(), "vault.locked");
  EXPECT_EQ(user.display(), "vault.locked");
}

TEST(Error, TheCauseOfAUserErrorIsItsSource) {
  const Error error = UserError("file.read")
                          .with_param("path", "/x")
                          .with_source(UserError("store.cycle").with_source(Error::message("root")));
  std::vector<std::string> chain;
  // The pointers refer to links owned by error, so they are valid only while it lives. Each link
  // displays just itself, without the text of its cause; otherwise the first entry would already
  // contain "store.cycle" and "root".
  for (const Error* link = &error; link != nullptr; link = link->cause()) chain.push_back(link->display());
  EXPECT_EQ(chain, (std::vector<std::string>{"file.read path=/x", "store.cycle", "root"}));
}

TEST(Error, OtherKindsCanBeAdded) {
  // display() is the one function a new kind has to supply. The inherited defaults give it no
  // cause and no code, so error_parts turns it into a single text part.
  class Custom final : public Error::Kind {
   public:
    [[nodiscard]] std::string display() const override { return "custom"; }
  };
  const Error error(std::make_unique<Custom>());
  EXPECT_EQ(error.display(), "custom");
  EXPECT_EQ(hal::error_parts(error), (std::vector<Part>{text("custom")}));
}

TEST(Error, MovedValuesKeepTheirContent) {
  Error first = Error::message("one");
  Error second = std::move(first);
  // Assigning to a moved-from Error is allowed and gives it new content, while second keeps what
  // it took over.
  first = Error::message("two");
  EXPECT_EQ(second.display(), "one");
  EXPECT_EQ(first.display(), "two");
}

TEST(InternalFault, WritesTheMessageAndAborts) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a plain fork, which matters because another test in this program starts a thread. The
  // pattern is searched for in the child's stderr, so the message has to be written there before
  // the process ends.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(hal::internal_fault("known hosts lock poisoned"), "internal fault: known hosts lock poisoned");
}

// ---- Parts ------------------------------------------------------------------------------------

TEST(Part, EqualityNeedsTheSameVariantAndFields) {
  EXPECT_EQ(coded("a.b", {{"k", "v"}}), coded("a.b", {{"k", "v"}}));
  EXPECT_NE(coded("a.b", {{"k", "v"}}), coded("a.b", {{"k", "w"}}));
  EXPECT_NE(coded("a.b", {{"k", "v"}}), coded("a.b"));
  EXPECT_NE(coded("a.b"), coded("a.c"));
  // The same characters as a code and as text are different parts, since a code is looked up and
  // text is shown as it is.
  EXPECT_NE(coded("a.b"), text("a.b"));
  EXPECT_EQ(text("x"), text("x"));
  EXPECT_NE(text("x"), text("y"));
}

TEST(Part, WritesCompactJson) {
  struct Case {
    Part part;
    std::string json;
  };
  const Case cases[] = {
      {coded("conn.notFound"), R"({"code":"conn.notFound","params":{}})"},
      {coded("file.read", {{"path", R"(C:\x\a.json)"}}), R"({"code":"file.read","params":{"path":"C:\\x\\a.json"}})"},
      {coded("net.connect", {{"port", "22"}, {"host", "h"}}),
       R"({"code":"net.connect","params":{"host":"h","port":"22"}})"},
      {text("No such file or directory"), R"({"text":"No such file or directory"})"},
      {text("line\n\"two\"\x01"), R"({"text":"line\n\"two\"\u0001"})"},
      {text("bad \xFF byte"), "{\"text\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.part.to_json(), c.json);
  std::string list;
  hal::write_parts_json(list, std::vector<Part>{coded("a.b"), text("t")});
  EXPECT_EQ(list, R"([{"code":"a.b","params":{}},{"text":"t"}])");
  // Cleared so that the next comparison sees only the empty list's output, which is "[]" and not
  // an empty string.
  list.clear();
  hal::write_parts_json(list, {});
  EXPECT_EQ(list, "[]");
}

// ---- error_parts ------------------------------------------------------------------------------

TEST(ErrorParts, FollowsTheChainAndDropsOnlyAdjacentRepeats) {
  struct Case {
    const char* name;
    // A function and not a value, because the table is copied from an initializer list and an
    // Error cannot be copied.
    std::function<Error()> make;
    std::vector<Part> parts;
  };
  // A part is dropped only when it equals the part kept just before it. Three times "x" therefore
  // shrinks to one, while the chain A, middle, A keeps all three because the two A parts are not
  // neighbours. Equality covers variant, code and parameters: k=v followed by k=w stays as two
  // parts, and a text part that spells out the code above it stays as well.
  const Case cases[] = {
      {"plain message", [] { return Error::message("boom"); }, {text("boom")}},
      {"user error over an OS failure",
       [] { return Error(UserError("file.read").with_param("path", "/a").with_source(Error::os(EACCES))); },
       {coded("file.read", {{"path", "/a"}}), text(os_message(EACCES))}},
      {"wrapper repeating its cause's text",
       [] { return Error::platform("broken pipe", Error::message("broken pipe")); },
       {text("broken pipe")}},
      {"three equal texts",
       [] { return Error::platform("x", Error::platform("x", Error::message("x"))); },
       {text("x")}},
      {"coded part never equals a text part",
       [] { return Error(UserError("conn.notFound").with_source(Error::message("conn.notFound"))); },
       {coded("conn.notFound"), text("conn.notFound")}},
      {"A, B, A' keeps all three",
       [] {
         return Error(UserError("conn.jumpLoop")
                          .with_param("k", "v")
                          .with_source(Error::platform("middle", UserError("conn.jumpLoop").with_param("k", "v"))));
       },
       {coded("conn.jumpLoop", {{"k", "v"}}), text("middle"), coded("conn.jumpLoop", {{"k", "v"}})}},
      {"user error over user error: each with its own params",
       [] {
         return Error(
             UserError("store.folderMissing")
                 .with_param("name", "n")
                 .with_source(UserError("file.write").with_param("path", "/p").with_source(Error::os(ENOSPC))));
       },
       {coded("store.folderMissing", {{"name", "n"}}), coded("file.write", {{"path", "/p"}}),
        text(os_message(ENOSPC))}},
      {"equal adjacent coded parts",
       [] {
         return Error(UserError("conn.notFound")
                          .with_param("k", "v")
                          .with_source(UserError("conn.notFound").with_param("k", "v")));
       },
       {coded("conn.notFound", {{"k", "v"}})}},
      {"same code, other params",
       [] {
         return Error(UserError("conn.notFound")
                          .with_param("k", "v")
                          .with_source(UserError("conn.notFound").with_param("k", "w")));
       },
       {coded("conn.notFound", {{"k", "v"}}), coded("conn.notFound", {{"k", "w"}})}},
  };
  for (const Case& c : cases) {
    const Error error = c.make();
    EXPECT_EQ(hal::error_parts(error), c.parts) << c.name;
  }
}

// ---- CmdError ---------------------------------------------------------------------------------

TEST(CmdError, FromABareUserErrorHasOnePart) {
  // to_json, to_value and into_invoke_error must agree on the text. into_invoke_error consumes the
  // reply, so it comes last; nothing may read reply after the move.
  CmdError reply = CmdError::from_error(UserError("conn.notFound"));
  ASSERT_EQ(reply.parts.size(), 1u);
  EXPECT_EQ(reply.to_json(), R"({"parts":[{"code":"conn.notFound","params":{}}]})");
  ASSERT_TRUE(reply.to_value().has_value());
  EXPECT_EQ(*reply.to_value(), reply.to_json());
  EXPECT_EQ(std::move(reply).into_invoke_error(), R"({"parts":[{"code":"conn.notFound","params":{}}]})");
}

TEST(CmdError, WritesEveryPartOfTheChain) {
  const CmdError reply = CmdError::from_error(
      UserError("file.read").with_param("path", "/d/x.json").with_source(Error::os(EISDIR)));
  // The system text is spliced into the expected JSON unescaped. This works because the message
  // for EISDIR contains no quote, backslash or control character.
  EXPECT_EQ(reply.to_json(), R"({"parts":[{"code":"file.read","params":{"path":"/d/x.json"}},{"text":")" +
                                 os_message(EISDIR) + R"("}]})");
}

TEST(CmdError, FallsBackToAJsonStringOfTheWritersFailure) {
  // When writing the reply fails, the failure's own text is sent as one JSON string with its
  // quotes escaped. The receiver thus still gets valid JSON, but a string instead of an object
  // with parts. A reply that was written passes through untouched.
  EXPECT_EQ(CmdError::invoke_error_from(std::unexpected(Error::message("out of \"memory\""))),
            R"("out of \"memory\"")");
  EXPECT_EQ(CmdError::invoke_error_from(std::string(R"({"parts":[]})")), R"({"parts":[]})");
}

// ---- Failure wrappers -------------------------------------------------------------------------

TEST(FailureWrappers, MakeACodedErrorWhoseSourceIsTheFailure) {
  struct Case {
    const char* name;
    std::function<Error()> make;
    std::string code;
    Params params;
    std::string source;
  };
  // Some of the functions below capture path by reference, so it has to be declared before the
  // table and outlive the loop that calls them.
  const std::filesystem::path path = "/data/a.json";
  // Each row gives the wrapper, the code and parameters it must produce, and the display of the
  // source beneath. The failures come in as std::error_code, std::errc, a JSON read error or an
  // Error, and all must end in the same shape.
  const Case cases[] = {
      {"io_error_with_path",
       [&] { return hal::io_error_with_path(hal::errno_code(ENOENT), "file.read", path); },
       "file.read",
       {{"path", "/data/a.json"}},
       os_message(ENOENT)},
      {"io_error_with_remote_path",
       [] { return hal::io_error_with_remote_path(std::errc::broken_pipe, "sftp.read", "/home/u/f"); },
       "sftp.read",
       {{"path", "/home/u/f"}},
       os_message(EPIPE)},
      {"json_error_with_path",
       [&] {
         // The three fields are message, line and column. They are joined into the source's text,
         // so the position reaches the user without becoming a parameter.
         return hal::json_error_with_path({"trailing characters", 1, 3}, "file.parse", path);
       },
       "file.parse",
       {{"path", "/data/a.json"}},
       "trailing characters at line 1 column 3"},
      {"sftp_error_with_path",
       [] { return hal::sftp_error_with_path(Error::platform("no such file"), "sftp.open", "/r"); },
       "sftp.open",
       {{"path", "/r"}},
       "no such file"},
      {"ssh_error_with_target",
       [] {
         // Both trailing arguments are strings, so swapping them would compile. The expected
         // parameters fix the order: the jump host first, then the target.
         return hal::ssh_error_with_target(Error::platform("channel refused"), "ssh.jumpForward", "bastion", "db:22");
       },
       "ssh.jumpForward",
       {{"jump", "bastion"}, {"target", "db:22"}},
       "channel refused"},
      {"key_error_with_path",
       [] { return hal::key_error_with_path(Error::platform("bad key"), "ssh.loadKey", "/k/id_ed25519"); },
       "ssh.loadKey",
       {{"path", "/k/id_ed25519"}},
       "bad key"},
      {"io_error_with_target",
       [] { return hal::io_error_with_target(std::errc::connection_refused, "net.connect", ipv6("fe80::1", 22, 2)); },
       "net.connect",
       {{"target", "[fe80::1%2]:22"}},
       os_message(ECONNREFUSED)},
      {"io_error_with_host",
       [] { return hal::io_error_with_host(Error::platform("Name or service not known"), "net.resolve", "nohost"); },
       "net.resolve",
       {{"host", "nohost"}},
       "Name or service not known"},
      {"pty_error_with_shell",
       [] { return hal::pty_error_with_shell(hal::errno_code(ENOEXEC), "shell.spawn", "pwsh"); },
       "shell.spawn",
       {{"shell", "pwsh"}},
       os_message(ENOEXEC)},
      {"user_error_from_cause",
       [] { return hal::user_error_from_cause(Error::platform("no opener"), "log.openFolder"); },
       "log.openFolder",
       {},
       "no opener"},
  };
  for (const Case& c : cases) {
    const Error error = c.make();
    // ASSERT guards the pointer that the next lines dereference. The later check on cause() does
    // the same.
    ASSERT_NE(error.as_user(), nullptr) << c.name;
    EXPECT_EQ(error.as_user()->code(), c.code) << c.name;
    EXPECT_EQ(error.as_user()->params(), c.params) << c.name;
    ASSERT_NE(error.cause(), nullptr) << c.name;
    EXPECT_EQ(error.cause()->display(), c.source) << c.name;
    // The source carries no code of its own, so the flattened chain is exactly one coded part
    // followed by one text part.
    EXPECT_EQ(error.cause()->as_user(), nullptr) << c.name;
    EXPECT_EQ(hal::error_parts(error), (std::vector<Part>{coded(c.code, c.params), text(c.source)})) << c.name;
  }
}

TEST(FailureWrappers, KeepTheCauseOfALibraryFailureAndAUserErrorAsAUserError) {
  // Wrapping adds one link on top and leaves the library's chain intact: the code first, then
  // "decode failed", then "bad padding".
  const Error library = hal::key_error_with_path(Error::platform("decode failed", Error::message("bad padding")),
                                                 "ssh.loadKey", "/k");
  EXPECT_EQ(hal::error_parts(library),
            (std::vector<Part>{coded("ssh.loadKey", {{"path", "/k"}}), text("decode failed"), text("bad padding")}));
  // A coded failure is not reduced to text when it is wrapped: its code appears as a second coded
  // part and can still be translated.
  const Error nested = hal::user_error_from_cause(UserError("vault.locked"), "log.openFolder");
  EXPECT_EQ(hal::error_parts(nested), (std::vector<Part>{coded("log.openFolder"), coded("vault.locked")}));
}

// Errnum 0 stands for success; any other value is returned as the failure and value is ignored.
// The void version below is needed because std::expected<void, E> has no value to pass on, a case
// wrap_result has to handle as well.
std::expected<int, std::error_code> number_or(int value, int errnum) {
  if (errnum != 0) return std::unexpected(hal::errno_code(errnum));
  return value;
}

std::expected<void, std::error_code> nothing_or(int errnum) {
  if (errnum != 0) return std::unexpected(hal::errno_code(errnum));
  return {};
}

TEST(FailureWrappers, WrapResultPassesSuccessAndWrapsFailure) {
  const std::filesystem::path path = "/x/y";
  // wrap_result takes the result, the wrapper, and then whatever the wrapper needs after the
  // failure itself. On success the value comes back unchanged and no error is made.
  const auto ok = hal::wrap_result(number_or(5, 0), hal::io_error_with_path, "file.read", path);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(hal::wrap_result(nothing_or(0), hal::io_error_with_host, "net.resolve", "h").has_value());

  const auto failed = hal::wrap_result(number_or(5, EIO), hal::io_error_with_path, "file.read", path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "file.read path=/x/y");
  EXPECT_EQ(failed.error().cause()->display(), os_message(EIO));

  // The trailing arguments are forwarded in order, whatever their number: two here, one for the
  // path wrappers and none besides the code for user_error_from_cause.
  const auto jump = hal::wrap_result(nothing_or(ETIMEDOUT), hal::ssh_error_with_target, "ssh.jumpForward", "j", "t:1");
  ASSERT_FALSE(jump.has_value());
  EXPECT_EQ(jump.error().display(), "ssh.jumpForward jump=j target=t:1");

  // A const named result is accepted as well as a temporary, and its error need not be a
  // std::error_code, provided the wrapper takes that type.
  const hal::json::ReadResult<int> parse_failure = std::unexpected(hal::json::ReadError{"expected value", 1, 1});
  const auto parsed = hal::wrap_result(parse_failure, hal::json_error_with_path, "file.parse", path);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(hal::error_parts(parsed.error()),
            (std::vector<Part>{coded("file.parse", {{"path", "/x/y"}}), text("expected value at line 1 column 1")}));

  // This result cannot be copied because its error type is the move-only Error, so wrap_result has
  // to move the string out of it.
  const auto passed = hal::wrap_result(std::expected<std::string, Error>(std::string("kept")),
                                       hal::user_error_from_cause, "log.openFolder");
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, "kept");
}

}  // namespace
