/*
 * Tests JSON reading, whole-file reading, atomic writing and the removal of stale temporary files
 * against a real file system. Most tests get an empty folder from the fixture, lay out files,
 * folders or links in it, call the hal functions, and then compare content, permission bits and
 * the error split into its parts. Listing the folder after a write is how they see that no
 * temporary file stayed behind. The last tests run writers at the same time, in threads and in two
 * processes, and check the result only after they have ended.
 */
#include "core/runtime/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/error_code.hpp"
#include "tests/support/failing_writes.hpp"
#include "tests/support/small_tmpfs.hpp"

namespace {
using hal::testing::os_message;

namespace fs = std::filesystem;
using hal::Error;
using hal::Part;
using Trust = std::map<std::string, std::string>;
using Params = std::map<std::string, std::string>;

// A test reader built on nlohmann::json: one JSON object of texts, only white space after it, no
// byte-order mark. (The record reader's own messages are tested with the mapping layer.)
hal::json::ReadResult<Trust> parse_trust(std::string_view bytes) {
  // nlohmann's parser skips a UTF-8 byte-order mark by itself, so the mark has to be refused
  // before it. Without this line the bytes EF BB BF followed by {} would read as an empty object.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(hal::json::ReadError{"expected value", 1, 1});
  try {
    // Two kinds of failure leave here as exceptions: parse throws on bad syntax or on anything but
    // white space after the value, and get throws when the value is not an object of texts, as
    // with [1,2] or {"a":1}. Both derive from the one type caught below.
    return nlohmann::json::parse(bytes).get<Trust>();
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(hal::json::ReadError{failure.what()});
  }
}

// Only for bytes that parse_trust refuses: error() on a result that holds a value is undefined.
// Taking the expected text from the same parser keeps the library's wording out of the tests.
std::string parse_message(std::string_view bytes) { return parse_trust(bytes).error().text(); }

// Each test works in a folder of its own, deleted afterwards with all it holds, so a listing shows
// just what the test and the code under test left there.
class FileIo : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place with a unique ending, so it needs a writable string
    // that ends in them; dir_ takes the name only after the call succeeded.
    std::string pattern = (fs::temp_directory_path() / "halcyra-file-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so it is flushed and closed when the statement ends, before the
  // code under test opens the file. An existing file is cut to nothing first.
  static void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static unsigned mode_of(const fs::path& path) {
    // lstat describes a link itself and not what it points to. The mask drops the file type bits:
    // a regular file with st_mode 0100600 gives 0600.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777u;
  }
  // The error's parts, for comparing the whole reply.
  static std::vector<Part> parts(const Error& error) { return hal::error_parts(error); }
  // Tests compare whole lists of parts, so the code, its single "path" parameter and the order of
  // the parts all have to match.
  static Part coded(std::string code, const fs::path& path) {
    return Part::Coded{std::move(code), {{"path", path.string()}}};
  }
  static Part text(std::string value) { return Part::Text{std::move(value)}; }
  // The names in the test's folder.
  [[nodiscard]] std::set<std::string> entries() const {
    // The set makes the comparison independent of the order in which the system lists the names.
    // Only the top level is listed, and a link counts under its own name.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  // A temporary file's name of the target named `stem`: the stem, a dot, six characters, ".tmp".
  static bool is_temporary_name(const std::string& name, const std::string& stem) {
    // The 11 is one dot, six characters and the four of ".tmp": the stem "rdp_trust" has 9, so a
    // name such as "rdp_trust.Ab3dE9.tmp" must have 20. What the six characters are is not
    // checked.
    return name.size() == stem.size() + 11 && name.starts_with(stem + ".") && name.ends_with(".tmp");
  }

  fs::path dir_;
};

// ---- read_json_file_with ----------------------------------------------------------------------

TEST_F(FileIo, AMissingFileOrFolderReadsAsTheEmptyValue) {
  put(dir_ / "plain.txt", "x");
  // The second path lacks both of its folders. The third goes through a regular file, which the
  // system reports as ENOTDIR and not as ENOENT; it must read as the empty value too.
  const fs::path paths[] = {dir_ / "connections.json", dir_ / "no-folder" / "deeper" / "known_hosts.json",
                            dir_ / "plain.txt" / "rdp_trust.json"};
  for (const fs::path& path : paths) {
    auto loaded = hal::read_json_file_with(path, parse_trust);
    ASSERT_TRUE(loaded.has_value()) << path << ": " << loaded.error().display();
    EXPECT_EQ(loaded->path, path);
    EXPECT_TRUE(loaded->data.empty());
  }
}

TEST_F(FileIo, ReadsAValueFollowedOnlyByWhiteSpace) {
  const std::string_view texts[] = {R"({"h:22":"SHA256:x"})", "{\"h:22\":\"SHA256:x\"}\n\n",
                                    " {\"h:22\":\"SHA256:x\"} \t\r\n"};
  for (const std::string_view bytes : texts) {
    put(dir_ / "known_hosts.json", bytes);
    auto loaded = hal::read_json_file_with(dir_ / "known_hosts.json", parse_trust);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->data, (Trust{{"h:22", "SHA256:x"}}));
    EXPECT_EQ(loaded->path, dir_ / "known_hosts.json");
  }
}

TEST_F(FileIo, AParseFailureIsFileParseWithThePath) {
  // An existing file with nothing or only white space in it is a parse failure, unlike a missing
  // file. The other texts have a byte-order mark, something after a whole value, or valid JSON of
  // the wrong shape.
  const std::string_view texts[] = {"", "   ", "\n", "\xEF\xBB\xBF{}", "{} x", "{}\n}", "[1,2]", "{\"a\":1}"};
  const fs::path path = dir_ / "connections.json";
  for (const std::string_view bytes : texts) {
    put(path, bytes);
    auto loaded = hal::read_json_file_with(path, parse_trust);
    ASSERT_FALSE(loaded.has_value()) << testing::PrintToString(std::string(bytes));
    EXPECT_EQ(parts(loaded.error()), (std::vector<Part>{coded("file.parse", path), text(parse_message(bytes))}))
        << testing::PrintToString(std::string(bytes));
  }
}

TEST_F(FileIo, AReadFailureIsFileReadWithThePath) {
  fs::create_directory(dir_ / "folder.json");
  // The two links point at each other, so following either never reaches a file and the system
  // gives up with ELOOP.
  fs::create_symlink("loop-b.json", dir_ / "loop-a.json");
  fs::create_symlink("loop-a.json", dir_ / "loop-b.json");
  // Common Linux file systems allow 255 bytes in one name, so 300 gives ENAMETOOLONG. Unlike a
  // missing file, this must come back as an error.
  const fs::path long_name = dir_ / std::string(300, 'n');
  struct Case {
    fs::path path;
    int errnum;
  };
  const Case cases[] = {{dir_ / "folder.json", EISDIR}, {dir_ / "loop-a.json", ELOOP}, {long_name, ENAMETOOLONG}};
  for (const Case& c : cases) {
    auto loaded = hal::read_json_file_with(c.path, parse_trust);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(parts(loaded.error()), (std::vector<Part>{coded("file.read", c.path), text(os_message(c.errnum))}));
  }
}

TEST_F(FileIo, ReadWholeFileKeepsEveryByte) {
  std::string bytes;
  // Since 7 is odd, the low byte runs through all 256 values before it repeats (i = 256 gives
  // 1792, which is 0 again). The content therefore holds NUL, line ends and bytes above 127, which
  // a text-minded read could change or stop at.
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
  put(dir_ / "vault.bin", bytes);
  auto read = hal::read_whole_file(dir_ / "vault.bin");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, bytes);
  put(dir_ / "empty", "");
  read = hal::read_whole_file(dir_ / "empty");
  // The result has two layers, a failure outside and an optional content inside. An empty file
  // must still have a content, the empty string.
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "");
}

