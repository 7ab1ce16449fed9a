// The command table as a whole: every command the page calls is in it, with the keys the page sends; every
// command that runs on the window's thread keeps the window's rule (no key derivation, no wait on a disk, no lock a
// slow path holds); and the session commands of every kind reach only sessions of their own kinds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "core/runtime/window_thread.hpp"
#include "core/session/event.hpp"
#include "core/session/registry.hpp"
#include "core/store/commands.hpp"
#include "platform/llm/http_client.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace hal::app;
namespace fs = std::filesystem;
using session::SessionKind;

// ---- The session commands of every kind -------------------------------------------------------------------------
// Each write, resize and close command reaches a session of its own kinds only, with what was sent, and does nothing
// for an unknown id, another kind's session or a session already closed.

// What a session of one kind was asked to do, in order: "write x", "resize 80x24", "close".
struct SessionCommandLog {
  std::mutex mu;
  std::vector<std::string> done;
  void add(std::string what) {
    std::lock_guard lock(mu);
    done.push_back(std::move(what));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(done, {});
  }
};

class RecordedSession : public session::Session {
 public:
  RecordedSession(SessionKind kind, std::shared_ptr<SessionCommandLog> log) : kind_(kind), log_(std::move(log)) {}
  [[nodiscard]] SessionKind kind() const override { return kind_; }
  void write(std::string bytes) const override { log_->add("write " + bytes); }
  void resize(std::uint32_t cols, std::uint32_t rows) const override {
    log_->add("resize " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  void close() override { log_->add("close"); }

 private:
  SessionKind kind_;
  std::shared_ptr<SessionCommandLog> log_;
};

const char* kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::ssh: return "ssh";
    case SessionKind::rdp: return "rdp";
    case SessionKind::local: return "local";
    case SessionKind::serial: return "serial";
  }
  return "?";
}

// Every command area registered over one data folder, by start-up's own builder.
class WholeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto built = Application::create({.data_dir = dir_.path(),
                                      .emit = [](std::string_view, std::string) {},
                                      .kdf = vault::KdfParams{64, 1, 1},
                                      .workers = 2,
                                      .blocking = 2,
                                      .http = llm::make_http_client({})});
    ASSERT_TRUE(built.has_value()) << built.error().display();
    app_ = std::move(*built);
    rt::clear_window_thread_breaches();
  }
  void TearDown() override {
    if (!app_) return;
    (void)app_->sessions->close_all();
    app_->runtime().join();
  }

  std::pair<bool, std::string> call(const std::string& name, const std::string& payload = "{}") {
    return call_command(app_->dispatcher(), name, payload);
  }

  // A session of that kind that records what it is asked to do, registered under a new id.
  std::pair<Uuid, std::shared_ptr<SessionCommandLog>> open_recorded(session::SessionKind kind) {
    const Uuid id = Uuid::random();
    auto log = std::make_shared<SessionCommandLog>();
    tokens_.push_back(std::make_unique<session::SessionToken>());
    EXPECT_TRUE(app_->sessions->insert(id, *tokens_.back(), std::make_unique<RecordedSession>(kind, log), {}));
    return {id, log};
  }
  // The answer of a command that must succeed.
  std::string null_answer(const std::string& name, const std::string& payload) {
    auto [ok, answer] = call(name, payload);
    EXPECT_TRUE(ok) << name << " " << payload << ": " << answer;
    return answer;
  }

  hal::testing::TempDir dir_{"halcyra-table"};
  std::unique_ptr<Application> app_;
  std::vector<std::unique_ptr<session::SessionToken>> tokens_;
};

