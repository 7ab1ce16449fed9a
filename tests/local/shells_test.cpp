// The listing of local shells from SHELL and a shells file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/local/shells.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hal::local::list_local_shells;
namespace fs = std::filesystem;

// Reduces a listing to its ids, so one vector comparison checks content, order and duplicates
// together.
std::vector<std::string> ids(const std::vector<hal::model::LocalShell>& shells) {
  std::vector<std::string> out;
  for (const auto& s : shells) out.push_back(s.id);
  return out;
}

TEST(LocalShells, ListingTable) {
  hal::testing::TempDir dir;
  const fs::path d = dir.path();
  const std::string a = (d / "ash").string(), b = (d / "bsh").string(), link = (d / "link-to-ash").string();
  const std::string plain = (d / "plain").string();
  // Both scripts get the execute bit and can be listed; plain below is only readable, and its case
  // expects it to be left out.
  for (const auto& p : {a, b}) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::ofstream(plain) << "not executable\n";
  fs::permissions(plain, fs::perms::owner_read);
  fs::create_symlink(a, link);
  // Where /bin/sh is a link, this is a different path to the same file; the last case lists it and
  // expects no extra /bin/sh entry.
  const std::string sh_real = fs::canonical("/bin/sh").string();

  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> shell;
    std::vector<std::string> want;
  };
  // The expected order is a usable SHELL, then the file's own order, then /bin/sh unless that real
  // file is already listed. With SHELL set to b and a file holding a then b, the result is b, a,
  // /bin/sh. Of two paths to one file the first stays, so link gives way to a.
  const std::vector<Case> cases = {
      {"comments, blanks, relative and missing lines",
       "# shells\n\n  \nbin/sh\n" + (d / "missing").string() + "\n" + a + "\n" + plain + "\n",
       std::nullopt,
       {"unix:" + a, "unix:/bin/sh"}},
      {"two paths of one real file",
       a + "\n" + link + "\n" + b + "\n",
       std::nullopt,
       {"unix:" + a, "unix:" + b, "unix:/bin/sh"}},
      {"SHELL first, not repeated", a + "\n" + b + "\n", b, {"unix:" + b, "unix:" + a, "unix:/bin/sh"}},
      {"SHELL relative", a + "\n", std::string("bsh"), {"unix:" + a, "unix:/bin/sh"}},
      {"SHELL missing", a + "\n", (d / "nope").string(), {"unix:" + a, "unix:/bin/sh"}},
      {"SHELL not in the file", "", b, {"unix:" + b, "unix:/bin/sh"}},
      {"a listed sh is not added again", "/bin/sh\n" + a + "\n", std::nullopt, {"unix:/bin/sh", "unix:" + a}},
      {"an entry with sh's real path", sh_real + "\n", std::nullopt, {"unix:" + sh_real}},
  };
  for (const auto& c : cases) {
    const fs::path file = d / "shells";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // listing reads it.
    std::ofstream(file, std::ios::trunc) << c.file;
    EXPECT_EQ(ids(list_local_shells(c.shell, file)), c.want) << c.what;
  }
  // A missing shells file still gives /bin/sh.
  auto only = list_local_shells(std::nullopt, d / "no-such-file");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].id, "unix:/bin/sh");
  EXPECT_EQ(only[0].name, "sh");
  EXPECT_EQ(only[0].program, "/bin/sh");
  EXPECT_TRUE(only[0].args.empty());
  EXPECT_EQ(only[0].kind, hal::model::ShellKind::Unix);
}

}  // namespace
