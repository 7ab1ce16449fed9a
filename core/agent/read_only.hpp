#pragma once
// Whether a shell command line that a language model wants to run only reads the remote machine's state.
// A "no" never stops anything: it only means that the user is asked before the line runs.
//
// A line counts as read-only when two tests both accept it:
//  1. A textual test: a few constructs refused outright, a few harmless redirections deleted, the rest cut
//     into simple commands at newline, "&", ";" and "|", each of which must start with a program of a fixed
//     allow-list and pass that program's own rule. It reads no quotes.
//  2. The line as the shell reads it (core/agent/shell_words.hpp): no subshells, functions, reserved words,
//     substitutions, assignments or redirections other than output to /dev/null and 2>&1; the program on the
//     allow-list under its plain name or an absolute path in the system's program folders; no expansion
//     where the program's arguments are judged; and the options of each judged program, also in clusters,
//     abbreviated or quoted, checked against what makes it write, run other programs or read its
//     instructions from a file.
// Pure: no state, no effects, safe from any thread.

#include <string_view>

namespace hal::agent {

[[nodiscard]] bool is_read_only_command(std::string_view line);

}  // namespace hal::agent
