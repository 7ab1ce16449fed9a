// The terminal text cleaner, log names, the log manager on a temporary folder, and the log commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <glob.h>
#include <fstream>

#include "core/log/log.hpp"
#include "core/model/text.hpp"
#include "core/session_log/logs.hpp"
#include "tests/support/folder_handler.hpp"
#include "tests/support/session_commands.hpp"

// POSIX leaves the declaration of this variable to the program. The last test copies it to build
// the environment of its child process.
extern char** environ;

namespace {

using namespace hal;
using namespace hal::session_log;
using namespace hal::terminal_test;
namespace fs = std::filesystem;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// One state runs through all the pieces, so an escape sequence or a carriage return cut in two
// must give the same text as when it arrives whole.
std::string clean_pieces(const std::vector<std::string_view>& pieces) {
  CleanerState st;
  std::string out;
  for (auto p : pieces) clean_terminal_text(st, p, out);
  return out;
}

TEST(Cleaner, CasesWholeAndCutAtEveryCharacter) {
  // A carriage return drops the current line unless a line feed follows, so `ab\rc` leaves `c` and
  // `abc\r\ndef` keeps both lines. A backspace removes a whole character, both bytes of an é, but
  // never crosses a line feed. The literal after `\x9b` is split because the `b` behind it would
  // otherwise be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab\rc", "c"},
      {"abc\r\ndef", "abc\ndef"},
      {"abc\r\r\ndef", "abc\ndef"},
      {"ab\bc", "ac"},
      {"x\n\by", "x\ny"},
      {"\bq", "q"},
      {"\xc3\xa9\b!", "!"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07", ""},
      {"\x1b]0;ti\r\ntle\x1b\\after", "after"},
      {"\x1b(Bz", "z"},
      {"\x1b\nq", "q"},
      {"a\x07\x7f\xc2\x9b"
       "b\tc",
       "ab\tc"},
      {"back\\slash", "back\\slash"},
      {"\x1b]x\\y\x07z", "z"},
      {"\x1bP1$r\x1b[mz", "z"},  // ESC inside a string that is not ESC \ starts a new sequence
      {"l1\nab\rcd\tq", "l1\ncd\tq"},
      {"S\xc3\xa3o \xe2\x82\xac", "S\xc3\xa3o \xe2\x82\xac"},
      {"\xc2\x9c"
       "ok",
       "ok"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(clean_pieces({in}), want) << text::repair_utf8(in);
    // Cuts fall between characters, never inside one: the four bytes of the é case are cut at 0,
    // 2, 3 and 4. At the end of the text there is nothing to decode, so the step of 1 carries
    // `cut` past the size and ends the loop.
    for (std::size_t cut = 0; cut <= in.size(); cut += cut < in.size() ? text::decode_utf8(in, cut).length : 1) {
      EXPECT_EQ(clean_pieces({std::string_view(in).substr(0, cut), std::string_view(in).substr(cut)}), want)
          << "cut at " << cut;
    }
  }
  // The pending carriage return survives between calls.
  EXPECT_EQ(clean_pieces({"abc\r", "x"}), "x");
}

TEST(LogNames, Table) {
  const Date d{year(2026), month(3), day(5)};
  // Blanks and dots at the ends go first, and a name with nothing left becomes `session`. A
  // Windows device name gets an underscore in front, but only as the whole name: `con` and `Lpt3`
  // do, `COM10` and `CON.txt` do not. The four bytes of the emoji become a single underscore.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web/01:prod", "web_01_prod"},
      {"...", "session"},
      {"  ", "session"},
      {"", "session"},
      {" con. ", "_con"},
      {"Lpt3", "_Lpt3"},
      {"COM10", "COM10"},
      {"CON.txt", "CON.txt"},
      {"Servidor S\xc3\xa3o Paulo", "Servidor S\xc3\xa3o Paulo"},
      {"a\xf0\x9f\x98\x80"
       "b",
       "a_b"},
      {"x\xc2\xb2", "x\xc2\xb2"},
  };
  for (const auto& [name, base] : cases) {
    EXPECT_EQ(log_file_path("/logs", name, d), fs::path("/logs") / (base + "-2026-03-05.log")) << name;
  }
  EXPECT_EQ(sanitize_file_name_chars("a/b"), "a_b");
}

// A file that does not exist reads as empty text, so this can be polled before the file has been
// created.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The day is an argument of the log calls, so midnight is tested by passing the next date, without
// touching the clock.
const Date kDay{year(2026), month(3), day(5)};
const Date kNext{year(2026), month(3), day(6)};

TEST(SessionLogs, FlushSizeBannersAndSharedFiles) {
  hal::testing::TempDir dir;
  const fs::path folder = dir.path() / "new" / "logs";
  SessionLogs logs;
  auto path = logs.start("k1", "web", folder, kDay, "2026-03-05 10:00:00");
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, folder / "web-2026-03-05.log");
  const std::string banner = "--- Halcyra: web, 2026-03-05 10:00:00 ---\n";
  EXPECT_EQ(read(*path), banner);
  // Both levels that `start` had to create are open to the owner alone, not just the last one, and
  // the log file can be read and written only by the owner.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Text waits in memory until 32768 bytes are pending: 32767 leave the file at its banner, and
  // the one byte after them sends everything to disk.
  ASSERT_TRUE(logs.append("k1", std::string(32767, 'a'), kDay));
  EXPECT_EQ(read(*path).size(), banner.size());
  ASSERT_TRUE(logs.append("k1", "b", kDay));
  EXPECT_EQ(read(*path).size(), banner.size() + 32768);

