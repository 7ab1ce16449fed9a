/*
 * Reads a program's words against its option table and reports whether every option is one the
 * table names. parse walks the words and fills a Parsed, using long_option for the "--" words;
 * verb_pass runs it on the whole line and, if the global options stop at the verb, again on the
 * words after it. The results are views into the argument words and the table's text, so both must
 * outlive them.
 */
#include "core/agent/option_reading.hpp"

#include <optional>

#include "core/agent/word_match.hpp"

namespace hal::agent::options {

using words::has;

// Walks the blank-separated entries, strips the marker from each and compares the whole name:
// "tail=" matches "tail" with kind '=', while "tai" matches nothing. `kind` is left untouched when
// nothing is found.
std::optional<std::string_view> long_option(std::string_view list, std::string_view name, char& kind) {
  for (std::size_t i = 0; i < list.size();) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = list.find(' ', i);
    if (j == npos) j = list.size();
    std::string_view entry = list.substr(i, j - i);
    i = j;
    if (entry.empty()) continue;
    char k = 0;
    if (entry.back() == '=' || entry.back() == '?' || entry.back() == '#') {
      k = entry.back();
      entry.remove_suffix(1);
    }
    if (entry == name) {
      kind = k;
      return entry;
    }
  }
  return std::nullopt;
}

bool parse(const Args& args, std::size_t from, const Spec& spec, Parsed& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") {
      if (!spec.permuted) {
        // A "--" as the last word leaves no operand, so `rest` stays npos.
        out.rest = i + 1 < args.size() ? i + 1 : npos;
        if (out.rest != npos) out.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(out.rest), args.end());
        return true;
      }
      out.operands.insert(out.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return true;
    }
    // A lone "-" counts as an operand, not as an option.
    if (w.size() < 2 || w[0] != '-') {
      if (!spec.permuted) {
        out.rest = i;
        out.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return true;
      }
      out.operands.push_back(w);
      continue;
    }
    if (w[1] == '-') {
      const std::size_t eq = w.find('=');
      // For "--lines=5" the "=" is at 7, so 5 characters from position 2 give "lines".
      const std::string_view name = w.substr(2, eq == npos ? npos : eq - 2);
      char kind = 0;
      const auto option = name.empty() ? std::nullopt : long_option(spec.longs, name, kind);
      if (!option) return false;
      if (eq != npos) {
        // A value given to an option that takes none fails the whole reading.
        if (kind == 0) return false;
        out.options.push_back({*option, w.substr(eq + 1)});
      } else if (kind == '=') {
        if (i + 1 >= args.size()) return false;
        // The next word is the value even if it begins with "-", and the step of `i` keeps it from
        // being read again as an option.
        out.options.push_back({*option, args[++i]});
      } else if (kind == '#' && i + 1 < args.size() && number(args[i + 1])) {
        out.options.push_back({*option, args[++i]});
      } else {
        out.options.push_back({*option, {}});
      }
      continue;
    }
    // Goes through a cluster letter by letter: if f is a flag and n takes a value, "-fn5" gives f,
    // then n with "5". The first letter that can take a value ends the word.
    for (std::size_t j = 1; j < w.size(); ++j) {
      const std::string_view letter = w.substr(j, 1);
      if (has(spec.flags, w[j])) {
        out.options.push_back({letter, {}});
        continue;
      }
      const bool valued = has(spec.valued, w[j]);
      const bool next_number = has(spec.optional_next, w[j]);
      if (!valued && !next_number && !has(spec.optional, w[j])) return false;
      if (j + 1 < w.size()) {
        out.options.push_back({letter, w.substr(j + 1)});
      } else if (valued) {
        if (i + 1 >= args.size()) return false;
        out.options.push_back({letter, args[++i]});
      } else if (next_number && i + 1 < args.size() && number(args[i + 1])) {
        out.options.push_back({letter, args[++i]});
      } else {
        // An optional value not attached is recorded as empty, and the next word is read on its
        // own.
        out.options.push_back({letter, {}});
      }
      break;
    }
  }
  return true;
}

bool options_only(const Args& args, const Spec& spec) {
  return options_pass(args, spec, [](const Parsed&) { return true; });
}

bool verb_pass(const Args& args, const Spec& global, std::span<const Verb> verbs) {
  Parsed head;
  if (!parse(args, 0, global, head)) return false;
  std::string_view verb;
  std::size_t next = args.size();
  if (global.permuted) {
    if (head.operands.empty()) return false;
    verb = head.operands.front();
  } else {
    // No operand means no verb, so a line of global options alone is refused.
    if (head.rest == npos) return false;
    verb = args[head.rest];
    next = head.rest + 1;
  }
  const auto found = std::find_if(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == verb; });
  if (found == verbs.end()) return false;
  const auto reads_input = [](const Parsed& p) {
    return std::any_of(p.options.begin(), p.options.end(), [](const Option& o) { return names_input(o.value); });
  };
  if (reads_input(head)) return false;
  if (global.permuted) return true;  // one option list for the whole line
  Parsed tail;
  // The verb's own table judges only the words after it; a global option placed there passes only
  // if that table lists it too.
  return parse(args, next, found->spec, tail) && !reads_input(tail);
}

}  // namespace hal::agent::options
