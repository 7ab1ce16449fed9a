#pragma once
// The PuTTY reader: PuTTY on Linux keeps each saved session as one file of "Key=Value" lines in the
// "sessions" folder of its own folder, the file's name being the session name in PuTTY's escaped form.
// SSH sessions become import items, other sessions skipped entries; nothing is written.

#include "core/model/error.hpp"
#include "core/model/import_records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hal::import {

// One saved session as read: its raw (escaped) name and the five values the import uses.
struct PuttySession {
  std::string name;
  std::string host;
  std::optional<std::uint32_t> port;
  std::string user;
  std::string protocol;
  std::string keyFile;
  friend bool operator==(const PuttySession&, const PuttySession&) = default;
};

// PuTTY's sessions folder by PuTTY's own rule: "$PUTTYDIR/sessions" when PUTTYDIR is set; else
// "$XDG_CONFIG_HOME/putty/sessions" ("~/.config/putty" when the variable is unset or empty) when that putty
// folder exists; else "$HOME/.putty/sessions" (the password database's home folder when HOME is unset or empty).
[[nodiscard]] std::filesystem::path putty_sessions_folder();

// The session held by one file's bytes.
[[nodiscard]] PuttySession parse_putty_session(std::string raw_name, std::string_view bytes);

// Every regular file of the folder (links followed, other entries skipped unopened), in byte order of the
// names. A missing folder gives the empty list; any other failure of the folder or of one file is
// "import.putty.registry" with the system's text (or the size text) as its cause.
[[nodiscard]] std::expected<std::vector<PuttySession>, Error> read_putty_sessions(const std::filesystem::path& folder);

// The sessions as a preview ("Default Settings" dropped, other protocols skipped, SSH sessions as items).
[[nodiscard]] model::ImportPreview putty_sessions_to_preview(const std::vector<PuttySession>& sessions);

// "%" and two hexadecimal digits to the byte they spell; the bytes as UTF-8 when valid, else as Latin-1.
[[nodiscard]] std::string session_name_decode(std::string_view raw);

}  // namespace hal::import