// The data locks, held by another thread until released: what a slow path (a file write, a backup's
// derivation) looks like to a command that would take them.
class HeldLocks {
 public:
  explicit HeldLocks(DataState& data) {
    holder_ = std::thread([this, &data] {
      auto vault = data.vault.lock();
      auto store = data.store.lock();
      auto snippets = data.snippets.lock();
      auto hosts = data.known_hosts.lock();
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  ~HeldLocks() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    holder_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::thread holder_;
};

// Arguments that reach each window-thread command's body. A command moved to the window's thread needs a line
// here, and then keeps the rule.
const std::map<std::string, std::string>& inline_samples() {
  static const std::map<std::string, std::string> samples = {
      {"agent_approve", R"({"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","approved":true})"},
      {"copilot_stop", R"({"chatId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"import_sources", "{}"},
      {"local_close", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"local_resize", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":80,"rows":24})"},
      {"local_write", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"x"})"},
      {"log_folder", R"({"dir":null})"},
      {"rdp_clipboard", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","text":"x"})"},
      {"rdp_input", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","inputs":[]})"},
      {"rdp_resize", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","width":800,"height":600})"},
      {"serial_break", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"serial_close", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"serial_write", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"x"})"},
      {"session_close", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"ssh_resize", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","cols":80,"rows":24})"},
      {"ssh_write", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"x"})"},
  };
  return samples;
}

// Each window-thread command answers while the data locks are held elsewhere, and notes no slow work.
TEST_F(WholeTable, WindowThreadCommandsKeepTheRule) {
  ASSERT_TRUE(call("vault_create", R"({"password":"table password","remember":false})").first);
  const auto& samples = inline_samples();
  for (const auto& command : app_->dispatcher().commands()) {
    if (command.exec != Exec::Inline) continue;
    SCOPED_TRACE(command.name);
    auto sample = samples.find(command.name);
    ASSERT_NE(sample, samples.end()) << "no sample arguments for the window-thread command";
    auto answer = std::make_shared<Capture>();
    std::thread window;
    {
      HeldLocks held(app_->data());
      window = std::thread([&] {
        app_->dispatcher().dispatch(Request{command.name, json::Value::parse(sample->second), answer, {}});
      });
      EXPECT_TRUE(hal::testing::eventually([&] { return answer->ready(); }, std::chrono::seconds(30)))
          << "waits for a lock that a slow path holds";
    }
    // The locks are released before the join: a body waiting for them finishes, and the test goes on.
    window.join();
    auto [good, reply] = answer->get();
    EXPECT_TRUE(good || reply.find("\"parts\"") != std::string::npos) << "argument refused: " << reply;
  }
  // The window thread may have been lent to the held locks' waiters only: the commands themselves noted nothing.
  EXPECT_EQ(rt::window_thread_breaches(), std::vector<std::string>{});
  for (const auto& [name, payload] : samples)
    EXPECT_EQ(app_->dispatcher().exec_of(name), Exec::Inline) << name << " has a stale sample";
}

// The probe itself: a body that writes a file on the window's thread is caught, and the same body on the
// blocking pool is not.
TEST_F(WholeTable, SlowWorkOnTheWindowThreadIsNoted) {
  Dispatcher probe(app_->runtime());
  const fs::path file = dir_.path() / "probe.txt";
  for (Exec exec : {Exec::Inline, Exec::Blocking}) {
    rt::clear_window_thread_breaches();
    probe.add<>("probe", exec, {}, [&] { return reply_of(store::save_text_file(file, "x")); });
    ASSERT_TRUE(call_command(probe, "probe").first);
    if (exec == Exec::Inline) {
      EXPECT_EQ(rt::window_thread_breaches(), std::vector<std::string>{"probe: write a file"});
    } else {
      EXPECT_EQ(rt::window_thread_breaches(), std::vector<std::string>{});
    }
  }
}

// One call of a table command in the page's sources: call<T>('name', {...}), invokeCommand('name', {...}) or
// invoke('name', {...}), with the keys of its argument object (none when it passes no arguments). Names with a
// colon are the window's own ("plugin:dialog|open") and are left out.
struct PageCall {
  std::string name;
  std::string where;  // file:line
  std::set<std::string> keys;
  bool literal = true;  // false: the arguments are not an object literal, so the keys are unknown
};

