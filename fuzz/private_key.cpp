// Any text as private-key text without a passphrase: decoding fails or succeeds without a fault, and a key
// that decodes is described with a fingerprint of the documented form. No passphrase is given, so no key
// derivation with parameters from the input runs.
#include "core/keys/private_key.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT
  auto parsed = hal::keys::parse_private_key(text, std::nullopt);
  if (parsed.has_value() &&
      (!parsed->meta.fingerprint.starts_with("SHA256:") || parsed->meta.fingerprint.size() != 50)) {
    __builtin_trap();
  }
  return 0;
}
