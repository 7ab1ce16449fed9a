#pragma once
// Whether a shell command line that a language model wants to run only reads the remote machine's state.
// A "no" never stops anything: it only means that the user is asked before the line runs.
//
// A line counts as read-only when two tests both accept it:
//  1. A textual test: a few constructs refused outright, a few harmless redirections deleted, the rest cut
//     into simple commands at newline, "&", ";" and "|", each of which must start with a program of a fixed
//     allow-list and pass that program's own rule. It reads no quotes.
//  2. The line as the shell reads it (core/agent/shell_words.hpp, $'…' ended and decoded as bash 5.2 does):
//     no subshells, functions, reserved words, substitutions, assignments or redirections other than output
//     to /dev/null, 2>&1 and input from a plain path that is not one of bash's network names (/dev/tcp/…,
//     /dev/udp/…); no word that bash evaluates as code (${…} with more than a name, arithmetic, a $'…' that
//     decodes to "$" or a backquote) and no word with a control character other than tab; the program on
//     the allow-list under its plain name or an absolute path in the system's program folders; no value of
//     the shell (parameter, tilde, pattern) among the words of a program that sends them out; and, for
//     each program whose arguments are judged (core/agent/program_options.hpp), no expansion or pattern
//     among its words, only the options its list names (as the program's own parser reads them, in every
//     reading it may make), its verb in the place the program finds it, and no instructions from input.
// Pure: no state, no effects, safe from any thread.

#include <string_view>

namespace hal::agent {

[[nodiscard]] bool is_read_only_command(std::string_view line);

}  // namespace hal::agent