// ---- write_file_atomic ------------------------------------------------------------------------

TEST(TempPath, ReplacesTheExtensionOrAppendsOne) {
  struct Case {
    const char* target;
    const char* temp;
  };
  // Only the last extension is replaced. A name whose single dot comes first, such as ".profile",
  // counts as having none, a lone dot at the end is an empty extension, and a dot in a folder's
  // name does not count.
  const Case cases[] = {
      {"connections.json", "connections.tmp"},
      {"vault.bin", "vault.tmp"},
      {"a.b.json", "a.b.tmp"},
      {"README", "README.tmp"},
      {".profile", ".profile.tmp"},
      {".config.json", ".config.tmp"},
      {"a.", "a.tmp"},
      {"/data/app/copilot-chats/0f.json", "/data/app/copilot-chats/0f.tmp"},
      {"dir.d/file", "dir.d/file.tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(hal::temp_path_for(c.target), fs::path(c.temp)) << c.target;
}

TEST_F(FileIo, WritesThroughTheTemporaryFile) {
  const fs::path target = dir_ / "vault.bin";
  // The explicit length 8 (NUL, six letters, FF) keeps the leading NUL; a view made from the bare
  // literal would end there and be empty.
  ASSERT_TRUE(hal::write_file_atomic(target, std::string_view("\0binary\xFF", 8)).has_value());
  EXPECT_EQ(get(target), std::string("\0binary\xFF", 8));
  EXPECT_EQ(entries(), (std::set<std::string>{"vault.bin"}));
  EXPECT_EQ(mode_of(target), 0600u);

  // The new content is shorter than the old, so any rest of the old one would show, and the looser
  // mode 0644 must not carry over to the replaced file.
  put(target, "old content that is longer");
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(hal::write_file_atomic(target, "new").has_value());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(hal::write_file_atomic(target, "").has_value());
  EXPECT_EQ(get(target), "");
  EXPECT_EQ(entries(), (std::set<std::string>{"vault.bin"}));
}

TEST_F(FileIo, CreatesMissingFoldersWithMode0700) {
  // mkdtemp makes the folder with 0700, the same mode expected of new folders. Setting 0755 first
  // is what lets the check below tell a folder left alone from one that was changed.
  fs::permissions(dir_, fs::perms(0755));
  const fs::path target = dir_ / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(hal::write_file_atomic(target, "{}").has_value());
  EXPECT_EQ(get(target), "{}");
  EXPECT_EQ(mode_of(dir_), 0755u);  // an existing folder is left as it is
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "c"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
}

// What lies at the plain temporary path (a stale file of an earlier version, a link planted there) is
// neither written, followed nor removed.
TEST_F(FileIo, NeverTouchesWhatLiesAtTheTemporaryPath) {
  put(dir_ / "connections.tmp", "stale and much longer than the new content");
  fs::permissions(dir_ / "connections.tmp", fs::perms(0666));
  ASSERT_TRUE(hal::write_file_atomic(dir_ / "connections.json", "{}").has_value());
  EXPECT_EQ(get(dir_ / "connections.json"), "{}");
  EXPECT_EQ(mode_of(dir_ / "connections.json"), 0600u);
  EXPECT_EQ(get(dir_ / "connections.tmp"), "stale and much longer than the new content");

  put(dir_ / "victim", "keep me");
  // One link leads to an existing file, which a write through it would overwrite; the other leads
  // to a name that does not exist, which a write through it would create. Both results are checked
  // below.
  fs::create_symlink(dir_ / "victim", dir_ / "snippets.tmp");
  fs::create_symlink(dir_ / "created-through-link", dir_ / "vault.tmp");
  ASSERT_TRUE(hal::write_file_atomic(dir_ / "snippets.json", "[]").has_value());
  ASSERT_TRUE(hal::write_file_atomic(dir_ / "vault.bin", "v").has_value());
  EXPECT_EQ(get(dir_ / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir_ / "snippets.json"));
  EXPECT_EQ(get(dir_ / "snippets.json"), "[]");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "created-through-link")));
  EXPECT_EQ(entries(), (std::set<std::string>{"connections.json", "connections.tmp", "snippets.json", "snippets.tmp",
                                              "vault.bin", "vault.tmp", "victim"}));
}

