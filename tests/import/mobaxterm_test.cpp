// The MobaXterm reader over hand-written files in the format MobaXterm writes: decoding, sections, session lines,
// fields, ports and escapes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/import/mobaxterm.hpp"
#include "core/model/text.hpp"
#include "tests/import/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace hal;
using namespace hal::import;
using hal::testing::json_of;
using hal::testing::parts_of;
using hal::testing::TempDir;
using hal::testing::write_bytes;

// Encodes UTF-8 text as UTF-16 code units in the chosen byte order. It adds no byte order mark, so
// callers prepend FF FE or FE FF themselves, or leave it out to test unmarked input.
std::string utf16(std::string_view utf8, bool little) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto step = text::decode_utf8(utf8, i);
    i += step.length;
    // Splits one 16-bit unit into its two bytes. U+20AC becomes AC 20 in little-endian order and
    // 20 AC in big-endian order.
    auto unit = [&](char16_t u) {
      char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    };
    // Scalars from U+10000 up do not fit one unit and become a surrogate pair. For U+1F600 the
    // offset is 0xF600: its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (step.scalar >= 0x10000) {
      unit(static_cast<char16_t>(0xD800 + ((step.scalar - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((step.scalar - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(step.scalar));
    }
  }
  return out;
}

// A sessions export as MobaXterm writes it: a root section, a folder section, Windows line ends.
constexpr std::string_view kExport =
    "[Bookmarks]\r\n"
    "SubRep=\r\n"
    "ImgNum=42\r\n"
    "web=#109#0%web.example.org%22%deploy%%-1%-1%%%%%0%0%0%%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236%30,30,30%180,180,192%0%-1%0%%xterm%-1%0%_Std_Colors_0_%80%24%0%1%-1%<none>%%0%0%-1#0# #-1\r\n"
    "\r\n"
    "[Bookmarks_1]\r\n"
    "SubRep=Servers\\Linux\r\n"
    "ImgNum=41\r\n"
    "db€ one=#109#0%db1.example.org%2222%<default>%%-1%-1%%%%%0%0%0%C:\\Keys\\db.PPK%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15%236,236,236#0# #-1\r\n"
    "desk=#91#4%10.0.0.5%3389%administrator%0%0%-1%0%0%0%%C:\\not\\a\\key.ppk%%0#MobaFont%10#0# #-1\r\n";

// Checks the decoder alone first, then decoder and parser together. A decoding that shifted a
// separator or lost a name would show in the second half as a different preview.
TEST(MobaxtermDecode, EncodingsGiveTheSameText) {
  const std::string sample = "[Bookmarks]\nnamé €=#109#0%h%22%u\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // Literals are split after some hex escapes because an escape takes every hex digit that
  // follows: "\xBFa" would be read as one escape. The strings with NUL bytes carry an explicit
  // length (8 and 4), since they would otherwise end at the first NUL. Expected rules: an odd last
  // byte is dropped, an unpaired surrogate becomes U+FFFD, and the byte 81 becomes U+0081.
  const std::vector<Case> cases{
      {"UTF-8", sample, sample},
      {"UTF-8 with BOM and a bad byte",
       "\xEF\xBB\xBF"
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"UTF-16LE", "\xFF\xFE" + utf16(sample, true), sample},
      {"UTF-16BE", "\xFE\xFF" + utf16(sample, false), sample},
      {"UTF-16LE odd last byte", "\xFF\xFE" + utf16("ab", true) + "c", "ab"},
      {"UTF-16LE astral", "\xFF\xFE" + utf16("\xF0\x9F\x98\x80", true), "\xF0\x9F\x98\x80"},
      {"UTF-16LE unpaired surrogates",
       std::string("\xFF\xFE"
                   "\x00\xD8"
                   "a\x00"
                   "\x00\xDC",
                   8),
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {"Windows-1252", "caf\xE9 \x80 \x92 \x85 \x81", "café € ’ … \xC2\x81"},
      {"BOM only", "\xFF\xFE", ""},
      {"empty", "", ""},
      {"UTF-16 without BOM stays bytes", std::string("[\0B\0", 4), std::string("[\0B\0", 4)},
  };
  for (const auto& c : cases) {
    // The result has to be valid UTF-8 for each input, broken ones included, as the parser and the
    // JSON form work on it afterwards.
    const std::string got = decode_import_text(c.bytes);
    EXPECT_EQ(got, c.text) << c.what;
    EXPECT_TRUE(text::is_valid_utf8(got)) << c.what;
  }
  // The encodings of one export parse alike.
  const auto utf8 = parse_mobaxterm_ini(std::string(kExport));
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(utf8->items.size(), 3u);
  // Both byte orders go through the whole path. Comparing the JSON covers folders, keys, notes and
  // skipped entries at once, not just the number of items.
  for (bool little : {true, false}) {
    const std::string bytes = std::string(little ? "\xFF\xFE" : "\xFE\xFF") + utf16(kExport, little);
    const auto other = parse_mobaxterm_ini(decode_import_text(bytes));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(json_of(*other), json_of(*utf8));
  }
  // Windows-1252 with é, €, ’ and an undefined byte in names.
  const auto cp1252 = parse_mobaxterm_ini(
      decode_import_text("[Bookmarks]\r\ncaf\xE9=#1#0%a%22%%\r\n\x80 \x92=#1#0%b%22%%\r\nx\x81=#1#0%c%22%%\r\n"));
  ASSERT_TRUE(cp1252.has_value());
  // Stops the test here if a line was lost, since the checks below index the items directly.
  ASSERT_EQ(cp1252->items.size(), 3u);
  EXPECT_EQ(cp1252->items[0].name, "café");
  EXPECT_EQ(cp1252->items[1].name, "€ ’");
  EXPECT_EQ(cp1252->items[2].name, "x\xC2\x81");
  // UTF-16 without its mark hides the headers.
  EXPECT_EQ(parts_of(parse_mobaxterm_ini(decode_import_text(utf16("[Bookmarks]\n", true)))),
            R"([{"code":"import.mobaxterm.invalid","params":{}}])");
}

// Failures to read carry two parts: a code with the path, then the cause as plain text. A file
// that reads well but holds no bookmarks section gives the parser's error instead, without a path.
TEST(MobaxtermFile, ReadFailuresNameThePath) {
  TempDir dir;
  const auto file = dir.path() / "sessions.mxtsessions";
  write_bytes(file, "\xFF\xFE" + utf16(kExport, true));
  auto preview = preview_mobaxterm_file(file);
  ASSERT_TRUE(preview.has_value()) << preview.error().display();
  EXPECT_EQ(preview->items.size(), 3u);

  // An empty file is read without error, so the complaint comes from the parser: there is no
  // header in it.
  write_bytes(dir.path() / "empty.ini", "");
  EXPECT_EQ(parts_of(preview_mobaxterm_file(dir.path() / "empty.ini")),
            R"([{"code":"import.mobaxterm.invalid","params":{}}])");

  // A sparse file one byte over the limit is refused before anything is read.
  const auto big = dir.path() / "big.mxtsessions";
  write_bytes(big, "");
  // Growing the empty file with truncate sets its size without writing the data, so the test needs
  // neither the disk space nor the time for a file over 64 MiB.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxImportFileBytes + 1)), 0);
  // The path is pasted into the expected JSON unescaped, which works as long as the temporary
  // folder's name has no quote, backslash or control character.
  EXPECT_EQ(parts_of(preview_mobaxterm_file(big)),
            R"([{"code":"file.read","params":{"path":")" + big.string() + R"("}},{"text":"larger than 64 MiB"}])");

  const std::string missing = (dir.path() / "missing.ini").string();
  EXPECT_EQ(parts_of(preview_mobaxterm_file(missing)),
            R"([{"code":"file.read","params":{"path":")" + missing + R"("}},{"text":"No such file or directory"}])");
  EXPECT_EQ(parts_of(preview_mobaxterm_file(dir.path())),
            R"([{"code":"file.read","params":{"path":")" + dir.path().string() + R"("}},{"text":"Is a directory"}])");
  EXPECT_EQ(parts_of(preview_mobaxterm_file("")),
            R"([{"code":"file.read","params":{"path":""}},{"text":"No such file or directory"}])");
  // A FIFO is refused without waiting for a writer.
  const auto fifo = dir.path() / "fifo";
  // Only the owner may use the FIFO. Nothing ever writes to it, so a plain blocking open for
  // reading would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(parts_of(preview_mobaxterm_file(fifo)),
            R"([{"code":"file.read","params":{"path":")" + fifo.string() + R"("}},{"text":"not a regular file"}])");
}

TEST(MobaxtermParse, ARealLookingExport) {
  const auto preview = parse_mobaxterm_ini(std::string(kExport));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(json_of(*preview),
            R"({"items":[)"
            R"({"folder":[],"name":"web","protocol":"ssh","host":"web.example.org","port":22,"username":"deploy",)"
            R"("keyPath":null,"notes":["passwordNotImported"],"duplicate":false},)"
            R"({"folder":["Servers","Linux"],"name":"db€ one","protocol":"ssh","host":"db1.example.org","port":2222,)"
            R"("username":"","keyPath":"C:\\Keys\\db.PPK","notes":["passwordNotImported","ppkKey"],"duplicate":false},)"
            R"({"folder":["Servers","Linux"],"name":"desk","protocol":"rdp","host":"10.0.0.5","port":3389,)"
            R"("username":"administrator","keyPath":null,"notes":["passwordNotImported"],"duplicate":false}],)"
            R"("skipped":[]})");
}

// Export shapes seen in the wild, one hand-written file each: a blank after "=", WSL and S3 sessions, and a
// bookmark cut short.
TEST(MobaxtermFile, ExportShapesFromTheWild) {
  // The two strings are joined by the compiler, so HALCYRA_TEST_DATA has to be defined as a string
  // literal.
  const std::filesystem::path dir = HALCYRA_TEST_DATA "/import";
  // Lists items first and skipped entries after them, whatever their order in the file. Each entry
  // ends in a blank, which is why the expected strings do too.
  auto brief = [](const ImportPreview& p) {
    std::string out;
    for (const auto& i : p.items) out += i.name + "=" + i.host + ":" + std::to_string(i.port) + " ";
    for (const auto& s : p.skipped) out += "-" + s.name + ":" + s.kind + " ";
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> cases{
      {"blank-after-equals.mxtsessions", "backup=backup.example.net:22 mail=mail.example.net:2222 "},
      {"wsl-and-s3.mxtsessions", "jump=jump.example.net:22 -Ubuntu on WSL:WSL -logs bucket:Aws S3 "},
      {"unreadable-bookmark.mxtsessions", "lab=lab.example.net:22 -half written:# "},
  };
  for (const auto& [file, expected] : cases) {
    const auto preview = preview_mobaxterm_file(dir / file);
    // Streams the file name on failure, as the loop gives no other hint which fixture broke.
    ASSERT_TRUE(preview.has_value()) << file;
    EXPECT_EQ(brief(*preview), expected) << file;
  }
}

// Covers which headers open a bookmarks section, which lines in it count as sessions, and whether
// a line becomes an item, becomes a skipped entry or disappears. The text "invalid" as a result
// stands for a failed parse.
TEST(MobaxtermParse, SectionsAndLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string result;  // the preview's JSON in short form: name@folder/... per item, then skipped
  };
  // The trailing slash after each folder makes a missing level visible: "a@F/G/ " is two levels
  // deep, "a@ " lies at the root.
  auto brief = [](const ImportPreview& p) {
    std::string out;
    for (const auto& i : p.items) {
      out += i.name + "@";
      for (const auto& f : i.folder) out += f + "/";
      out += " ";
    }
    for (const auto& s : p.skipped) {
      out += "-" + s.name + "@";
      for (const auto& f : s.folder) out += f + "/";
      out += ":" + s.kind + ":" + (s.reason == model::SkipReason::NoHost ? "noHost" : "type") + " ";
    }
    return out;
  };
  // Some rules behind the table: a section's folder applies to sessions listed before its SubRep
  // line, and does not carry over to the next section. Types are compared as text after trimming,
  // so " 4 " is RDP but "04" is unknown. An unsupported type is reported as such even when the
  // host is missing too. "SubRep =" with a blank is not the SubRep key and yields a session. The
  // length 26 keeps the NUL inside the header case.
  const std::vector<Case> cases{
      {"only a header", "[Bookmarks]", ""},
      {"lower-case header", "[bookmarks]\na=#1#0%h", "invalid"},
      {"Bookmarks_ alone", "[Bookmarks_]\na=#1#0%h", "invalid"},
      {"Bookmarks_ digit and letter", "[Bookmarks_1a]\na=#1#0%h", "invalid"},
      {"no header", "a=#1#0%h\n", "invalid"},
      {"header with blanks before", " [Bookmarks]\na=#1#0%h", "invalid"},
      {"header with blanks after, BOM and NUL", std::string("\xEF\xBB\xBF[Bookmarks]  \0\na=#1#0%h", 26), "a@ "},
      {"SubRep after the sessions", "[Bookmarks_2]\na=#1#0%h\nSubRep=F\\G\n", "a@F/G/ "},
      {"section without SubRep after one with", "[Bookmarks]\nSubRep=F\na=#1#0%h\n[Bookmarks_10]\nb=#1#0%h\n",
       "a@F/ b@ "},
      {"SubRep with stray backslashes and escapes", "[Bookmarks]\nSubRep=\\A__PIPE__\\\\ B \\\na=#1#0%h", "a@A|/B/ "},
      {"lines before the first header and in other sections",
       "a=#1#0%h\n[Misc]\nb=#1#0%h\n[Bookmarks]\nc=#1#0%h\n[Bookmarks Extra]\nd=#1#0%h\n", "c@ "},
      {"lines without = and values without #", "[Bookmarks]\njunk\ne=0%h\nf=\ng=#1#0%h\n", "g@ "},
      {"a value with a single # is listed, not lost", "[Bookmarks]\na=#109\nb=#\n", "-a@:#:type -b@:#:type "},
      {"blanks between = and #", "[Bookmarks]\na= #109#0%h\nb=\t #1#0%h\nc= x#1#0%h\n", "a@ b@ "},
      {"a value of two # alone", "[Bookmarks]\na=##\n", "-a@:#:type "},
      {"other types", "[Bookmarks]\nt=#1#1%h%23\nn=#1#16%h\nz=#1#04%h\ne=#1#%h\nv=#1# 5 %h\n",
       "-t@:Telnet:type -n@:#16:type -z@:#04:type -e@:#:type -v@:VNC:type "},
      {"type with blanks is RDP", "[Bookmarks]\nr=#1# 4 %h\n", "r@ "},
      {"no host", "[Bookmarks]\ns=#1#0%  %22\nr=#1#4%\nt=#1#1%\n", "-s@:SSH:noHost -r@:RDP:noHost -t@:Telnet:type "},
      {"escapes in names and hosts", "[Bookmarks]\na__PIPE__b__DIEZE__=#1#0%h__PERCENT__x\n", "a|b#@ "},
      {"empty name takes the host", "[Bookmarks]\n  =#1#0% h1 \n", "h1@ "},
      {"key kept as it stands", "[Bookmarks]\nSubRep =#1#0%h\nImgNum=#1#0%h\n", "SubRep@ "},
  };
  for (const auto& c : cases) {
    const auto got = parse_mobaxterm_ini(c.text);
    // A failed parse is compared with the word "invalid" and has no preview to read, hence the
    // continue. A parse that succeeds against expectation fails below, where its short form is
    // compared with "invalid".
    if (!got) {
      EXPECT_EQ(c.result, "invalid") << c.what;
      EXPECT_EQ(parts_of(got), R"([{"code":"import.mobaxterm.invalid","params":{}}])");
      continue;
    }
    EXPECT_EQ(brief(*got), c.result) << c.what;
  }
  // The host keeps an escaped percent sign; the key path names of a jump host or other settings are not read.
  const auto fields = parse_mobaxterm_ini(
      "[Bookmarks]\n"
      "a=#1#0%h__PERCENT__x%22%root%%-1%-1%jump.example.org%22%jumper%0%0%0%%C:\\k.ppk\n"
      "b=#1#0%target%22%<none>%%-1%-1%jump.example.org%2222%jumper%0%0%0%0%<none>%%\n"
      "c=#1#4%desk%3390%<default>%%%%%%%%%%%C:\\k.ppk\n");
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->items.size(), 3u);
  // The line is split at percent signs before the escapes are undone; the other way round,
  // "h__PERCENT__x" would break into two fields and the host would be just "h".
  EXPECT_EQ(fields->items[0].host, "h%x");
  EXPECT_EQ(fields->items[0].keyPath, std::optional<std::string>("C:\\k.ppk"));
  // One search catches both the jump host's name and its user "jumper", wherever in the preview
  // they might turn up.
  EXPECT_EQ(json_of(*fields).find("jump"), std::string::npos);
  EXPECT_EQ(fields->items[1].username, "");
  EXPECT_EQ(fields->items[1].keyPath, std::nullopt);
  // Without a key path there is no ppkKey note either, only the one about the password.
  EXPECT_EQ(fields->items[1].notes, std::vector<model::Note>{model::Note::PasswordNotImported});
  EXPECT_EQ(fields->items[2].protocol, Protocol::Rdp);
  EXPECT_EQ(fields->items[2].port, 3390);
  // A key path in an RDP line is ignored, and its note with it.
  EXPECT_EQ(fields->items[2].keyPath, std::nullopt);
  EXPECT_EQ(fields->items[2].notes, std::vector<model::Note>{model::Note::PasswordNotImported});
}

TEST(MobaxtermParse, Ports) {
  // Each pair holds the expected port for SSH, then for RDP. Where both are equal the text was
  // accepted; 22 and 3389 mean it was refused and the protocol's default used. Blanks, a plus sign
  // and leading zeros are accepted, while zero, values over 65535, a minus sign and trailing
  // letters are not.
  const std::vector<std::pair<std::string, std::pair<int, int>>> cases{
      {"+22", {22, 22}},
      {"0022", {22, 22}},
      {" 2222 ", {2222, 2222}},
      {"0", {22, 3389}},
      {"65536", {22, 3389}},
      {"-1", {22, 3389}},
      {"22a", {22, 3389}},
      {"", {22, 3389}},
      {"+", {22, 3389}},
      {"65535", {65535, 65535}},
      {"99999999999999999999", {22, 3389}},
  };
  for (const auto& [text, ports] : cases) {
    EXPECT_EQ(parse_port_or_default(text, Protocol::Ssh), ports.first) << text;
    EXPECT_EQ(parse_port_or_default(text, Protocol::Rdp), ports.second) << text;
  }
  // An absent port field.
  const auto absent = parse_mobaxterm_ini("[Bookmarks]\ns=#1#0%h\nr=#1#4%h\n");
  // The session lines here end after the host, so the port field does not exist at all, unlike the
  // empty text in the table above.
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->items[0].port, 22);
  EXPECT_EQ(absent->items[1].port, 3389);
}

