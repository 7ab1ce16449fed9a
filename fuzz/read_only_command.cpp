// Any line: the classifier and the shell reader end without a fault, the answer depends only on the line,
// and a line the shell reader cannot read is never read-only.
#include "core/agent/read_only.hpp"
#include "core/agent/shell_words.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const bool read_only = hal::agent::is_read_only_command(line);
  if (read_only != hal::agent::is_read_only_command(line)) __builtin_trap();
  const auto read = hal::agent::shell::read_line(line);
  if (read_only && (!read || read->substitution)) __builtin_trap();
  return 0;
}