// A write that fails after its temporary file was made (the file-size limit here) names its temporary file, removes it
// and leaves the target as it was.
TEST_F(FileIo, AFailedTemporaryFileNamesItAndIsRemoved) {
  put(dir_ / "rdp_trust.json", "{}");
  // Declared outside the block so that the result outlives the guard, which ends right after the
  // write and does not affect the checks.
  std::expected<void, Error> written;
  {
    const hal::testing::FailingWrites failing;
    written = hal::write_file_atomic(dir_ / "rdp_trust.json", "{\"a\":\"b\"}");
  }
  ASSERT_FALSE(written.has_value());
  const auto got = parts(written.error());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], text(os_message(EFBIG)));
  const auto* coded_part = got[0].as_coded();
  ASSERT_NE(coded_part, nullptr);
  EXPECT_EQ(coded_part->code, "file.write");
  // The six characters differ from write to write, so the path cannot be compared whole; its
  // folder and the shape of its name are checked instead.
  const fs::path temp = coded_part->params.at("path");
  EXPECT_EQ(temp.parent_path(), dir_);
  EXPECT_TRUE(is_temporary_name(temp.filename().string(), "rdp_trust")) << temp;
  EXPECT_EQ(get(dir_ / "rdp_trust.json"), "{}");
  EXPECT_EQ(entries(), (std::set<std::string>{"rdp_trust.json"}));
}

