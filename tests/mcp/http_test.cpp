// The endpoint over raw HTTP/1.1: every refusal and answer exactly (status, content type, body), one request
// per connection, with the server in mode "auto" and no session open.

#include "tests/mcp/fixture.hpp"

namespace hal::mcp::test {
namespace {

// Answers are compared as whole strings, so member order and the absence of blanks count, not just
// the JSON meaning. The id 1 is the one that comes back for kPing.
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// The version is spliced in without JSON escaping, so pass only text that needs none. A string
// sent by the client is expected back unchanged, even "1999-01-01"; a number or missing params
// yields "2025-06-18". Since the whole body is compared, a change to the server's name, version,
// capabilities or instructions has to be repeated here.
std::string initialize_answer(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"halcyra","version":"0.2.2"},)"
         R"("instructions":"Tools to use the user's open Halcyra sessions: run commands over SSH, read terminal )"
         R"(screens, and see/control Windows desktops over RDP. Call list_sessions first. Actions may wait for the )"
         R"(user's approval in the app."}})";
}

// Rows are filled by position, so a reordered or inserted field shifts the values in both tables
// and in the single calls to check. The flag with a default stays last so that most rows can leave
// it out.
struct Row {
  std::string name;
  std::string method;
  std::string target;
  // Whole header lines, name included; check passes each through with_token, so the placeholders
  // to write are "{T}" and "{P}" with their braces.
  std::vector<std::string> headers;  // "T" in a value stands for the token
  std::string body;
  unsigned status;
  // An absent header is turned into "" before the comparison, which is why the refusals without a
  // body carry two empty strings.
  std::string content_type;  // empty: none
  std::string answer;
  // Chunked requests declare no length up front, so the size limit can only be met while the body
  // is being read.
  bool chunked = false;
};

// "{T}" in a header stands for the token, "{P}" for the server's port.
std::string with_token(std::string header, const std::string& token, std::uint16_t port) {
  if (auto at = header.find("{T}"); at != std::string::npos) header.replace(at, 3, token);
  if (auto at = header.find("{P}"); at != std::string::npos) header.replace(at, 3, std::to_string(port));
  return header;
}

class McpHttp : public McpTest {
 protected:
  // The approval mode is set before the server starts, so the first request already meets it. In
  // this mode a tool call would not be held back by a question to the user, which makes the
  // missing tool events at the end of the first test meaningful.
  void SetUp() override {
    set_mode(model::ApprovalMode::Auto);
    start_on_free_port();
  }
  // Opens a fresh connection per row, so a refusal that closes its connection cannot disturb the
  // next row. A failed ASSERT leaves only this function, and the caller's loop goes on with the
  // next row. Token and port are read from the fixture at the time of the call, so a test that
  // changes the server's token must change the member as well.
  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    std::vector<std::string> headers;
    for (const auto& h : row.headers) headers.push_back(with_token(h, token, port));
    c.send(http_request(port, row.method, row.target, headers, row.body, row.chunked));
    // A response to HEAD has no body whatever its headers announce, so the reader has to be told
    // the method or it could wait for bytes that never come.
    const Response r = c.read(20s, row.method == "HEAD");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.content_type.value_or(""), row.content_type);
    EXPECT_EQ(r.body, row.answer);
    // The literals are lower-case, so the check relies on header_names holding lower-case names.
    // Without access-control headers a browser does not let a page of another origin read the
    // answers or pass a preflight; the other names show that 401, 405 and initialize are answered
    // without their customary extra headers.
    for (const auto& name : r.header_names) {
      EXPECT_FALSE(name.starts_with("access-control-") || name == "www-authenticate" || name == "mcp-session-id" ||
                   name == "allow")
          << name;
    }
  }
};

// Content type and token are separate constants so that a row can drop or replace one and leave
// the other valid. The "{T}" is filled in only by check; requests built directly with http_request
// use auth() instead.
const std::string kCt = "Content-Type: application/json";
const std::string kAuth = "Authorization: Bearer {T}";