  // Two keys, one file; one key started again: a second banner.
  ASSERT_TRUE(logs.start("k2", "web", folder, kDay, "2026-03-05 10:01:00"));
  ASSERT_TRUE(logs.append("k2", "from two\n", kDay));
  // Starting a key that is already running first writes out its pending text, so `from two` stands
  // before the second banner and is not lost.
  ASSERT_TRUE(logs.start("k2", "web", folder, kDay, "2026-03-05 10:02:00"));
  const std::string text = read(*path);
  EXPECT_NE(text.find("from two\n--- Halcyra: web, 2026-03-05 10:02:00 ---\n"), std::string::npos);
  // Keys without a log count as success, both for stopping and for appending.
  EXPECT_TRUE(logs.stop("unknown"));
  EXPECT_TRUE(logs.append("unknown", "x", kDay));
}

TEST(SessionLogs, MidnightMovesToTheNextFileWithoutBanner) {
  hal::testing::TempDir dir;
  SessionLogs logs;
  ASSERT_TRUE(logs.start("k", "db", dir.path(), kDay, "t"));
  ASSERT_TRUE(logs.append("k", "late\n", kDay));
  // The change of date first writes what is pending to the old day's file, so `late` stays with
  // its day although it was far too short to be written by size.
  ASSERT_TRUE(logs.append("k", "early\n", kNext));
  ASSERT_TRUE(logs.stop("k"));
  EXPECT_EQ(read(dir.path() / "db-2026-03-05.log"), "--- Halcyra: db, t ---\nlate\n");
  EXPECT_EQ(read(dir.path() / "db-2026-03-06.log"), "early\n");
}

TEST(SessionLogs, UnwritableFolderKeepsTheNewestTextUntilWritable) {
  hal::testing::TempDir dir;
  const fs::path blocker = dir.path() / "blocker";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next step.
  std::ofstream(blocker) << "a file where a folder must be";
  SessionLogs logs;
  // A folder whose parent is a regular file.
  auto failed = logs.start("k", "x", blocker / "logs", kDay, "t");
  ASSERT_FALSE(failed.has_value());
  auto parts = error_parts(failed.error());
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(std::get<Part::Coded>(parts[0].value).code, "file.write");
  // The error names the folder that could not be made, not the log file inside it.
  EXPECT_EQ(std::get<Part::Coded>(parts[0].value).params.at("path"), (blocker / "logs").string());
  // A failed start leaves no entry behind, so no text gathers for a log that never opened.
  EXPECT_EQ(logs.find("k"), nullptr);

  // A log whose folder becomes unwritable: the newest 4 MiB stay, cut at a character boundary; the midnight
  // change fails but keeps its text; all of it reaches disk once the folder is back.
  const fs::path folder = dir.path() / "logs";
  ASSERT_TRUE(logs.start("k", "x", folder, kDay, "t"));
  fs::remove_all(folder);
  // A regular file in the folder's place makes each write fail, even for root, whom permission
  // bits would not stop.
  std::ofstream(folder) << "now a file";
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += "\xc3\xa9";  // 2000 bytes
  // 2200 chunks of 2000 bytes make 4,400,000 bytes, more than the 4,194,304 that are kept, so the
  // oldest text has to go. The results are ignored because these appends are expected to fail once
  // enough is pending.
  for (int i = 0; i < 2200; ++i) (void)logs.append("k", chunk, kDay);
  ASSERT_NE(logs.find("k"), nullptr);
  EXPECT_LE(logs.find("k")->pending().size(), kKeepAfterFailure);
  // What is left may fall short of the limit by one chunk at most, so a failure does not throw
  // away more than it must.
  EXPECT_GE(logs.find("k")->pending().size(), kKeepAfterFailure - 2000);
  EXPECT_TRUE(text::is_valid_utf8(logs.find("k")->pending()));
  EXPECT_FALSE(logs.append("k", "after midnight\n", kNext).has_value());
  // A copy, taken before the next append succeeds and empties the pending text.
  const std::string kept = logs.find("k")->pending();
  fs::remove(folder);
  // Only the blocking file was removed; the log makes its folder again by itself. The kept text
  // then goes to the old day's file, including the line that came with the new date while the
  // change was failing, and the new day's file starts with this line.
  ASSERT_TRUE(logs.append("k", "next day\n", kNext));
  ASSERT_TRUE(logs.stop("k"));
  // The file holds the kept text and nothing else: the banner went away with the old folder and is
  // not written again.
  EXPECT_EQ(read(folder / "x-2026-03-05.log"), kept);
  EXPECT_EQ(read(folder / "x-2026-03-06.log"), "next day\n");
  EXPECT_TRUE(kept.ends_with("after midnight\n"));
}