TEST_F(FileIo, AFailedRenameNamesTheTargetAndRemovesTheTemporaryFile) {
  // A regular file cannot be renamed onto a folder, so the write gets as far as its last step and
  // fails there with EISDIR. The error then names the target, and the finished temporary file has
  // to go.
  fs::create_directories(dir_ / "connections.json" / "inside");
  auto written = hal::write_file_atomic(dir_ / "connections.json", "{\"folders\":[]}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(parts(written.error()),
            (std::vector<Part>{coded("file.write", dir_ / "connections.json"), text(os_message(EISDIR))}));
  EXPECT_TRUE(fs::is_directory(dir_ / "connections.json" / "inside"));
  EXPECT_EQ(entries(), (std::set<std::string>{"connections.json"}));
}

// What an earlier run left when it ended in the middle of a write goes at the next start; nothing else does.
TEST_F(FileIo, StaleTemporaryFilesAreRemoved) {
  for (const char* name : {"connections.json", "connections.Ab3dE9.tmp", "vault.tmp", "snippets.tmp", "notes.tmp",
                           "a.b.Zz0000.tmp", "short.tmp", "connections.Ab3dE.tmp", "x.Ab3-E9.tmp"}) {
    put(dir_ / name, "x");
  }
  fs::create_directory(dir_ / "folder.Ab3dE9.tmp");
  fs::create_symlink(dir_ / "notes.tmp", dir_ / "link.Ab3dE9.tmp");
  // Three files go: connections.Ab3dE9.tmp and a.b.Zz0000.tmp, because six letters or digits stand
  // before ".tmp", whatever the stem, and vault.tmp, the plain temporary name of a listed target.
  // The plain names of unlisted targets stay, as do a middle part of five characters or with a
  // dash, and a folder or link whose name would match.
  hal::remove_stale_temporaries(dir_, {"vault.bin", "connections.json"});
  EXPECT_EQ(entries(),
            (std::set<std::string>{"connections.json", "snippets.tmp", "notes.tmp", "short.tmp",
                                   "connections.Ab3dE.tmp", "x.Ab3-E9.tmp", "folder.Ab3dE9.tmp", "link.Ab3dE9.tmp"}));
  hal::remove_stale_temporaries(dir_ / "missing", {});  // a folder that is not there is nothing to do
}

// On a full file system the write fails with the system's reason, the earlier file stays whole and the
// temporary file is gone, so it holds no space.
TEST(FullFileSystem, AFailedStoreWriteKeepsTheFileAndLeavesNoTemporaryFile) {
  hal::testing::SmallTmpfs full(256);
  if (!full.mounted()) GTEST_SKIP() << full.skip_line();
  const fs::path target = full.path() / "connections.json";
  const std::string before(40000, 'c');
  ASSERT_TRUE(hal::write_file_atomic(target, before).has_value());
  ASSERT_TRUE(full.fill());
  // The earlier file keeps its space until it is replaced, so the new content needs room of its
  // own, and the filler has taken that.
  auto written = hal::write_file_atomic(target, std::string(90000, 'n'));
  ASSERT_FALSE(written.has_value());
  const auto got = hal::error_parts(written.error());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Part(Part::Text{os_message(ENOSPC)}));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(full.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"connections.json", "filler"}));
}

TEST_F(FileIo, AFailedParentFolderIsThePlainFailure) {
  put(dir_ / "plain", "x");
  // The first target's parent is a regular file; the second needs a folder made below one. Both
  // are expected to give the bare system reason, with no "file.write" code and no path.
  const fs::path targets[] = {dir_ / "plain" / "x.json", dir_ / "plain" / "deeper" / "x.json"};
  for (const fs::path& target : targets) {
    auto written = hal::write_file_atomic(target, "{}");
    ASSERT_FALSE(written.has_value()) << target;
    EXPECT_EQ(written.error().as_user(), nullptr);
    EXPECT_EQ(parts(written.error()), (std::vector<Part>{text(os_message(EEXIST))}));
  }
  EXPECT_EQ(get(dir_ / "plain"), "x");
}

