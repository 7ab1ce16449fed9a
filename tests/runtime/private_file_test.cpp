#include "core/runtime/private_file.hpp"
#include "tests/keys/key_fixtures.hpp"
#include "tests/support/failing_writes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace hal {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateFile, IsWrittenForItsOwnerOnly) {
  keys::testing::ToolFolder dir;
  const std::string fresh = dir.path("fresh");
  ASSERT_TRUE(write_private_file(fresh, "key text\n").has_value());
  EXPECT_EQ(dir.read("fresh"), "key text\n");
  EXPECT_EQ(mode_of(fresh), 0600u);

  // An existing readable file is truncated, rewritten and closed to others.
  dir.write("old", "a much longer earlier content\n");
  ASSERT_EQ(::chmod(dir.path("old").c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(dir.path("old"), "new").has_value());
  EXPECT_EQ(dir.read("old"), "new");
  EXPECT_EQ(mode_of(dir.path("old")), 0600u);
}

TEST(PrivateFile, FailureIsFileWriteWithThePath) {
  keys::testing::ToolFolder dir;
  const std::string missing_folder = dir.path("no/such/folder/key");
  auto written = write_private_file(missing_folder, "x");
  ASSERT_FALSE(written.has_value());
  const UserError* user = written.error().as_user();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->code(), "file.write");
  EXPECT_EQ(user->params().at("path"), missing_folder);
  EXPECT_NE(user->source(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path("no")));
}

// A file-size limit makes the write fail after the temporary file was created: an earlier file
// keeps its content, a new one is not made, and no temporary file is left.
TEST(PrivateFile, AFailedWriteKeepsTheEarlierFileAndLeavesNothingElse) {
  keys::testing::ToolFolder dir;
  dir.write("earlier", "the earlier backup\n");
  std::expected<void, Error> over_earlier;
  std::expected<void, Error> fresh;
  {
    const hal::testing::FailingWrites failing;
    over_earlier = write_private_file(dir.path("earlier"), std::string(100000, 'k'));
    fresh = write_private_file(dir.path("big"), std::string(100000, 'k'));
  }
  for (const auto* written : {&over_earlier, &fresh}) {
    ASSERT_FALSE(written->has_value());
    EXPECT_EQ(written->error().as_user()->code(), "file.write");
  }
  EXPECT_EQ(over_earlier.error().as_user()->params().at("path"), dir.path("earlier"));
  EXPECT_EQ(dir.read("earlier"), "the earlier backup\n");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("")))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"earlier", "home"}));
}

// A link is followed (the file it names is replaced, the link stays); a device is written in place, never
// replaced; a folder is refused.
TEST(PrivateFile, LinksDevicesAndFolders) {
  keys::testing::ToolFolder dir;
  dir.write("real", "old");
  std::filesystem::create_symlink(dir.path("real"), dir.path("link"));
  ASSERT_TRUE(write_private_file(dir.path("link"), "through the link").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link")));
  EXPECT_EQ(dir.read("real"), "through the link");
  EXPECT_EQ(mode_of(dir.path("real")), 0600u);

  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  ASSERT_TRUE(write_private_file("/dev/null", "nothing").has_value());
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);

  std::filesystem::create_directory(dir.path("folder"));
  auto written = write_private_file(dir.path("folder"), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().as_user()->params().at("path"), dir.path("folder"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("folder")));
}

}  // namespace
}  // namespace hal