// Several rows break two rules at once to pin down which check wins. OPTIONS with a foreign origin
// and no token gets 405, so the method is decided before both; text/plain without a token gets
// 415, and "Origin: null" without a token gets 403 rather than 401. Moving a check in the server
// changes these answers even if each check still works by itself.
TEST_F(McpHttp, EveryRequestOfTheTableGetsItsExactAnswer) {
  // 2 * 1024 * 1024 + 1 = 2,097,153 bytes, one past the limit. Blanks alone are not a JSON text,
  // so a server that read them to the end and parsed them would answer 400; 413 proves that the
  // length decided.
  const std::string big(2'097'153, ' ');
  // An unfinished prefix: each row appends the tool name and the closing quote and braces. A
  // missing name and a name that is no string both count as the empty name, so those rows append
  // only the closing part.
  const std::string unknown_tool = R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: )";
  // clang-format off
  const std::vector<Row> rows = {
      // The token.
      {"no Authorization", "POST", "/mcp", {kCt}, std::string(kPing), 401, "", ""},
      {"lower-case scheme", "POST", "/mcp", {kCt, "Authorization: bearer {T}"}, std::string(kPing), 401, "", ""},
      {"two blanks", "POST", "/mcp", {kCt, "Authorization: Bearer  {T}"}, std::string(kPing), 401, "", ""},
      {"trailing blank", "POST", "/mcp", {kCt, "Authorization: Bearer {T} "}, std::string(kPing), 401, "", ""},
      {"no blank", "POST", "/mcp", {kCt, "Authorization: Bearer{T}"}, std::string(kPing), 401, "", ""},
      {"another token", "POST", "/mcp", {kCt, "Authorization: Bearer 0{T}"}, std::string(kPing), 401, "", ""},
      {"a second header is not read", "POST", "/mcp", {kCt, "Authorization: Bearer x", kAuth}, std::string(kPing), 401, "", ""},
      // The origin.
      {"no Origin", "POST", "/mcp", {kCt, kAuth}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"localhost with a port", "POST", "/mcp", {kCt, kAuth, "Origin: http://localhost:5173"}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"https 127.0.0.1 with a port", "POST", "/mcp", {kCt, kAuth, "Origin: https://127.0.0.1:8443"}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"five digits", "POST", "/mcp", {kCt, kAuth, "Origin: https://localhost:99999"}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"plain http://127.0.0.1", "POST", "/mcp", {kCt, kAuth, "Origin: http://127.0.0.1"}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"empty Origin", "POST", "/mcp", {kCt, kAuth, "Origin:"}, std::string(kPing), 403, "", ""},
      {"null", "POST", "/mcp", {kCt, kAuth, "Origin: null"}, std::string(kPing), 403, "", ""},
      {"bare colon", "POST", "/mcp", {kCt, kAuth, "Origin: http://localhost:"}, std::string(kPing), 403, "", ""},
      {"six digits", "POST", "/mcp", {kCt, kAuth, "Origin: http://localhost:123456"}, std::string(kPing), 403, "", ""},
      {"further labels", "POST", "/mcp", {kCt, kAuth, "Origin: http://localhost.evil.com"}, std::string(kPing), 403, "", ""},
      {"127.0.0.1 with labels", "POST", "/mcp", {kCt, kAuth, "Origin: http://127.0.0.1.evil.com"}, std::string(kPing), 403, "", ""},
      {"a path", "POST", "/mcp", {kCt, kAuth, "Origin: http://localhost/"}, std::string(kPing), 403, "", ""},
      {"upper-case scheme", "POST", "/mcp", {kCt, kAuth, "Origin: HTTP://localhost"}, std::string(kPing), 403, "", ""},
      {"IPv6 loopback", "POST", "/mcp", {kCt, kAuth, "Origin: http://[::1]:80"}, std::string(kPing), 403, "", ""},
      {"a byte above 0x7F", "POST", "/mcp", {kCt, kAuth, "Origin: http://localhost\xC3\xA9"}, std::string(kPing), 403, "", ""},
      {"the origin before the token", "POST", "/mcp", {kCt, "Origin: null"}, std::string(kPing), 403, "", ""},
      // The content type and the body, before the origin and the token (the token before the body: below).
      {"no content type", "POST", "/mcp", {kAuth}, std::string(kPing), 415, std::string(kText), std::string(kNotJsonText)},
      {"text/plain", "POST", "/mcp", {"Content-Type: text/plain", kAuth}, std::string(kPing), 415, std::string(kText), std::string(kNotJsonText)},
      {"json without a subtype", "POST", "/mcp", {"Content-Type: application/", kAuth}, std::string(kPing), 415, std::string(kText), std::string(kNotJsonText)},
      {"+json with parameters", "POST", "/mcp", {"Content-Type: application/vnd.x+json; charset=utf-8", kAuth}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"case of the type", "POST", "/mcp", {"Content-Type: Application/JSON", kAuth}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
      {"415 before 401", "POST", "/mcp", {"Content-Type: text/plain"}, std::string(kPing), 415, std::string(kText), std::string(kNotJsonText)},
      {"2 MiB + 1 declared", "POST", "/mcp", {kCt, kAuth}, big, 413, std::string(kText), std::string(kTooLongText)},
      {"2 MiB + 1 chunked", "POST", "/mcp", {kCt, kAuth}, big, 413, std::string(kText), std::string(kTooLongText), true},
      {"empty body", "POST", "/mcp", {kCt, kAuth}, "", 400, std::string(kText), std::string(kBadJsonText)},
      {"two JSON texts", "POST", "/mcp", {kCt, kAuth}, "{} {}", 400, std::string(kText), std::string(kBadJsonText)},
      {"invalid UTF-8", "POST", "/mcp", {kCt, kAuth}, "\"\xFF\"", 400, std::string(kText), std::string(kBadJsonText)},
      // Batches and single messages.
      {"empty batch", "POST", "/mcp", {kCt, kAuth}, "[]", 202, "", ""},
      {"batch of notifications", "POST", "/mcp", {kCt, kAuth}, R"([{"method":"ping"},{"method":"tools/list"}])", 202, "", ""},
      {"batch in order", "POST", "/mcp", {kCt, kAuth},
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
       200, std::string(kJson),
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: nope"}}])"},
      {"null id", "POST", "/mcp", {kCt, kAuth}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, std::string(kJson), R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"string id", "POST", "/mcp", {kCt, kAuth}, R"({"id":"a-1","method":"ping"})", 200, std::string(kJson), R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {"numeric ids", "POST", "/mcp", {kCt, kAuth}, R"([{"id":-3,"method":"ping"},{"id":1.5,"method":"ping"}])", 200, std::string(kJson),
       R"([{"jsonrpc":"2.0","id":-3,"result":{}},{"jsonrpc":"2.0","id":1.5,"result":{}}])"},
      {"object id and no method", "POST", "/mcp", {kCt, kAuth}, R"({"id":{"k":[1]}})", 200, std::string(kJson),
       R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32601,"message":"method not found: "}})"},
      {"a number", "POST", "/mcp", {kCt, kAuth}, "42", 202, "", ""},
      {"tools/call without id", "POST", "/mcp", {kCt, kAuth}, R"({"method":"tools/call","params":{"name":"list_sessions"}})", 202, "", ""},
      {"tools/call without params", "POST", "/mcp", {kCt, kAuth}, R"({"id":3,"method":"tools/call"})", 200, std::string(kJson), unknown_tool + R"("}})"},
      {"tools/call of a name that is no string", "POST", "/mcp", {kCt, kAuth}, R"({"id":3,"method":"tools/call","params":{"name":7}})", 200, std::string(kJson), unknown_tool + R"("}})"},
      {"press_enter", "POST", "/mcp", {kCt, kAuth}, R"({"id":3,"method":"tools/call","params":{"name":"press_enter"}})", 200, std::string(kJson), unknown_tool + R"(press_enter"}})"},
      {"List_Sessions", "POST", "/mcp", {kCt, kAuth}, R"({"id":3,"method":"tools/call","params":{"name":"List_Sessions"}})", 200, std::string(kJson), unknown_tool + R"(List_Sessions"}})"},
      {"initialize with a version", "POST", "/mcp", {kCt, kAuth}, R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", 200, std::string(kJson), initialize_answer("1999-01-01")},
      {"initialize with a number", "POST", "/mcp", {kCt, kAuth}, R"({"id":1,"method":"initialize","params":{"protocolVersion":5}})", 200, std::string(kJson), initialize_answer("2025-06-18")},
      {"initialize without params", "POST", "/mcp", {kCt, kAuth}, R"({"id":1,"method":"initialize"})", 200, std::string(kJson), initialize_answer("2025-06-18")},
      // Routes.
      {"GET", "GET", "/mcp", {kAuth}, "", 405, "", ""},
      {"HEAD", "HEAD", "/mcp", {kAuth}, "", 405, "", ""},
      {"DELETE", "DELETE", "/mcp", {kAuth}, "", 405, "", ""},
      {"OPTIONS", "OPTIONS", "/mcp", {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}, "", 405, "", ""},
      {"PUT", "PUT", "/mcp", {kCt, kAuth}, std::string(kPing), 405, "", ""},
      {"another path", "POST", "/other", {kCt, kAuth}, std::string(kPing), 404, "", ""},
      {"a trailing slash", "POST", "/mcp/", {kCt, kAuth}, std::string(kPing), 404, "", ""},
      {"a query", "POST", "/mcp?x=1", {kCt, kAuth}, std::string(kPing), 200, std::string(kJson), std::string(kPong)},
  };
  // clang-format on
  for (const auto& row : rows) check(row);
  // Nothing of the table ran a tool.
  EXPECT_EQ(events.count("agent-activity"), 0U);
  // The row to watch is list_sessions without an id: it names a real tool, yet as a notification
  // it must get 202 and not be run. The counts are taken after the loop and so cover the whole
  // table.
  EXPECT_EQ(events.count("agent-approval"), 0U);
}

