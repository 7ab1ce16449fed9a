// The PuTTY reader over sessions folders made by the test, in the form PuTTY on Linux keeps them: one file of
// "Key=Value" lines per session, the file named by the escaped session name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/import/putty.hpp"
#include "tests/import/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace hal::import;
using hal::testing::json_of;
using hal::testing::parts_of;
using hal::testing::TempDir;
using hal::testing::write_bytes;

// A session file as PuTTY writes it (a few of its many keys).
std::string session_file(std::string_view host, std::string_view protocol, std::string_view port,
                         std::string_view user = "", std::string_view key = "") {
  // An empty protocol or port leaves its line out altogether, while an empty user or key still
  // writes "Key=" with no value. Tests can thus produce both an absent key and an empty one.
  std::string out = "Present=1\nHostName=" + std::string(host) + "\nLogType=0\n";
  if (!protocol.empty()) out += "Protocol=" + std::string(protocol) + "\n";
  if (!port.empty()) out += "PortNumber=" + std::string(port) + "\n";
  out += "UserName=" + std::string(user) + "\nPublicKeyFile=" + std::string(key) + "\nTerminalType=xterm\n";
  return out;
}

TEST(PuttyNames, Decode) {
  // A percent sign without two hex digits after it stays as it is: in "%%41" the first one is kept
  // and "%41" becomes A. The decoded bytes count as UTF-8 if they are valid, as in C3 A9; a lone
  // E9 is not, and still reads as é.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"%41%62", "Ab"},          {"web%20server", "web server"},
      {"caf%E9", "caf\xC3\xA9"}, {"caf%C3%A9", "café"},
      {"ends%4", "ends%4"},      {"ends%", "ends%"},
      {"%zz%4g", "%zz%4g"},      {"%%41", "%A"},
      {"100%25", "100%"},        {"", ""},
  };
  for (const auto& [raw, name] : cases) EXPECT_EQ(session_name_decode(raw), name) << raw;
}

// Runs both stages: reading keeps raw names and out-of-range ports, and the conversion to a
// preview decodes names, applies default ports and sorts out what cannot be imported. The names
// start with a1 to b7 to fix the order that the indexed checks rely on.
TEST(PuttySessions, FolderToPreview) {
  TempDir dir;
  const auto sessions = dir.path() / "sessions";
  std::filesystem::create_directory(sessions);
  auto put = [&](const std::string& name, std::string_view bytes) { write_bytes(sessions / name, bytes); };
  put("Default%20Settings", session_file("", "ssh", "22"));
  // The file name decodes to "a1Ab". Protocol and key suffix are in upper case, and user and key
  // path have blanks around them, to check that neither matters.
  put("a1%41%62", session_file("ab.example.org", "SSH", "2222", " alice ", " C:\\keys\\id.PPK "));
  put("a2-none", session_file("none.example.org", "", ""));
  put("a3-telnet", session_file("", "telnet", "23"));
  put("a4-vnc", session_file("v", "VNC", "5900"));
  // The host is split at its last "@": user "a@b", host "h". That user wins over the UserName
  // line, and port 0 falls back to 22.
  put("a5-twoat", session_file(" a@b@h ", "ssh", "0", "ignored"));
  // Nothing stands before the "@", so the user comes from the UserName line: "bob@h". Port 70000
  // is out of range and becomes 22 in the preview.
  put("a6-leadat", session_file("@h", "ssh", "70000", "bob"));
  // Nothing is left after the "@", so this counts as a session without a host.
  put("a7-trailat", session_file("h@", "ssh", "22"));
  put("a8-nohost", "Protocol=ssh\nPortNumber=22\n");
  put("a9-port", session_file("p", "ssh", "22a", "", ""));
  // Besides the Windows line ends this has a repeated key, where the first value wins, a line
  // without "=", which is passed over, and no protocol, which means SSH.
  put("b1-crlf",
      "HostName=crlf.example.org\r\nHostName=second\r\nno equals sign\r\nUserName=carol\r\nPortNumber= 2200 \r\n");
  put("b2-caf%E9", session_file("h2", "raw", ""));
  put("b3-bad-utf8", session_file("h\xFF", "ssh", "22"));
  std::filesystem::create_directory(sessions / "b4-subfolder");
  // A FIFO among the files: skipped without being opened (opening it would wait for a writer).
  ASSERT_EQ(::mkfifo((sessions / "b5-fifo").c_str(), 0600), 0);
  // A link to a file is read like a file and takes its session name from the link; a link to
  // nothing is left out without failing the read.
  std::filesystem::create_symlink(sessions / "a9-port", sessions / "b6-link");
  std::filesystem::create_symlink(dir.path() / "gone", sessions / "b7-dangling");

  auto read = read_putty_sessions(sessions);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The subfolder, the FIFO and the dangling link are missing from the count. Later checks index
  // into the list, so a wrong size ends the test here.
  ASSERT_EQ(read->size(), 14u);  // 13 files and the link to a file
  EXPECT_EQ((*read)[0].name, "Default%20Settings");
  EXPECT_EQ((*read)[1].port, std::optional<std::uint32_t>(2222));
  EXPECT_EQ((*read)[2].port, std::nullopt);
  // The reader stores the number unchecked against the port range, in a type wider than 16 bits;
  // cut to 16 bits, 70000 would turn into the valid-looking port 4464.
  EXPECT_EQ((*read)[6].port, std::optional<std::uint32_t>(70000));
  EXPECT_EQ((*read)[9].port, std::nullopt);  // "22a"
  const auto& crlf = (*read)[10];
  EXPECT_EQ(crlf.host, "crlf.example.org");
  EXPECT_EQ(crlf.user, "carol");
  EXPECT_EQ(crlf.port, std::optional<std::uint32_t>(2200));

  const auto preview = putty_sessions_to_preview(*read);
  std::string brief;
  for (const auto& i : preview.items) {
    // Two notes mean that the .ppk note was added to the one about the password.
    brief += i.name + "=" + i.username + "@" + i.host + ":" + std::to_string(i.port) +
             (i.keyPath ? " key=" + *i.keyPath : "") + (i.notes.size() == 2 ? " ppk" : "") + "\n";
    EXPECT_TRUE(i.folder.empty());
  }
  for (const auto& s : preview.skipped) {
    brief += "-" + s.name + " " + s.kind + (s.reason == model::SkipReason::NoHost ? " noHost" : " type") + "\n";
  }
  EXPECT_EQ(brief,
            "a1Ab=alice@ab.example.org:2222 key=C:\\keys\\id.PPK ppk\n"
            "a2-none=@none.example.org:22\n"
            "a5-twoat=a@b@h:22\n"
            "a6-leadat=bob@h:22\n"
            "a9-port=@p:22\n"
            "b1-crlf=carol@crlf.example.org:2200\n"
            "b3-bad-utf8=@h\xEF\xBF\xBD:22\n"
            "b6-link=@p:22\n"
            "-a3-telnet Telnet type\n"
            "-a4-vnc vnc type\n"
            "-a7-trailat SSH noHost\n"
            "-a8-nohost SSH noHost\n"
            "-b2-caf\xC3\xA9 Raw type\n");
  // The default settings are neither an item nor a skipped entry, although the reader returned
  // them first.
  EXPECT_EQ(json_of(preview).find("Default"), std::string::npos);
}

