/*
 * Reads a configuration file in three stages: bounded reading of the bytes, decoding to UTF-8, and
 * a line parser that fills a preview. The parser gathers the folder and the session lines of one
 * section, and hands them over when the next header or the end of the text is reached. Each
 * session line then becomes either an item or a skipped entry with a reason. Separators are split
 * before escapes are undone, so that an escaped separator stays part of its field.
 */
#include "core/import/mobaxterm.hpp"

#include "core/model/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace hal::import {
namespace {

Error wrap(Failure failure, ErrorCode code, const std::filesystem::path& path, bool with_path) {
  return with_path ? io_error_with_path(std::move(failure), code, path)
                   : user_error_from_cause(std::move(failure), code);
}

// Decodes the bytes with the ICU converter of that name; every malformed unit (an unpaired surrogate) becomes
// U+FFFD.
std::string decode_with(const char* converter, std::string_view bytes) {
  // ICU calls return at once when the status passed in already holds a failure, so the status is
  // reset before each new step.
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(converter, &status);
  if (U_FAILURE(status)) internal_fault("ICU has no converter for the import's encodings");
  // U+FFFD is the substitute; for a code page it is written as the Unicode substitute, not a byte.
  const UChar sub[] = {0xFFFD};
  status = U_ZERO_ERROR;
  ucnv_setSubstString(cnv, sub, 1, &status);
  // A UTF-16 code unit takes two bytes; a code page byte gives one unit.
  const bool utf16 = std::string_view(converter).starts_with("UTF-16");
  // The extra unit leaves room for the terminating NUL that ICU writes; `n` does not count it, and
  // the resize below cuts it off.
  std::u16string units((utf16 ? bytes.size() / 2 : bytes.size()) + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(cnv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                  bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(cnv);
  if (U_FAILURE(status)) internal_fault("ICU cannot decode the import's text");
  units.resize(static_cast<std::size_t>(n));
  // The exact UTF-8 length first, so that a large file is not given three bytes per unit.
  int32_t length = 0;
  int32_t subs = 0;
  status = U_ZERO_ERROR;
  const auto* source = reinterpret_cast<const UChar*>(units.data());
  // With no room to write, ICU still reports the needed length and sets the overflow status, which
  // is therefore the expected outcome here.
  u_strToUTF8WithSub(nullptr, 0, &length, source, n, 0xFFFD, &subs, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) internal_fault("ICU cannot measure the import's text");
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  // The buffer is exactly full, so no NUL is added; ICU reports that as a warning, which U_FAILURE
  // does not count.
  u_strToUTF8WithSub(out.data(), length, &length, source, n, 0xFFFD, &subs, &status);
  if (U_FAILURE(status)) internal_fault("ICU cannot write the import's text as UTF-8");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "Bookmarks" or "Bookmarks_" and one or more ASCII digits.
bool is_bookmark_section(std::string_view name) {
  if (name == "Bookmarks") return true;
  constexpr std::string_view prefix = "Bookmarks_";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The line without U+FEFF and U+0000 at either end, then without white space at its end.
std::string_view clean_line(std::string_view line) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  // Marks and NULs can alternate, so passes repeat until one removes nothing. A NUL, a mark and
  // another NUL before the text take two passes.
  for (bool changed = true; changed;) {
    changed = false;
    if (line.starts_with(bom)) line.remove_prefix(bom.size()), changed = true;
    if (line.ends_with(bom)) line.remove_suffix(bom.size()), changed = true;
    if (!line.empty() && line.front() == '\0') line.remove_prefix(1), changed = true;
    if (!line.empty() && line.back() == '\0') line.remove_suffix(1), changed = true;
  }
  return text::trim_end(line);
}

// Goes from left to right and does not search the inserted text again. `from` must not be empty,
// or the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0;;) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, at - pos)).append(to);
    pos = at + from.size();
  }
}

// Gives one piece more than there are separators, empty pieces included, so the result has at
// least one element even for an empty text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const std::size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + 1;
  }
}

std::vector<std::string> folder_of(std::string_view value) {
  std::vector<std::string> folder;
  for (std::string_view piece : split(value, '\\')) {
    std::string name(text::trim(mobaxterm_unescape(piece)));
    if (!name.empty()) folder.push_back(std::move(name));
  }
  return folder;
}

bool ends_with_ppk(std::string_view path) { return text::to_lower(text::trim(path)).ends_with(".ppk"); }

}  // namespace

