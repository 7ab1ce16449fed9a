#pragma once
// Secret texts (saved passwords, private-key texts and their passphrases, API keys): a string whose whole buffer,
// spare capacity included, is overwritten with zeros whenever its text is dropped or replaced.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/model/mapping.hpp"

namespace hal {

class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  // Both assignments wipe the text they replace.
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // Replaces the text (the old one is wiped).
  void assign(std::string_view text);
  // Appends bytes; when the buffer has to grow, the old one is wiped before it is freed.
  void append(std::string_view bytes);
  // Wipes the text and frees the buffer.
  void clear() noexcept;

  [[nodiscard]] std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  // Always terminated by a zero byte.
  [[nodiscard]] const char* c_str() const noexcept { return data_ ? data_ : ""; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // A copy in a plain std::string, for code that takes nothing else; the caller wipes it (hal::wipe).
  [[nodiscard]] std::string copy_to_plain() const { return std::string(view()); }

  // Compares in time that depends only on the lengths.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

 private:
  // Makes room for `total` bytes of text; a buffer that is replaced is wiped first.
  void reserve_total(std::size_t total);

  char* data_ = nullptr;       // capacity_ + 1 bytes, the text followed by a zero byte
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites the whole buffer of a plain string (its spare capacity included) with zeros and empties it: for
// JSON payload texts that held secrets, once they are encrypted or parsed.
void wipe(std::string& text) noexcept;
void wipe(std::span<std::byte> bytes) noexcept;

}  // namespace hal

// A secret text's JSON form is a string. Read from JSON text, it is decoded straight into its own buffer.
template <>
struct hal::json::Codec<hal::SecretString> {
  static Status read(TextReader& r, SecretString& out);
  static Status read(const Value& v, SecretString& out);
  static void write(Writer& w, const SecretString& s) { w.string(s.view()); }
};