// Many writers of one target, under several spellings of its path, with distinct whole contents;
// readers during the storm always find one writer's whole content; the end holds one writer's last one.
TEST_F(FileIo, ConcurrentWritersOfOneTargetNeverMixOrLoseTheFile) {
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_, dir_ / "link");
  const fs::path target = dir_ / "connections.json";
  // All four lead to the same file: directly, through ".", through "sub/..", and through a link to
  // the folder itself.
  const fs::path spellings[] = {target, dir_ / "." / "connections.json", dir_ / "sub" / ".." / "connections.json",
                                dir_ / "link" / "connections.json"};
  constexpr int kWriters = 8;
  constexpr int kWrites = 30;
  const auto content = [](int writer, int write) {
    std::string bytes = "writer " + std::to_string(writer) + " write " + std::to_string(write) + "\n";
    // The length depends on writer and write and the letter on the writer, so a mixed or cut
    // content matches none. Writer 3, write 10 has 20000 + 2991 + 130 = 23121 times 'd' after its
    // first line.
    bytes.append(static_cast<std::size_t>(20000 + 997 * writer + 13 * write), static_cast<char>('a' + writer));
    return bytes;
  };
  const auto whole = [&content](const std::string& bytes) {
    int writer = -1;
    int write = -1;
    // The first line says which content this claims to be; that content is then built again and
    // compared in full. The starting content has write -1 and is refused here, so the readers
    // allow it separately.
    if (std::sscanf(bytes.c_str(), "writer %d write %d\n", &writer, &write) != 2) return false;
    return writer >= 0 && writer < kWriters && write >= 0 && write < kWrites && bytes == content(writer, write);
  };
  // The target exists before any thread starts, so a reader that finds no file counts as a
  // failure.
  ASSERT_TRUE(hal::write_file_atomic(target, "writer 0 write -1\n").has_value());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto read = hal::read_whole_file(target);
        const bool ok = read.has_value() && read->has_value() && (**read == "writer 0 write -1\n" || whole(**read));
        if (!ok) failures.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int write = 0; write < kWrites; ++write) {
        // The spelling moves on with each write, so writers use different ones at the same time:
        // writer 5, write 2 takes 7 % 4 = 3, the path through the link.
        const fs::path& path = spellings[static_cast<std::size_t>(writer + write) % std::size(spellings)];
        if (!hal::write_file_atomic(path, content(writer, write)).has_value()) failures.fetch_add(1);
      }
    });
  }
  // The order matters: readers loop until done is set, so joining them before that would wait
  // forever, and setting it before the writers end would leave the last writes unread.
  for (std::thread& t : writers) t.join();
  done.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  std::set<std::string> last;
  // Each writer's writes follow one another, so whichever write lands last is some writer's number
  // 29.
  for (int writer = 0; writer < kWriters; ++writer) last.insert(content(writer, kWrites - 1));
  EXPECT_TRUE(last.contains(get(target)));
  EXPECT_EQ(entries(), (std::set<std::string>{"connections.json", "link", "sub"}));
}

// Two processes writing one target at once (two windows on one folder did) never take each other's
// temporary file: every write succeeds and the target holds one whole content.
TEST_F(FileIo, WritersInTwoProcessesNeverShareATemporaryFile) {
  const fs::path target = dir_ / "snippets.json";
  const auto content = [](char who, int write) { return std::string(static_cast<std::size_t>(30000 + write), who); };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit: returning would run TearDown and delete the folder the
  // parent still writes to. Its count of failed writes is at most 40, which fits the 8 bits of an
  // exit status.
  if (child == 0) {
    int failed = 0;
    for (int write = 0; write < 40; ++write) failed += hal::write_file_atomic(target, content('b', write)) ? 0 : 1;
    ::_exit(failed);
  }
  int failures = 0;
  for (int write = 0; write < 40; ++write) failures += hal::write_file_atomic(target, content('a', write)) ? 0 : 1;
  int status = 0;
  // Only after the child has ended is the target settled. WIFEXITED is checked before the status
  // is read, because a child ended by a signal has no exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writes that failed in the other process";
  const std::string last = get(target);
  EXPECT_TRUE(last == content('a', 39) || last == content('b', 39)) << last.size();
  EXPECT_EQ(entries(), (std::set<std::string>{"snippets.json"}));
}

TEST_F(FileIo, WritersOfDifferentTargetsRunSideBySide) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int writer = 0; writer < 6; ++writer) {
    writers.emplace_back([&, writer] {
      // Each thread has a target of its own and writes 0 to 19 in order, so every file must end
      // with exactly "19", however the threads interleave.
      const fs::path target = dir_ / ("chat-" + std::to_string(writer) + ".json");
      for (int write = 0; write < 20; ++write) {
        if (!hal::write_file_atomic(target, std::to_string(write)).has_value()) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int writer = 0; writer < 6; ++writer) EXPECT_EQ(get(dir_ / ("chat-" + std::to_string(writer) + ".json")), "19");
}

}  // namespace