// Host rows keep the token valid except one, so a 403 there comes from the host alone. A page
// whose name has been pointed at the loopback address still sends its own name as Host, which is
// what the comparison catches. Two Host headers are refused even when both are right.
TEST_F(McpHttp, TheHostAndTheTokenAreCheckedBeforeTheBodyIsRead) {
  const std::string ping(kPing), json(kJson), pong(kPong), text(kText);
  // The same body gives two answers without a token: 413 when its length is declared, because the
  // head already shows it is too long, and 401 when it is chunked, because the token is checked
  // before any of the body is counted.
  const std::string big(2'097'153, ' ');
  const std::vector<Row> rows = {
      // The Host: the server's own loopback name and port only.
      {"localhost and the port", "POST", "/mcp", {kCt, kAuth, "Host: localhost:{P}"}, ping, 200, json, pong},
      {"LOCALHOST", "POST", "/mcp", {kCt, kAuth, "Host: LocalHost:{P}"}, ping, 200, json, pong},
      {"[::1] and the port", "POST", "/mcp", {kCt, kAuth, "Host: [::1]:{P}"}, ping, 200, json, pong},
      {"no port", "POST", "/mcp", {kCt, kAuth, "Host: 127.0.0.1"}, ping, 403, "", ""},
      {"another port", "POST", "/mcp", {kCt, kAuth, "Host: 127.0.0.1:1{P}"}, ping, 403, "", ""},
      {"a rebound name", "POST", "/mcp", {kCt, kAuth, "Host: evil.example:{P}"}, ping, 403, "", ""},
      {"a name ending like localhost", "POST", "/mcp", {kCt, kAuth, "Host: evillocalhost:{P}"}, ping, 403, "", ""},
      {"another loopback address", "POST", "/mcp", {kCt, kAuth, "Host: 127.0.0.2:{P}"}, ping, 403, "", ""},
      {"two Host headers",
       "POST",
       "/mcp",
       {kCt, kAuth, "Host: 127.0.0.1:{P}", "Host: 127.0.0.1:{P}"},
       ping,
       403,
       "",
       ""},
      {"no Host", "POST", "/mcp", {kCt, kAuth, ""}, ping, 403, "", ""},
      {"the host before the token", "POST", "/mcp", {kCt, "Host: evil.example:{P}"}, ping, 403, "", ""},
      // The declared length comes first; the token, before the body is read.
      {"2 MiB + 1 declared without the token", "POST", "/mcp", {kCt}, big, 413, text, std::string(kTooLongText)},
      {"2 MiB + 1 chunked without the token", "POST", "/mcp", {kCt}, big, 401, "", "", true},
      {"not JSON with a wrong token", "POST", "/mcp", {kCt, "Authorization: Bearer nope"}, "{", 401, "", ""},
      {"not JSON", "POST", "/mcp", {kCt, kAuth}, "{", 400, text, std::string(kBadJsonText)},
  };
  for (const auto& row : rows) check(row);
}

