#pragma once
// The argument rules of the programs whose arguments decide whether they only read: for each, the options it
// may take as its own parser reads them (getopt's clusters, attached optional values and both orders of
// operands, a hand-written parser's quirks, Go's flag libraries), the verbs it may run in the place its
// parser finds them, and what its operands and values may name. Long options are taken only in full.
// Anything the rules do not name is refused, which only means that the user is asked.
//
// The arguments are the words after the program as the shell hands them over (quotes removed, no expansion
// left: a judged program with an expansion among its words is refused before it gets here).

#include <string_view>
#include <vector>

namespace hal::agent {

// Whether the program's arguments are judged (see `program_arguments_pass`).
[[nodiscard]] bool arguments_judged(std::string_view program);

// Whether the arguments keep a judged program to reading. A program that is not judged passes.
[[nodiscard]] bool program_arguments_pass(std::string_view program, const std::vector<std::string_view>& args);

// Whether the program reads its instructions from standard input when it is fed there (a pipe or an input
// redirection): such a program is refused with its input fed that way, whether its arguments are judged or
// not.
[[nodiscard]] bool reads_instructions_from_input(std::string_view program);

}  // namespace hal::agent
