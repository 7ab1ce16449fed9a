#include "core/runtime/private_file.hpp"
#include "tests/keys/key_fixtures.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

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

TEST(PrivateFile, AFailedWriteLeavesNoFileBehind) {
  // A file-size limit makes the write fail part way, after the file was created.
  keys::testing::ToolFolder dir;
  const std::string target = dir.path("big");
  // Writing more than the file-size limit raises SIGXFSZ; ignore it so that write fails with EFBIG.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit limit {
  }, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto written = write_private_file(target, std::string(100000, 'k'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().as_user()->code(), "file.write");
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace hal