// The keys of the object literal that starts at `open` ('{'): each top-level entry's name ("name" of `name`,
// `name: value` or `'name': value`); a spread entry makes the keys unknown.
std::optional<std::set<std::string>> literal_keys(const std::string& source, std::size_t open) {
  std::set<std::string> keys;
  int depth = 0;
  std::string entry;
  auto take = [&]() -> bool {
    std::string name = entry.substr(0, entry.find(':'));
    std::erase_if(name, [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"'; });
    entry.clear();
    if (name.starts_with("...")) return false;
    if (!name.empty()) keys.insert(name);
    return true;
  };
  for (std::size_t i = open + 1; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '{' || c == '(' || c == '[') ++depth;
    if (c == '}' || c == ')' || c == ']') {
      if (depth == 0) return take() ? std::optional(keys) : std::nullopt;
      --depth;
    }
    if (c == ',' && depth == 0) {
      if (!take()) return std::nullopt;
    } else {
      entry += c;
    }
  }
  return std::nullopt;
}

std::vector<PageCall> page_calls() {
  const std::regex call(R"(\b(?:call|invokeCommand|invoke)\s*(?:<[^()]*?>)?\(\s*['"]([A-Za-z0-9_:|-]+)['"]\s*(,\s*)?)");
  std::vector<PageCall> calls;
  for (const auto& entry :
       fs::directory_iterator(fs::path(HALCYRA_TEST_DATA).parent_path().parent_path() / "frontend" / "src")) {
    if (entry.path().extension() != ".ts" || entry.path().stem().string().ends_with(".test")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
      PageCall found{(*it)[1], {}, {}};
      if (found.name.find(':') != std::string::npos) continue;
      const auto at = static_cast<std::size_t>(it->position(0));
      found.where = entry.path().filename().string() + ":" +
                    std::to_string(1 +
                                   std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
      if ((*it)[2].matched) {
        const std::size_t next = at + static_cast<std::size_t>(it->length(0));
        auto keys = next < source.size() && source[next] == '{' ? literal_keys(source, next) : std::nullopt;
        found.literal = keys.has_value();
        if (keys) found.keys = std::move(*keys);
      }
      calls.push_back(std::move(found));
    }
  }
  return calls;
}

std::set<std::string> page_command_names() {
  std::set<std::string> names;
  for (const auto& call : page_calls()) names.insert(call.name);
  return names;
}

TEST_F(WholeTable, ThePageCallsTheTableByName) {
  const std::set<std::string> page = page_command_names();
  std::set<std::string> table;
  for (const auto& command : app_->dispatcher().commands()) table.insert(command.name);
  ASSERT_GT(page.size(), 10u) << "the page's calls were not found: the pattern no longer matches api.ts";
  std::vector<std::string> unknown;
  std::set_difference(page.begin(), page.end(), table.begin(), table.end(), std::back_inserter(unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{}) << "the page calls commands the table does not have";
  std::vector<std::string> uncalled;
  std::set_difference(table.begin(), table.end(), page.begin(), page.end(), std::back_inserter(uncalled));
  EXPECT_EQ(uncalled, std::vector<std::string>{}) << "the table has commands the page never calls";
}

// Each call of the page sends exactly the keys its command reads: a key the table does not read is lost on the
// way, and a key it reads that the page never sends is refused or always empty.
TEST_F(WholeTable, EachPageCallSendsTheKeysOfItsCommand) {
  std::map<std::string, std::set<std::string>> table;
  for (const auto& command : app_->dispatcher().commands()) {
    table[command.name] = std::set<std::string>(command.keys.begin(), command.keys.end());
  }
  const auto calls = page_calls();
  ASSERT_GT(calls.size(), 10u) << "the page's calls were not found: the pattern no longer matches api.ts";
  for (const auto& call : calls) {
    auto command = table.find(call.name);
    if (command == table.end()) continue;  // ThePageCallsTheTableByName names it
    ASSERT_TRUE(call.literal) << call.where << ": the arguments of " << call.name << " are not an object literal";
    EXPECT_EQ(call.keys, command->second) << call.where << ": " << call.name;
  }
}

// The page's tag table (FRAME_TAGS in frontend/src/api.ts) names each frame the core writes by its message kind.
TEST(FrameTags, ThePageNamesEveryFrameTheCoreWrites) {
  std::ifstream in(fs::path(HALCYRA_TEST_DATA).parent_path().parent_path() / "frontend" / "src" / "api.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::smatch table;
  ASSERT_TRUE(std::regex_search(source, table, std::regex(R"(FRAME_TAGS = \{([^}]*)\})"))) << "no FRAME_TAGS in api.ts";
  std::map<int, std::string> page;
  const std::string body = table[1];
  const std::regex entry(R"((\w+): (\d+))");
  for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it) {
    EXPECT_TRUE(page.emplace(std::stoi((*it)[2]), (*it)[1]).second) << "tag " << (*it)[2] << " twice";
  }

  using namespace hal::session;
  const std::vector<std::pair<SessionEvent, std::string>> events = {
      {SessionEvent{Output{"x"}}, "output"},
      {SessionEvent{Frame{0, 0, 1, 1, {1, 2, 3, 4}, {}}}, "frame"},
      {SessionEvent{DesktopSize{800, 600}}, "desktopSize"},
      {SessionEvent{Notice{Part{Part::Text{"n"}}}}, "notice"},
      {SessionEvent{Closed{}}, "closed"},
      {SessionEvent{Stats{}}, "stats"},
      {SessionEvent{Tunnels{}}, "tunnels"},
      {SessionEvent{Clipboard{"c"}}, "clipboard"},
  };
  for (const auto& [event, kind] : events) {
    const auto frame = SessionEvent::to_frame(event);
    ASSERT_FALSE(frame.empty()) << kind;
    auto named = page.find(frame[0]);
    EXPECT_EQ(named == page.end() ? std::string("(none)") : named->second, kind) << "tag " << int{frame[0]};
  }
  EXPECT_EQ(page.size(), events.size()) << "the page knows tags the core never writes";
}

// A text as a JSON string.
std::string as_json_string(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

constexpr const char* kBoundsId = "00000000-0000-4000-8000-0000000000b1";
constexpr const char* kBoundsSession = "00000000-0000-4000-8000-0000000000b2";

std::string connection(const std::string& name, const std::string& host, const std::string& user = R"("admin")") {
  return std::string(R"({"connection":{"id":")") + kBoundsId + R"(","name":)" + name + R"(,"protocol":"ssh","host":)" +
         host + R"(,"port":22,"username":)" + user + R"(},"forgetSecret":false})";
}

std::string too_long(const std::string& key, const std::string& field, std::size_t limit, const std::string& command,
                     const std::string& message_field) {
  return R"({"parts":[{"code":"args.tooLong","params":{"field":")" + field + R"(","key":")" + key + R"(","limit":")" +
         std::to_string(limit) + R"("}},{"text":"invalid args `)" + key + "` for command `" + command + "`: `" +
         message_field + "` is longer than " + std::to_string(limit) + R"( bytes"}]})";
}