std::expected<std::string, Error> read_import_file(const std::filesystem::path& path, ErrorCode code, bool with_path) {
  // Non-blocking, so that a FIFO or a device at the path cannot hold the caller; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(wrap(errno_code(errno), code, path, with_path));
  // The argument is built from errno before this body runs, so the close cannot change the
  // reported cause.
  auto fail = [&](Failure failure) {
    ::close(fd);
    return std::unexpected(wrap(std::move(failure), code, path, with_path));
  };
  struct stat st {};
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read below.
  if (::fstat(fd, &st) != 0) return fail(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::message("not a regular file"));
  const auto too_large = [] { return Error::message("larger than 64 MiB"); };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxImportFileBytes) return fail(too_large());
  // One byte more than the limit shows a file that grew after the fstat.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // The buffer must have room before each read, because a read of zero bytes returns 0 and would
    // pass for the end of the file. A file of 10 bytes gets a buffer of 11: one read fills 10, the
    // next returns 0. If it has grown, the buffer goes to 22 and doubles on, capped at one byte
    // over the limit; filling that last byte is the failure.
    if (got == bytes.size()) {
      if (got > kMaxImportFileBytes) return fail(too_large());
      bytes.resize(std::min(bytes.size() * 2, kMaxImportFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(errno_code(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

std::string decode_import_text(std::string_view bytes) {
  auto starts = [&](std::string_view mark) { return bytes.starts_with(mark); };
  // The UTF-16 marks are tested first, as their bytes are not valid UTF-8 and such a file would
  // otherwise end up as Windows-1252. The mark is cut off and picks the byte order of the
  // converter.
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    const bool little = bytes[0] == '\xFF';
    std::string_view units = bytes.substr(2);
    // An odd last byte is half a code unit and is dropped.
    if (units.size() % 2 != 0) units.remove_suffix(1);
    return decode_with(little ? "UTF-16LE" : "UTF-16BE", units);
  }
  if (starts("\xEF\xBB\xBF")) return text::repair_utf8(bytes.substr(3));
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return decode_with("windows-1252", bytes);
}

std::string mobaxterm_unescape(std::string_view text) {
  // The order shows where names share underscores: "__PIPE__PERCENT__" becomes "|PERCENT__", in
  // which the second name is no longer found.
  return replace_all(replace_all(replace_all(text, "__PIPE__", "|"), "__PERCENT__", "%"), "__DIEZE__", "#");
}

std::string mobaxterm_type_name(std::string_view code) {
  static constexpr std::string_view names[] = {"SSH",     "Telnet", "Rsh",    "XDMCP", "RDP",   "VNC",
                                               "FTP",     "SFTP",   "Serial", "File",  "Shell", "Browser",
                                               "Cygterm", "Aws S3", "WSL",    "WSL"};
  // The index in the table is the code, compared as text: "4" is "RDP", but "04" gives "#04" and
  // an empty code gives "#".
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (code == std::to_string(i)) return std::string(names[i]);
  }
  return "#" + std::string(code);
}

std::uint16_t parse_port_or_default(std::string_view text, Protocol protocol) {
  const std::uint16_t fallback = protocol == Protocol::Rdp ? 3389 : 22;
  std::string_view digits = text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return fallback;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value small enough never to overflow, however long the
    // text. "70000" passes 7000, then exceeds 65535 and gives the default, while "0022" gives 22.
    if (value > 65535) return fallback;
  }
  return value == 0 ? fallback : static_cast<std::uint16_t>(value);
}

std::string mobaxterm_field(std::span<const std::string_view> fields, std::size_t n) {
  if (fields.size() <= n) return {};
  return std::string(text::trim(mobaxterm_unescape(fields[n])));
}

// Turns each line into exactly one item or skipped entry, in the order of the lines. The folder is
// copied into each of them, since all lines of the section share it.
void parse_mobaxterm_section(std::vector<std::string>& folder, std::vector<std::pair<std::string, std::string>>& lines,
                             ImportPreview& preview) {
  for (const auto& [key, value] : lines) {
    std::string name(text::trim(mobaxterm_unescape(key)));
    // The value must start with '#', which parse_mobaxterm_ini ensures; the search from 1 finds
    // the '#' that closes the icon number. "#109#0%web01%2222%bob" leaves the fields "0", "web01",
    // "2222" and "bob": type, host, port and user.
    const std::size_t second = value.find('#', 1);
    if (second == std::string::npos) {
      // No end to the icon number: the session's fields cannot be told, but it is listed, not lost.
      preview.skipped.push_back({folder, std::move(name), mobaxterm_type_name(""), model::SkipReason::UnsupportedType});
      continue;
    }
    // Splitting comes before unescaping, so "__PERCENT__" inside a field does not shift the fields
    // after it.
    const std::vector<std::string_view> fields = split(std::string_view(value).substr(second + 1), '%');
    const std::string_view code = text::trim(fields[0]);
    Protocol protocol = Protocol::Ssh;
    if (code == "0") {
      protocol = Protocol::Ssh;
    } else if (code == "4") {
      protocol = Protocol::Rdp;
    } else {
      preview.skipped.push_back(
          {folder, std::move(name), mobaxterm_type_name(code), model::SkipReason::UnsupportedType});
      continue;
    }
    std::string host = mobaxterm_field(fields, 1);
    if (host.empty()) {
      preview.skipped.push_back(
          {folder, std::move(name), protocol == Protocol::Ssh ? "SSH" : "RDP", model::SkipReason::NoHost});
      continue;
    }
    std::string username = mobaxterm_field(fields, 3);
    // These two words stand for no user name; they are matched exactly, case included.
    if (username == "<none>" || username == "<default>") username.clear();
    std::optional<std::string> key_path;
    if (protocol == Protocol::Ssh) {
      std::string path = mobaxterm_field(fields, 14);
      if (!path.empty() && path != "<none>") key_path = std::move(path);
    }
    std::vector<model::Note> notes{model::Note::PasswordNotImported};
    if (key_path && ends_with_ppk(*key_path)) notes.push_back(model::Note::PpkKey);
    // The host is still needed here and is moved away below, so this has to come first.
    if (name.empty()) name = host;
    const std::uint16_t port = parse_port_or_default(mobaxterm_field(fields, 2), protocol);
    preview.items.push_back({folder, std::move(name), protocol, std::move(host), port, std::move(username),
                             std::move(key_path), std::move(notes), false});
  }
  // Both are emptied so that the next section starts without this one's sessions and folder.
  lines.clear();
  folder.clear();
}

std::expected<ImportPreview, Error> parse_mobaxterm_ini(std::string_view text) {
  ImportPreview preview;
  bool in_bookmarks = false;
  bool seen_bookmarks = false;
  std::vector<std::string> folder;
  std::vector<std::pair<std::string, std::string>> lines;
  const bool final_feed = text.ends_with('\n');
  // Without this cut the final line feed would add an empty line after the last one.
  if (final_feed) text.remove_suffix(1);
  // An empty text holds one empty line, which is ignored like any line outside a section.
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t feed = text.find('\n', pos);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return right before a line feed belongs to the line end; the feed cut off above counts.
    if ((feed != std::string_view::npos || final_feed) && line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    line = clean_line(line);
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      // The header closes the section before it. Sections other than bookmarks gather nothing, so
      // for them the call has no effect.
      parse_mobaxterm_section(folder, lines, preview);
      in_bookmarks = is_bookmark_section(line.substr(1, line.size() - 2));
      seen_bookmarks = seen_bookmarks || in_bookmarks;
      continue;
    }
    if (!in_bookmarks) continue;
    // Only the first '=' separates, so the value may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "SubRep") {
      // The folder applies to the whole section, even to sessions listed above this line, because
      // they are processed only at its end. If the key is repeated, the last one counts.
      folder = folder_of(value);
    } else if (key == "ImgNum") {
      continue;
    } else if (const auto from = value.find_first_not_of(" \t"); from != std::string_view::npos && value[from] == '#') {
      // Exports write a blank after "=" too.
      lines.emplace_back(key, value.substr(from));
    }
  }
  // No header follows the last section, so it is closed here.
  parse_mobaxterm_section(folder, lines, preview);
  // A bookmark section without sessions is enough for success and gives an empty preview.
  if (!seen_bookmarks) return std::unexpected(Error(UserError("import.mobaxterm.invalid")));
  return preview;
}

std::expected<ImportPreview, Error> preview_mobaxterm_file(const std::filesystem::path& path) {
  auto bytes = read_import_file(path, "file.read", true);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_mobaxterm_ini(decode_import_text(*bytes));
}

}  // namespace hal::import