TEST(MobaxtermText, HelpersAndLineEnds) {
  // Three escapes in a row share no underscores, so the order of the passes does not matter here;
  // the next cases overlap and do depend on it.
  EXPECT_EQ(mobaxterm_unescape("__PIPE____PERCENT____DIEZE__"), "|%#");
  // Each pass works on the result of the one before it.
  EXPECT_EQ(mobaxterm_unescape("__PERCENT__PIPE__"), "__PERCENT|");
  // Shows that percent signs are replaced before "#": the two escapes share the middle
  // underscores, and the first pass uses them up. In the other order the result would be
  // "__PERCENT#".
  EXPECT_EQ(mobaxterm_unescape("__PERCENT__DIEZE__"), "%DIEZE__");
  // The text is scanned once per escape. The pieces left around the replaced "__PIPE__" are not
  // joined up and tried again.
  EXPECT_EQ(mobaxterm_unescape("__PI__PIPE__PE__"), "__PI|PE__");
  EXPECT_EQ(mobaxterm_type_name("15"), "WSL");
  EXPECT_EQ(mobaxterm_type_name("14"), "WSL");
  EXPECT_EQ(mobaxterm_type_name("13"), "Aws S3");
  EXPECT_EQ(mobaxterm_type_name("12"), "Cygterm");
  // A code without a known name is shown as "#" and the code itself, which keeps the skipped entry
  // identifiable.
  EXPECT_EQ(mobaxterm_type_name("16"), "#16");
  const std::vector<std::string_view> fields{"0", " a__PIPE__ ", "x"};
  // A field is trimmed and unescaped on access. An index past the end gives an empty string, so
  // short lines need no length check by the caller.
  EXPECT_EQ(mobaxterm_field(fields, 1), "a|");
  EXPECT_EQ(mobaxterm_field(fields, 3), "");
  // Only a line feed without a carriage return before it gains one. Lone carriage returns stay,
  // and so does "\r\r\n", so converting a text twice changes nothing more.
  EXPECT_EQ(text::to_crlf("a\nb\r\nc\rd\r\r\ne"), "a\r\nb\r\nc\rd\r\r\ne");
  EXPECT_EQ(text::to_crlf(""), "");
  EXPECT_EQ(text::to_crlf("\n\n"), "\r\n\r\n");
}

}  // namespace
