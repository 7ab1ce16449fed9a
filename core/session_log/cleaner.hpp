#pragma once
// Terminal output to plain log text: escape and control sequences are removed, a backspace erases the last
// character, a carriage return followed by new text overwrites the line, and one before a line feed goes.
// The state carries a sequence or a carriage return split across two calls.

#include <cstdint>
#include <string>
#include <string_view>

namespace hal::session_log {

enum class CleanerMode : std::uint8_t {
  Ground = 0,
  Escape = 1,
  EscapeIntermediate = 2,
  Csi = 3,
  ControlString = 4,
  ControlStringEscape = 5,
};

struct CleanerState {
  bool pending_cr = false;
  CleanerMode mode = CleanerMode::Ground;
};

// Appends the cleaned `input` (valid UTF-8) to `output`, which it may also shorten at its end. One pass; a run
// of printable ASCII in ordinary text is copied at once.
void clean_terminal_text(CleanerState& state, std::string_view input, std::string& output);

}  // namespace hal::session_log