TEST_F(McpHttp, IdsComeBackAsTheClientWroteThem) {
  // Digits, exponents, escapes and repeats as written; blanks outside strings left out.
  const std::string body =
      R"([{"id":18446744073709551616,"method":"ping"},{"id" : 1.0,"method":"nope"},{"method":"ping","id":-0},)"
      R"({"id":1E+2,"method":"ping"},{"id":0.10000000000000000555111512312578270211815834045410156250001,"method":"ping"},)"
      R"({"id":"\u0041\n","method":"ping"},{"id":1,"id":2,"method":"ping"},{"id":{ "k" : [ 1 , "a b" ] },"method":"ping"}])";
  // Eight messages give eight answers in the same order. For the message with both "id":1 and
  // "id":2 the last one counts, and the id that is an object loses only the blanks outside its
  // strings.
  const std::string answer =
      R"([{"jsonrpc":"2.0","id":18446744073709551616,"result":{}},)"
      R"({"jsonrpc":"2.0","id":1.0,"error":{"code":-32601,"message":"method not found: nope"}},)"
      R"({"jsonrpc":"2.0","id":-0,"result":{}},{"jsonrpc":"2.0","id":1E+2,"result":{}},)"
      R"({"jsonrpc":"2.0","id":0.10000000000000000555111512312578270211815834045410156250001,"result":{}},)"
      R"({"jsonrpc":"2.0","id":"\u0041\n","result":{}},{"jsonrpc":"2.0","id":2,"result":{}},)"
      R"({"jsonrpc":"2.0","id":{"k":[1,"a b"]},"result":{}}])";
  check({"a batch", "POST", "/mcp", {kCt, kAuth}, body, 200, std::string(kJson), answer});
  // A message outside a batch is checked separately, with -9223372036854775809, one below the
  // smallest signed 64-bit integer.
  check({"one message",
         "POST",
         "/mcp",
         {kCt, kAuth},
         R"({"jsonrpc":"2.0","method":"ping","id":-9223372036854775809})",
         200,
         std::string(kJson),
         R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"});
}

// With an empty stored token, a plain comparison would accept "Bearer " followed by nothing, so
// the empty case needs its own refusal. No restart happens between the steps: the running server
// has to look at the current setting for each request.
TEST_F(McpHttp, AnEmptyTokenAdmitsNothingAndANewTokenAppliesAtTheNextRequest) {
  app.state->update([](model::Settings& s) {
    s.mcpToken.clear();
    return 0;
  });
  check(
      {"empty token, empty bearer", "POST", "/mcp", {kCt, "Authorization: Bearer "}, std::string(kPing), 401, "", ""});
  check({"empty token, no header", "POST", "/mcp", {kCt}, std::string(kPing), 401, "", ""});
  app.state->update([](model::Settings& s) {
    s.mcpToken = "hand-edited token";
    return 0;
  });
  // Changing the settings does not touch the fixture's copy, from which check fills "{T}"; without
  // this line the row would send the old token. The blanks inside the new one show that everything
  // after "Bearer " is compared as a whole.
  token = "hand-edited token";
  check({"any text is the token",
         "POST",
         "/mcp",
         {kCt, kAuth},
         std::string(kPing),
         200,
         std::string(kJson),
         std::string(kPong)});
}

// Whether a connection survives a refusal depends on whether the request's body was consumed.
// Unread body bytes would otherwise be taken for the start of the next request, so the server has
// to close in that case.
TEST_F(McpHttp, RequestsOfOneConnectionFollowEachOtherWithKeepAliveAndExpectContinue) {
  RawClient c(port);
  // Each answer is read before the next request goes out, so the client never has two requests
  // under way on this connection.
  for (int i = 0; i < 3; ++i) {
    c.send(http_request(port, "POST", "/mcp", {kCt, auth()}, kPing));
    const Response r = c.read();
    EXPECT_EQ(r.status, 200U);
    EXPECT_EQ(r.body, kPong);
  }
  // A refusal answered from the body keeps the connection, and so do 404 and 405 without one.
  c.send(http_request(port, "POST", "/mcp", {kCt, auth()}, "nope"));
  EXPECT_EQ(c.read().status, 400U);
  c.send(http_request(port, "GET", "/elsewhere", {}, ""));
  EXPECT_EQ(c.read().status, 404U);
  c.send(http_request(port, "GET", "/mcp", {}, ""));
  EXPECT_EQ(c.read().status, 405U);
  // A valid request after the 400, 404 and 405 proves that the same connection still works, which
  // the statuses alone would not show.
  c.send(http_request(port, "POST", "/mcp", {kCt, auth()}, kPing));
  EXPECT_EQ(c.read().status, 200U);
  // One answered from the head leaves its body unread and closes: a wrong token, another route.
  for (const auto& [method, target, want] :
       {std::tuple<std::string, std::string, unsigned>{"POST", "/mcp", 401}, {"PUT", "/elsewhere", 404}}) {
    // Each case needs its own client, because the server is expected to close the connection. Both
    // requests carry a wrong token, yet the unknown path gets 404, so the route is decided before
    // the token.
    RawClient refused(port);
    refused.send(http_request(port, method, target, {kCt, "Authorization: Bearer wrong"}, kPing));
    EXPECT_EQ(refused.read().status, want);
    EXPECT_TRUE(refused.closed_within(10s));
  }
  // 100 Continue comes only once the head passed the checks, and the answer follows the body.
  RawClient e(port);
  std::string head = http_request(port, "POST", "/mcp", {kCt, auth(), "Expect: 100-continue"}, kPing);
  // Splits the finished request into head and body, which relies on the body being its last bytes.
  // The copy has to be taken before the resize below cuts those bytes off.
  const std::string body = head.substr(head.size() - kPing.size());
  head.resize(head.size() - kPing.size());
  e.send(head);
  // The body is still held back here, so the 100 can only be an answer to the head. The later
  // read, without the last argument, takes the final answer.
  EXPECT_EQ(e.read(20s, false, true).status, 100U);
  e.send(body);
  const Response r = e.read();
  EXPECT_EQ(r.status, 200U);
  EXPECT_EQ(r.body, kPong);
  // A refused type is answered from the head at once, without 100, and the connection closes.
  RawClient f(port);
  head = http_request(port, "POST", "/mcp", {"Content-Type: text/plain", auth(), "Expect: 100-continue"}, kPing);
  head.resize(head.size() - kPing.size());
  f.send(head);
  // Read with the same arguments as the 100 above, so a 100 sent before the refusal would show up
  // here and fail the comparison. The body is never sent, so the 415 cannot depend on it.
  EXPECT_EQ(f.read(20s, false, true).status, 415U);
  EXPECT_TRUE(f.closed_within(10s));
}

}  // namespace
}  // namespace hal::mcp::test