// The flush thread adds lines through `keep_line` while the test searches them, so both sides take
// this lock.
std::mutex lines_mu;
std::vector<std::string> lines;
void keep_line(std::string_view line) {
  std::lock_guard lock(lines_mu);
  lines.emplace_back(line);
}

TEST(SessionLogs, TheFlushThreadWritesAndWarns) {
  hal::testing::TempDir dir;
  ASSERT_TRUE(log::install_subscriber("warn", false, keep_line));
  auto shared = std::make_shared<SharedLogs>();
  ASSERT_TRUE(start_flush_thread(shared, std::chrono::milliseconds(50)));
  const fs::path folder = dir.path() / "logs";
  {
    // The flush thread shares these logs, so each use holds the lock. It is released before the
    // polling below, or the thread could never get in to write.
    std::lock_guard lock(shared->mu);
    ASSERT_TRUE(shared->logs.start("key-1", "n", folder, kDay, "t"));
    ASSERT_TRUE(shared->logs.append("key-1", "small\n", kDay));
  }
  // Six bytes are far below the size that triggers a write, so only the thread can have put them
  // on disk.
  EXPECT_TRUE(eventually([&] { return read(folder / "n-2026-03-05.log").ends_with("small\n"); }));
  {
    std::lock_guard lock(shared->mu);
    // The folder is swapped for a file under the same lock as the append, so the thread cannot
    // write in between. The append itself succeeds because it only adds to the pending text.
    fs::remove_all(folder);
    std::ofstream(folder) << "x";
    ASSERT_TRUE(shared->logs.append("key-1", "lost?\n", kDay));
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(lines_mu);
    for (const auto& l : lines) {
      if (l.find("WARN halcyra::session_log: log da sessão key-1: ") != std::string::npos) return true;
    }
    return false;
  }));
  {
    std::lock_guard lock(shared->mu);
    (void)shared->logs.stop("key-1");
  }
  log::uninstall_subscriber();
  // The thread's name, cut to what Linux keeps.
  bool named = false;
  // Each entry here is a thread of this process. Linux keeps 15 characters of a thread's name, and
  // `comm` ends with a line feed.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    named = named || read(task.path() / "comm") == "session-log-flu\n";
  }
  EXPECT_TRUE(named);
}

class LogCommandsTest : public CommandsFixture {};

TEST_F(LogCommandsTest, FolderStartAppendStop) {
  const std::string def = (dir_.path() / "logs").string();
  std::string quoted;
  json::write_string(quoted, def);
  // A null, missing or blank folder means the default one, `logs` in the fixture's directory.
  for (const std::string args : {R"({"dir":null})", "{}", R"({"dir":""})", R"({"dir":"   "})"}) {
    EXPECT_EQ(ok("log_folder", args), quoted) << args;
  }
  EXPECT_EQ(ok("log_folder", R"({"dir":"  /tmp/x  "})"), "\"/tmp/x\"");

  auto reply = ok("log_start", R"({"key":"a","name":"web/1","dir":" "})");
  // Takes the quotes off the JSON string. This is enough as long as the path holds no character
  // that JSON escapes.
  const fs::path path = reply.substr(1, reply.size() - 2);
  EXPECT_EQ(path.parent_path(), def);
  EXPECT_EQ(path.filename().string(), "web_1-" + format_date(local_date(std::time(nullptr))) + ".log");
  EXPECT_EQ(fs::status(def).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ok("log_append", R"({"key":"a","text":"\u001b[31mred\u001b[0m\r\n"})"), "null");
  EXPECT_EQ(ok("log_stop", R"({"key":"a"})"), "null");
  // The end of the banner is part of the comparison, so the cleaned line must follow it directly,
  // without colour codes or carriage return.
  EXPECT_TRUE(read(path).ends_with(" ---\nred\n"));
  // A late append after the stop is answered like any other but must not reach the file, which is
  // read again below.
  EXPECT_EQ(ok("log_append", R"({"key":"a","text":"late"})"), "null");
  EXPECT_EQ(ok("log_stop", R"({"key":"never"})"), "null");
  EXPECT_TRUE(read(path).ends_with(" ---\nred\n"));

  // A folder under a regular file.
  std::ofstream(dir_.path() / "plain") << "x";
  auto [good, failed] = call("log_start",
                             R"({"key":"b","name":"n","dir":")" + (dir_.path() / "plain" / "sub").string() + "\"}");
  EXPECT_FALSE(good);
  // Only the start is compared, since the text after it is the system's own wording.
  EXPECT_THAT(failed, ::testing::StartsWith(R"({"parts":[{"code":"file.write","params":{"path":")" +
                                            (dir_.path() / "plain" / "sub").string() + "\"}},{\"text\":"));
}