std::string control(const std::string& key, const std::string& field, const std::string& command) {
  return R"({"parts":[{"code":"args.controlChar","params":{"field":")" + field + R"(","key":")" + key +
         R"("}},{"text":"invalid args `)" + key + "` for command `" + command + "`: `" + field +
         R"(` holds a control character"}]})";
}

std::string out_of_range(const std::string& key, unsigned min, unsigned max, const std::string& command) {
  return R"({"parts":[{"code":"args.outOfRange","params":{"key":")" + key + R"(","max":")" + std::to_string(max) +
         R"(","min":")" + std::to_string(min) + R"("}},{"text":"invalid args `)" + key + "` for command `" + command +
         "`: must be between " + std::to_string(min) + " and " + std::to_string(max) + R"("}]})";
}

// Bounds every argument keeps, through the page's own commands: oversized texts, control characters where a
// name, path, host or user is expected, and sizes out of range are refused with a coded error naming the key,
// and nothing is stored.
TEST_F(WholeTable, ArgumentsOutOfBoundsAreRefusedWithTheKeyAndNothingStored) {
  const std::string name_4097 = as_json_string(std::string(4097, 'n'));
  const std::string mib_plus = as_json_string(std::string((std::size_t{1} << 20) + 1, 's'));
  const std::string sid = std::string(R"("sessionId":")") + kBoundsSession + "\"";
  struct Case {
    std::string command, payload, answer;
  };
  const std::vector<Case> cases{
      {"tree_save_connection", connection(name_4097, R"("h")"),
       too_long("connection", "name", 4096, "tree_save_connection", "name")},
      {"tree_save_connection", connection(R"("n")", as_json_string(std::string(5000, 'h'))),
       too_long("connection", "host", 4096, "tree_save_connection", "host")},
      {"tree_save_connection", connection(R"("n")", R"("h\u0000st")"),
       control("connection", "host", "tree_save_connection")},
      {"tree_save_connection", connection(R"("n")", R"("h")", R"("ad\nmin")"),
       control("connection", "username", "tree_save_connection")},
      {"tree_save_connection", connection(R"("a\u0085b")", R"("h")"),
       control("connection", "name", "tree_save_connection")},
      {"tree_save_folder", std::string(R"({"folder":{"id":")") + kBoundsId + R"(","name":"a\u0000b"}})",
       control("folder", "name", "tree_save_folder")},
      {"snippet_save",
       std::string(R"({"snippet":{"id":")") + kBoundsId + R"(","name":"s","command":)" + mib_plus +
           R"(,"enter":false}})",
       too_long("snippet", "command", 1u << 20, "snippet_save", "command")},
      {"vault_set_secret", std::string(R"({"connectionId":")") + kBoundsId + R"(","secret":)" + mib_plus + "}",
       too_long("secret", "secret", 1u << 20, "vault_set_secret", "secret")},
      {"vault_key_generate", R"({"name":"k","comment":)" + mib_plus + "}",
       too_long("comment", "comment", 1u << 20, "vault_key_generate", "comment")},
      {"vault_key_generate", R"({"name":"k\u007f","comment":""})", control("name", "name", "vault_key_generate")},
      {"log_folder", R"({"dir":"/tmp/a\u0000b"})", control("dir", "dir", "log_folder")},
      {"copilot_save_settings",
       R"({"settings":{"provider":"openai","models":{"anthropic":"a","openai":"o","ollama":"l"},)"
       R"("openaiBaseUrl":" https://x.test/v1\u0000\n","ollamaBaseUrl":"http://127.0.0.1:11434","approval":"ask",)"
       R"("mcpEnabled":false,"mcpPort":47821}})",
       control("settings", "openaiBaseUrl", "copilot_save_settings")},
      {"sftp_download",
       "{" + sid + R"(,"remotePaths":["/etc/ok","/etc/pass\u0000wd"],"localDir":"/tmp","onProgress":"__CHANNEL__:1"})",
       control("remotePaths", "remotePaths", "sftp_download")},
      {"local_open", R"({"cols":65536,"rows":65536,"onEvent":"__CHANNEL__:1"})",
       out_of_range("cols", 0, 4096, "local_open")},
      {"local_resize", "{" + sid + R"(,"cols":80,"rows":5000})", out_of_range("rows", 0, 4096, "local_resize")},
      {"ssh_resize", "{" + sid + R"(,"cols":65535,"rows":24})", out_of_range("cols", 0, 4096, "ssh_resize")},
      {"rdp_resize", "{" + sid + R"(,"width":0,"height":768})", out_of_range("width", 1, 8192, "rdp_resize")},
      {"rdp_resize", "{" + sid + R"(,"width":1024,"height":9000})", out_of_range("height", 1, 8192, "rdp_resize")},
  };
  for (const Case& c : cases) {
    auto [good, answer] = call(c.command, c.payload);
    EXPECT_FALSE(good) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command;
  }
  auto [listed, tree] = call("tree_list", "{}");
  ASSERT_TRUE(listed);
  const json::Value state = json::Value::parse(tree);
  EXPECT_TRUE(state["connections"].empty());
  EXPECT_TRUE(state["folders"].empty());
  EXPECT_EQ(call("snippet_list", "{}").second, "[]");
}

TEST_F(WholeTable, ArgumentsThatRealUseNeedsAreTaken) {
  // A name at the limit with a tab; a multi-line snippet; a remote name with a newline (the server's own).
  auto [saved, reply] = call("tree_save_connection",
                             connection(as_json_string(std::string(4095, 'n') + "\t"), R"("h")"));
  EXPECT_TRUE(saved) << reply;
  auto [snippet, snippets] = call("snippet_save", std::string(R"({"snippet":{"id":")") + kBoundsId +
                                                      R"(","name":"s","command":"cd /\nls\r\n","enter":false}})");
  EXPECT_TRUE(snippet) << snippets;
  const std::string sid = std::string(R"("sessionId":")") + kBoundsSession + "\"";
  EXPECT_EQ(call("sftp_list", "{" + sid + R"(,"path":"/tmp/a\nb"})").second,
            R"({"parts":[{"code":"ssh.sessionClosed","params":{}}]})");
  // Sizes within range reach the command (here: no such session).
  EXPECT_TRUE(call("local_resize", "{" + sid + R"(,"cols":4096,"rows":0})").first);
}

TEST_F(WholeTable, EachSessionCommandReachesItsOwnKindsOnlyAndNothingElse) {
  struct Case {
    std::string command, args;  // args: the JSON members after the session id
    std::vector<SessionKind> kinds;
    std::string done;  // what a session of those kinds records
  };
  const std::vector<Case> cases = {
      {"ssh_write", R"("data":"ls\n")", {SessionKind::ssh}, "write ls\n"},
      {"local_write", R"("data":"ls\n")", {SessionKind::local}, "write ls\n"},
      {"serial_write", R"("data":"AT\r")", {SessionKind::serial}, "write AT\r"},
      {"ssh_resize", R"("cols":132,"rows":43)", {SessionKind::ssh}, "resize 132x43"},
      {"local_resize", R"("cols":4096,"rows":4096)", {SessionKind::local}, "resize 4096x4096"},
      {"rdp_resize", R"("width":1280,"height":800)", {SessionKind::rdp}, "resize 1280x800"},
      {"session_close", "", {SessionKind::ssh, SessionKind::rdp}, "close"},
      {"local_close", "", {SessionKind::local}, "close"},
      {"serial_close", "", {SessionKind::serial}, "close"},
  };
  auto payload = [](const std::string& id, const std::string& args) {
    return R"({"sessionId":")" + id + "\"" + (args.empty() ? "" : "," + args) + "}";
  };
  for (const auto& c : cases) {
    for (SessionKind kind : {SessionKind::ssh, SessionKind::rdp, SessionKind::local, SessionKind::serial}) {
      SCOPED_TRACE(c.command + " on a session of the kind " + kind_name(kind));
      auto [id, log] = open_recorded(kind);
      const bool own = std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
      EXPECT_EQ(null_answer(c.command, payload(id.to_string(), c.args)), "null");
      EXPECT_EQ(log->take(), own ? std::vector<std::string>{c.done} : std::vector<std::string>{});
      if (c.done == "close") {
        // Closed, the session is gone: the same command again finds nothing.
        EXPECT_EQ(app_->sessions->contains(id), !own);
        EXPECT_EQ(null_answer(c.command, payload(id.to_string(), c.args)), "null");
        EXPECT_EQ(log->take(), std::vector<std::string>{});
      }
      (void)app_->sessions->close(id, {kind});
    }
    // An id that names no session answers as well and does nothing.
    EXPECT_EQ(null_answer(c.command, payload(Uuid::random().to_string(), c.args)), "null") << c.command;
  }
}

// A session of the right kind that has been closed takes no more input: a late write or resize after its close
// does nothing, as the page's last keystrokes after a tab's close expect.
TEST_F(WholeTable, SessionInputAfterACloseGoesNowhere) {
  for (auto [kind, write, close] : {std::tuple{SessionKind::ssh, "ssh_write", "session_close"},
                                    std::tuple{SessionKind::local, "local_write", "local_close"},
                                    std::tuple{SessionKind::serial, "serial_write", "serial_close"}}) {
    SCOPED_TRACE(write);
    auto [id, log] = open_recorded(kind);
    const std::string session = R"({"sessionId":")" + id.to_string() + "\"";
    EXPECT_EQ(null_answer(write, session + R"(,"data":"a"})"), "null");
    EXPECT_EQ(null_answer(close, session + "}"), "null");
    EXPECT_EQ(null_answer(write, session + R"(,"data":"b"})"), "null");
    EXPECT_EQ(log->take(), (std::vector<std::string>{"write a", "close"}));
  }
}

}  // namespace
