#pragma once
// Program options as getopt and its kin read them: a program's option table (`Spec`), the reading of its
// words against that table, both readings GNU getopt may make, and programs that run a verb. The argument
// rules of each program (program_options.cpp) are written in these terms.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hal::agent::options {

using Args = std::vector<std::string_view>;
inline constexpr std::size_t npos = std::string_view::npos;

[[nodiscard]] inline bool digit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] inline bool number(std::string_view w) {
  if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.remove_prefix(1);
  return !w.empty() && std::all_of(w.begin(), w.end(), digit);
}

// A value or operand that names standard input or another open descriptor instead of a file.
[[nodiscard]] inline bool names_input(std::string_view path) {
  if (path == "-" || path == "/dev/stdin" || path.starts_with("/dev/fd/") || path == "/dev/fd") return true;
  return path.starts_with("/proc/") && path.find("/fd") != std::string_view::npos;
}

// The options a program may take, as getopt_long reads them. Long names are blank-separated and taken only
// when written in full: a prefix names what the program's whole table makes of it, and these lists name
// only what may pass. "name=" takes a value (after "=" or as the next word), "name?" an optional one (after
// "=" only, as getopt's "::"), "name#" an optional one after "=" or a number as the next word (journalctl's
// own reading of --lines and --boot); a plain name takes none.
struct Spec {
  std::string_view flags;     // short options without a value
  std::string_view valued;    // short options with a value: the rest of the word, else the next word
  std::string_view longs;
  std::string_view optional = {};  // short options with an optional value: the rest of the word only
  bool permuted = true;       // options may follow operands (GNU getopt); else the first operand ends them
  std::string_view optional_next = {};  // short options whose optional value may also be a next-word number
};

struct Option {
  std::string_view name;   // the long name as listed, or the letter
  std::string_view value;  // empty when none was given
};

struct Parsed {
  Args operands;
  std::vector<Option> options;
  std::size_t rest = npos;  // when not permuted: where the first operand is
};

// The listed long option that is exactly `name` in a blank-separated list of long names (as `Spec::longs`).
// Sets `kind` to the marker after the name ('=', '?', '#' or 0).
std::optional<std::string_view> long_option(std::string_view list, std::string_view name, char& kind);

// Reads `args` from `from` as the spec says; false when a word is an option the spec does not name, or a
// value is missing.
bool parse(const Args& args, std::size_t from, const Spec& spec, Parsed& out);

// The readings of a program's arguments that its parser may make: GNU getopt permutes operands and
// options, and with POSIXLY_CORRECT in the environment stops at the first operand, so a permuted spec is
// read both ways. False when a reading fails.
template <typename Check>
[[nodiscard]] bool each_reading(const Args& args, const Spec& spec, Check check) {
  Parsed p;
  if (!parse(args, 0, spec, p) || !check(p)) return false;
  if (!spec.permuted) return true;
  Spec posix = spec;
  posix.permuted = false;
  Parsed q;
  return parse(args, 0, posix, q) && check(q);
}

// The options and their values, in each reading, pass `check`; a value that names standard input or an open
// descriptor is refused (for the options that read a file, that file may be the program's instructions).
template <typename Check>
[[nodiscard]] bool options_pass(const Args& args, const Spec& spec, Check check) {
  return each_reading(args, spec, [&](const Parsed& p) {
    return std::none_of(p.options.begin(), p.options.end(), [](const Option& o) { return names_input(o.value); }) &&
           check(p);
  });
}
// The same, with nothing to judge but the options' values.
[[nodiscard]] bool options_only(const Args& args, const Spec& spec);

[[nodiscard]] inline bool named(const Option& o, std::string_view letter, std::string_view name) {
  return o.name == letter || o.name == name;
}

// A program that runs a verb: options before it (or anywhere, when `global` is permuted), the verb as the
// first operand, then the verb's own options.
struct Verb {
  std::string_view name;
  Spec spec;  // not permuted: the words from its first operand on belong to what the verb runs (docker top)
};

// The verb is known and, where the global options do not cover the whole line, its own options pass; no
// option value names standard input.
bool verb_pass(const Args& args, const Spec& global, std::span<const Verb> verbs);

}  // namespace hal::agent::options
