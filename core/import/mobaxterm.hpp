#pragma once
// The MobaXterm reader: a configuration file or sessions export, decoded to text, whose bookmark sections hold
// the saved sessions. SSH and RDP sessions become import items, other sessions skipped entries; nothing is
// written. Also the import's small text helpers shared with the PuTTY reader.

#include "core/model/error.hpp"
#include "core/model/import_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hal::import {

using model::ImportItem;
using model::ImportPreview;
using model::Protocol;
using model::SkippedItem;

// The largest file either reader takes in (a MobaXterm file of about 200,000 sessions).
inline constexpr std::size_t kMaxImportFileBytes = std::size_t{64} << 20;

// The bytes of a regular file, read with one fstat and a read bounded by kMaxImportFileBytes. On failure the
// wrapped error carries the system's text, or "larger than 64 MiB", as its cause; `code` and the path parameter
// are the caller's (with_path false gives no parameter).
[[nodiscard]] std::expected<std::string, Error> read_import_file(const std::filesystem::path& path, ErrorCode code,
                                                                 bool with_path);

// Bytes to text: UTF-16LE or UTF-16BE after their byte-order mark, UTF-8 after its byte-order mark (invalid
// sequences replaced), UTF-8 as it stands, else Windows-1252. Never fails; the result is valid UTF-8.
[[nodiscard]] std::string decode_import_text(std::string_view bytes);

// The preview of a MobaXterm text, or "import.mobaxterm.invalid" when it has no bookmark section.
[[nodiscard]] std::expected<ImportPreview, Error> parse_mobaxterm_ini(std::string_view text);

// One section's session lines (key, value) turned into items and skipped entries appended to the preview; the
// lines and the folder path are emptied.
void parse_mobaxterm_section(std::vector<std::string>& folder, std::vector<std::pair<std::string, std::string>>& lines,
                             ImportPreview& preview);

// Field n of a session line, unescaped and trimmed; empty when the line has n fields or fewer.
[[nodiscard]] std::string mobaxterm_field(std::span<const std::string_view> fields, std::size_t n);

// "__PIPE__" to "|", then "__PERCENT__" to "%", then "__DIEZE__" to "#".
[[nodiscard]] std::string mobaxterm_unescape(std::string_view text);

// The name of a session type code ("0" is "SSH", "4" is "RDP", ...); an unknown code gives "#" and the code.
[[nodiscard]] std::string mobaxterm_type_name(std::string_view code);

// The port in the trimmed text (an optional "+", then ASCII digits, 1 to 65535), else the protocol's default:
// 22 for SSH, 3389 for RDP.
[[nodiscard]] std::uint16_t parse_port_or_default(std::string_view text, Protocol protocol);

// Reads, decodes and parses the file: "file.read" {path}, "import.mobaxterm.invalid".
[[nodiscard]] std::expected<ImportPreview, Error> preview_mobaxterm_file(const std::filesystem::path& path);

}  // namespace hal::import
