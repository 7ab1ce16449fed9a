/*
 * Finds PuTTY's session folder, reads each regular file in it as one session, and turns the
 * sessions into an import preview. Reading keeps the raw file name and the raw field texts; names
 * are decoded and protocols, hosts and ports judged only when the preview is built. A missing
 * folder means no sessions, while other failures to list or read stop the whole import. The file
 * reading and the port rule are those of the MobaXterm reader.
 */
#include "core/import/putty.hpp"

#include "core/import/mobaxterm.hpp"
#include "core/model/text.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

namespace hal::import {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// HOME wins if it is set and not empty, then the user database is asked; if neither answers, the
// path is empty.
std::filesystem::path home_folder() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    // `pw_dir` points into the buffer, and the returned path copies it before the buffer is
    // destroyed.
    return found->pw_dir;
  }
  return {};
}

Error registry_error(Failure failure) { return user_error_from_cause(std::move(failure), "import.putty.registry"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts any 32-bit number, so a result is not yet a valid port; putty_sessions_to_preview
// applies the range. The 64-bit sum cannot overflow, as it is checked after each digit.
std::optional<std::uint32_t> port_number(std::string_view value) {
  const std::string_view digits = text::trim(value);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The kind of a session of another protocol, by its trimmed, lower-cased protocol text.
std::string kind_of(const std::string& protocol) {
  static const std::map<std::string, std::string, std::less<>> kinds{{"raw", "Raw"},       {"telnet", "Telnet"},
                                                                     {"rlogin", "Rlogin"}, {"serial", "Serial"},
                                                                     {"supdup", "SUPDUP"}, {"adb", "ADB"}};
  const auto it = kinds.find(protocol);
  return it == kinds.end() ? protocol : it->second;
}

}  // namespace

std::filesystem::path putty_sessions_folder() {
  // PUTTYDIR counts as soon as it is set, even if empty, whereas an empty XDG_CONFIG_HOME is
  // treated as unset.
  if (const char* dir = std::getenv("PUTTYDIR")) return std::filesystem::path(dir) / "sessions";
  std::string config = env_or_empty("XDG_CONFIG_HOME");
  const std::filesystem::path xdg = (config.empty() ? home_folder() / ".config" : std::filesystem::path(config)) /
                                    "putty";
  struct stat st {};
  // The configuration folder is used only if it exists as a directory; otherwise the older place
  // in the home folder is returned, whether it exists or not.
  if (::stat(xdg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return xdg / "sessions";
  return home_folder() / ".putty" / "sessions";
}

PuttySession parse_putty_session(std::string raw_name, std::string_view bytes) {
  PuttySession session;
  session.name = std::move(raw_name);
  // Separate flags are needed because an empty value counts too: after "HostName=" a later
  // "HostName=web01" is ignored.
  bool host = false, port = false, user = false, protocol = false, key = false;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t end = bytes.find('\n', pos);
    const bool fed = end != std::string_view::npos;
    if (!fed) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    if (fed && line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    // The first line of a key counts.
    auto take = [&](bool& seen, std::string& into) {
      if (seen) return;
      seen = true;
      into = text::repair_utf8(value);
    };
    if (name == "HostName") {
      take(host, session.host);
    } else if (name == "UserName") {
      take(user, session.user);
    } else if (name == "Protocol") {
      take(protocol, session.protocol);
    } else if (name == "PublicKeyFile") {
      take(key, session.keyFile);
    } else if (name == "PortNumber" && !port) {
      // Set before the number is parsed, so an unreadable first port is not replaced by a later
      // line.
      port = true;
      session.port = port_number(value);
    }
  }
  return session;
}

std::expected<std::vector<PuttySession>, Error> read_putty_sessions(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    // An absent folder is the normal state where PuTTY has saved nothing, so it is no error.
    if (errno == ENOENT) return std::vector<PuttySession>{};
    return std::unexpected(registry_error(errno_code(errno)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(registry_error(errno_code(errno)));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  dir.reset();
  // Directory order is arbitrary; sorting by bytes gives the preview a stable order.
  std::sort(names.begin(), names.end());
  std::vector<PuttySession> sessions;
  for (auto& name : names) {
    const std::filesystem::path path = folder / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A link that leads nowhere, or an entry removed since the listing, is no session.
      if (errno == ENOENT) continue;
      return std::unexpected(registry_error(errno_code(errno)));
    }
    // stat follows links, so a link to a regular file is read as a session, while subfolders are
    // passed over.
    if (!S_ISREG(st.st_mode)) continue;
    auto bytes = read_import_file(path, "import.putty.registry", false);
    // One unreadable session fails the whole list, so the preview is never silently incomplete.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    sessions.push_back(parse_putty_session(std::move(name), *bytes));
  }
  return sessions;
}

std::string session_name_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is. "My%20Box" gives 2 * 16 + 0 = 32, a
    // space, so "My Box"; "100%" stays unchanged.
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(raw[i]);
    }
  }
  if (text::is_valid_utf8(bytes)) return bytes;
  std::string latin1;
  // Bytes that are not UTF-8 are taken as Latin-1, where each byte is its own code point: "caf%E9"
  // gives "café". The cast keeps bytes above 127 from turning negative.
  for (char c : bytes) text::append_utf8(latin1, static_cast<unsigned char>(c));
  return latin1;
}

model::ImportPreview putty_sessions_to_preview(const std::vector<PuttySession>& sessions) {
  using model::Note;
  using model::SkipReason;
  model::ImportPreview preview;
  for (const auto& session : sessions) {
    std::string name = session_name_decode(session.name);
    // The template entry is recognised by its decoded name, as its file name may hold the blank as
    // "%20".
    if (name == "Default Settings") continue;
    const std::string protocol = text::to_lower(text::trim(session.protocol));
    // A session without a protocol is treated as SSH.
    if (!protocol.empty() && protocol != "ssh") {
      preview.skipped.push_back({{}, std::move(name), kind_of(protocol), SkipReason::UnsupportedType});
      continue;
    }
    const std::string_view host_text = text::trim(session.host);
    std::string_view user_part;
    std::string_view host = host_text;
    // The last '@' separates, so "a@b@web01" gives the user "a@b" and the host "web01", and "bob@"
    // ends up without a host.
    if (const std::size_t at = host_text.rfind('@'); at != std::string_view::npos) {
      user_part = host_text.substr(0, at);
      host = host_text.substr(at + 1);
    }
    if (host.empty()) {
      preview.skipped.push_back({{}, std::move(name), "SSH", SkipReason::NoHost});
      continue;
    }
    // A user written in the host field wins over the UserName line; "@web01" has an empty one and
    // falls back to that line.
    std::string username(user_part.empty() ? text::trim(session.user) : user_part);
    std::optional<std::string> key_path;
    if (const std::string_view key = text::trim(session.keyFile); !key.empty()) key_path = std::string(key);
    std::vector<Note> notes{Note::PasswordNotImported};
    if (key_path && text::to_lower(*key_path).ends_with(".ppk")) notes.push_back(Note::PpkKey);
    // Going through text reuses the shared range check: a stored 0 or 70000 becomes 22, and 2222
    // stays.
    const std::uint16_t port = session.port ? parse_port_or_default(std::to_string(*session.port), model::Protocol::Ssh)
                                            : std::uint16_t{22};
    // The folder path is empty, so build_import_tree puts the connection directly under the root
    // folder.
    preview.items.push_back({{},
                             std::move(name),
                             model::Protocol::Ssh,
                             std::string(host),
                             port,
                             std::move(username),
                             std::move(key_path),
                             std::move(notes),
                             false});
  }
  return preview;
}

}  // namespace hal::import