TEST(PuttySessions, Failures) {
  TempDir dir;
  // No sessions folder: nothing saved, no failure.
  auto none = read_putty_sessions(dir.path() / "sessions");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A missing parent folder counts the same as a missing sessions folder.
  auto below = read_putty_sessions(dir.path() / "missing" / "sessions");
  ASSERT_TRUE(below.has_value());

  const auto file = dir.path() / "file";
  write_bytes(file, "x");
  EXPECT_EQ(parts_of(read_putty_sessions(file)),
            R"([{"code":"import.putty.registry","params":{}},{"text":"Not a directory"}])");

  const auto sessions = dir.path() / "sessions";
  std::filesystem::create_directory(sessions);
  write_bytes(sessions / "ok", session_file("h", "ssh", "22"));
  write_bytes(sessions / "big", "");
  // One byte over 64 MiB, again as a sparse file. The readable session beside it does not help:
  // one oversized file fails the whole read.
  ASSERT_EQ(::truncate((sessions / "big").c_str(), static_cast<off_t>((std::size_t{64} << 20) + 1)), 0);
  EXPECT_EQ(parts_of(read_putty_sessions(sessions)),
            R"([{"code":"import.putty.registry","params":{}},{"text":"larger than 64 MiB"}])");
}

TEST(PuttySessions, FolderByPuttysRule) {
  TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  };
  // The values are copied into strings because the pointers from getenv may no longer hold once
  // setenv or unsetenv has run.
  std::vector<Env> saved;
  for (const char* name : {"PUTTYDIR", "XDG_CONFIG_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::unsetenv("PUTTYDIR");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // An empty XDG_CONFIG_HOME counts as unset. The folder ~/.config/putty does not exist yet, so
  // the choice falls on ~/.putty.
  EXPECT_EQ(putty_sessions_folder(), home / ".putty" / "sessions");
  std::filesystem::create_directories(home / ".config" / "putty");
  EXPECT_EQ(putty_sessions_folder(), home / ".config" / "putty" / "sessions");
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
  // With XDG_CONFIG_HOME set, ~/.config/putty is no longer considered even though it exists. The
  // xdg folder has no putty folder in it, which leads back to ~/.putty.
  EXPECT_EQ(putty_sessions_folder(), home / ".putty" / "sessions");
  ::setenv("PUTTYDIR", (dir.path() / "own").c_str(), 1);
  // PUTTYDIR comes before the other rules and is used even though its folder does not exist.
  EXPECT_EQ(putty_sessions_folder(), dir.path() / "own" / "sessions");
  // The environment belongs to the whole test process. The checks above use EXPECT, which carries
  // on after a failure, so the restore still runs; an ASSERT would return before it.
  for (const auto& e : saved) {
    if (e.saved) {
      ::setenv(e.name, e.saved->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

}  // namespace
