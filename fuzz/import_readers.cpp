// Fuzzes the two import readers. The first byte chooses the reader: even, the MobaXterm path (decoding, then
// parsing the text); odd, the PuTTY path (the rest as one session file's bytes, its first line also as a raw
// session name). Any input gives a preview or "import.mobaxterm.invalid": no crash, no sanitizer report. Every
// item is one that the import can create, every text is valid UTF-8, and the preview's JSON reads back and is
// written again as the same text.
#include "core/import/mobaxterm.hpp"
#include "core/import/putty.hpp"
#include "core/model/mapping.hpp"
#include "core/model/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_texts(const std::vector<std::string>& folder, const std::string& name) {
  check(hal::text::is_valid_utf8(name));
  for (const auto& f : folder) check(hal::text::is_valid_utf8(f));
}

void check_preview(const hal::model::ImportPreview& preview) {
  using hal::model::Protocol;
  for (const auto& item : preview.items) {
    check_texts(item.folder, item.name);
    check(!item.host.empty() && hal::text::is_valid_utf8(item.host) && hal::text::is_valid_utf8(item.username));
    check(item.port >= 1);
    check(item.protocol == Protocol::Ssh || item.protocol == Protocol::Rdp);
    check(!item.keyPath || (item.protocol == Protocol::Ssh && hal::text::is_valid_utf8(*item.keyPath)));
    check(!item.notes.empty() && item.notes.front() == hal::model::Note::PasswordNotImported);
    check(!item.duplicate);
  }
  for (const auto& skipped : preview.skipped) {
    check_texts(skipped.folder, skipped.name);
    check(hal::text::is_valid_utf8(skipped.kind));
  }
  const std::string written = hal::json::serialize(preview);
  auto again = hal::json::from_slice<hal::model::ImportPreview>(written);
  check(again.has_value());
  check(hal::json::serialize(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string text = hal::import::decode_import_text(bytes);
    check(hal::text::is_valid_utf8(text));
    auto preview = hal::import::parse_mobaxterm_ini(text);
    if (!preview) {
      const auto* user = preview.error().as_user();
      check(user != nullptr && user->code() == "import.mobaxterm.invalid");
      return 0;
    }
    check_preview(*preview);
  } else {
    const std::string_view raw_name = bytes.substr(0, bytes.find('\n'));
    check(hal::text::is_valid_utf8(hal::import::session_name_decode(raw_name)));
    auto session = hal::import::parse_putty_session(std::string(raw_name), bytes);
    check_preview(hal::import::putty_sessions_to_preview({session}));
  }
  return 0;
}
