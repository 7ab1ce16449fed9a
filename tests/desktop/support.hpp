#pragma once
// Helpers shared by the desktop tests.

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace hal::testing {

// The key under which WebDriver answers an element reference.
inline constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// The policy the window is configured with.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost ws://localhost:1420";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Page-side helpers the window tests put before their scripts: `$`, `until` (polls a test every 50 ms and
// throws after `ms`), `type` (sets a field's value and fires its input and change events), the automation
// dialog-answer queue (`answer`, `answered`) and `isOpen` for a dialog element.
inline constexpr std::string_view kPageHelpers = R"JS(
  const $ = (selector) => document.querySelector(selector);
  const until = async (what, test, ms = 15000) => {
    for (let waited = 0; waited < ms; waited += 50) {
      const value = test();
      if (value) return value;
      await sleep(50);
    }
    throw new Error('timed out waiting for ' + what);
  };
  const type = (element, text) => {
    element.focus();
    element.value = text;
    element.dispatchEvent(new Event('input', { bubbles: true }));
    element.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const answer = (kind, value) => ipc.invoke('plugin:automation|answer_dialog', { kind, answer: value });
  const answered = () => ipc.invoke('plugin:automation|answered_dialogs', {});
  const isOpen = (id) => document.getElementById(id).open;
)JS";

// "'sha256-" + Base64(SHA-256(data)) + "'".
inline std::string sha256_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

}  // namespace hal::testing
