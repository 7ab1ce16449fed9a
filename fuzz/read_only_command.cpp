// Any line: the classifier and the shell reader end without a fault, the answer depends only on the line,
// a line the shell reader cannot read is never read-only, and no word of a read-only line holds a control
// character other than tab.
#include "core/agent/read_only.hpp"
#include "core/agent/shell_words.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const bool read_only = hal::agent::is_read_only_command(line);
  if (read_only != hal::agent::is_read_only_command(line)) __builtin_trap();
  const auto read = hal::agent::shell::read_line(line);
  if (read_only && (!read || read->substitution)) __builtin_trap();
  if (read_only) {
    for (const auto& token : read->tokens) {
      const auto* word = std::get_if<hal::agent::shell::Word>(&token);
      if (word == nullptr) continue;
      for (const char c : word->text) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
      }
    }
  }
  return 0;
}