TEST_F(LogCommandsTest, OpenFolderReachesTheDesktopHandler) {
  // A handler of folders of our own, which records its argument.
  const fs::path data = dir_.path() / "xdg-data", config = dir_.path() / "xdg-config";
  const hal::testing::FolderHandler handler(dir_.path(), data, config);
  // The variables must be set before GIO first looks for handlers in this process, because it
  // keeps what it finds.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", data.c_str(), 1);

  const fs::path target = dir_.path() / "fresh" / "logs";
  EXPECT_EQ(ok("log_open_folder", R"({"dir":")" + target.string() + "\"}"), "null");
  // The command creates the missing folder before handing it to the desktop.
  EXPECT_TRUE(fs::is_directory(target));
  // The handler's record may appear only after the command has answered, so it is polled.
  EXPECT_TRUE(eventually([&] { return handler.opened() == target.string(); }));

  // A regular file opens nothing.
  handler.forget();
  std::ofstream(dir_.path() / "file") << "x";
  auto [good, reply] = call("log_open_folder", R"({"dir":")" + (dir_.path() / "file").string() + "\"}");
  EXPECT_FALSE(good);
  EXPECT_EQ(reply, R"({"parts":[{"code":"log.openFolder","params":{}},{"text":"not a folder"}]})");
  // Gives a handler that was started by mistake the time to record its argument; checked at once,
  // the empty record would prove nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler.opened(), "");
}

// GIO reads the desktop's handlers once per process and keeps them: this case runs again in a fresh process of
// its own whose XDG folders are empty (the variable kNoHandlerChild marks that process).
constexpr const char* kNoHandlerChild = "HALCYRA_TEST_NO_FOLDER_HANDLER";

TEST_F(LogCommandsTest, OpenFolderWithoutAHandlerGivesGiosText) {
  // Without the variable this is the parent, which starts the same program again with only this
  // case and judges its exit status. With it, the code after the block runs the real check.
  if (std::getenv(kNoHandlerChild) == nullptr) {
    const fs::path empty = dir_.path() / "empty-xdg";
    fs::create_directories(empty);
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "." +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      // Not the desktop's folders, and not a report file the parent's run writes.
      if (!entry.starts_with("XDG_") && !entry.starts_with("GTEST_OUTPUT=")) env.emplace_back(entry);
    }
    // The variables point to an empty folder instead of just being left out, because an unset one
    // falls back to the system's default folders, where handlers may be installed.
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      env.push_back(std::string(name) + "=" + empty.string());
    }
    env.push_back(std::string(kNoHandlerChild) + "=1");
    std::vector<char*> envp;
    // Pointers are taken only once `env` is complete: adding an entry could move the strings and
    // leave earlier pointers dangling. The null pointer at the end marks where the list stops.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Requires a normal exit with status 0, so a child killed by a signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed in its own process (above)";
    return;
  }
  const fs::path target = dir_.path() / "logs";
  auto [good, reply] = call("log_open_folder", R"({"dir":")" + target.string() + "\"}");
  EXPECT_FALSE(good);
  const std::string head = R"({"parts":[{"code":"log.openFolder","params":{}},{"text":")";
  EXPECT_THAT(reply, ::testing::StartsWith(head));
  // The reply closes with four characters, a quote, a brace, a bracket and a brace, so anything
  // longer means that the text is not empty.
  EXPECT_GT(reply.size(), head.size() + 4) << reply;  // GIO's own words
  // The folder is created even though nothing could open it.
  EXPECT_TRUE(fs::is_directory(target));
}

}  // namespace
