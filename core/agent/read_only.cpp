#include "core/agent/read_only.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/shell_words.hpp"
#include "core/model/text.hpp"

namespace hal::agent {
namespace {

using Args = std::vector<std::string_view>;
using Names = std::initializer_list<std::string_view>;

// Programs that only read, with the rules below for those that can also change things. The pagers less and
// more are not here: both run commands and editors from their own prompt.
constexpr std::string_view kAllowed[] = {
    "ls",       "ll",         "dir",     "pwd",      "cat",         "head",      "tail",     "grep",
    "egrep",    "fgrep",      "rg",      "zgrep",    "wc",          "sort",      "uniq",     "cut",
    "tr",       "column",     "nl",      "file",     "stat",        "du",        "df",       "free",
    "uptime",   "w",          "who",     "whoami",   "id",          "groups",    "hostname", "hostnamectl",
    "uname",    "date",       "timedatectl", "ps",   "pgrep",       "pstree",    "top",      "htop",
    "lscpu",    "lsmem",      "lsblk",   "lspci",    "lsusb",       "lsof",      "nproc",    "vmstat",
    "iostat",   "mpstat",     "sar",     "dmesg",    "env",         "printenv",  "echo",     "printf",
    "which",    "whereis",    "type",    "basename", "dirname",     "realpath",  "readlink", "md5sum",
    "sha1sum",  "sha256sum",  "ss",      "netstat",  "ip",          "ifconfig",  "ping",     "dig",
    "nslookup", "host",       "traceroute", "tracepath", "journalctl", "last",    "lastlog",  "getent",
    "awk",      "sed",        "find",    "tree",     "jq",          "yq",        "diff",     "systemctl",
    "service",  "docker",     "podman",  "kubectl",  "pvesh",       "qm",        "pct",      "pveversion",
    "zpool",    "zfs",        "apt",     "dpkg",     "rpm",         "dnf",       "yum",      "mount",
    "sensors",  "curl",       "wget",    "true",     "test",        "["};
static_assert(std::size(kAllowed) == 110);

// Programs whose arguments are judged: an expansion among their words makes the judgement impossible.
constexpr std::string_view kJudged[] = {
    "qm",    "pct",     "ip",         "zfs",      "zpool",       "apt",       "rpm",      "dnf",
    "yum",   "sed",     "awk",        "dpkg",     "find",        "curl",      "wget",     "date",
    "hostname", "timedatectl", "hostnamectl", "mount", "pvesh",  "docker",    "podman",   "systemctl",
    "service", "kubectl", "ifconfig", "sort",     "uniq",        "grep",      "egrep",    "fgrep",
    "zgrep", "rg",      "tree",       "yq",       "sar",         "file",      "journalctl", "ss",
    "dmesg", "lastlog", "sensors"};
static_assert(std::size(kJudged) == 43);

constexpr std::string_view kWrappers[] = {"su", "env", "sudo", "doas", "xargs"};

// A fixed set of words, looked up by binary search (each command asks the larger lists twice).
template <std::size_t N>
class WordSet {
 public:
  constexpr explicit WordSet(const std::string_view (&words)[N]) {
    std::copy(std::begin(words), std::end(words), sorted_.begin());
    std::sort(sorted_.begin(), sorted_.end());
  }
  [[nodiscard]] bool contains(std::string_view word) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), word);
  }

 private:
  std::array<std::string_view, N> sorted_{};
};
constexpr WordSet kAllowedSet(kAllowed);
constexpr WordSet kJudgedSet(kJudged);

bool in(std::string_view word, Names set) { return std::find(set.begin(), set.end(), word) != set.end(); }
template <std::size_t N>
bool in(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}
bool has(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view sub_command(const Args& args) {
  for (const std::string_view a : args) {
    if (!a.starts_with('-')) return a;
  }
  return {};
}

// The programs that `program_rule` has a rule for (keep the two alike): any other allowed program passes
// whatever its arguments are, so the textual test does not cut those into words.
constexpr std::string_view kRuled[] = {
    "qm",   "pct",      "ip",          "zfs",         "zpool",  "apt",   "rpm",    "dnf",       "yum",
    "sed",  "awk",      "dpkg",        "find",        "curl",   "wget",  "date",   "hostname",  "timedatectl",
    "hostnamectl", "mount", "pvesh",   "docker",      "podman", "systemctl", "service", "kubectl", "ifconfig"};
constexpr WordSet kRuledSet(kRuled);

// The rule of each program with one (each is in `kRuled`); every comparison is exact and case-sensitive.
bool program_rule(std::string_view program, const Args& args) {
  const std::string_view sub = sub_command(args);
  const auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  if (program == "qm" || program == "pct") return in(sub, {"list", "status", "config", "pending"});
  if (program == "ip") {
    return !any([](std::string_view a) {
      return in(a, {"add", "del", "set", "flush", "delete", "change", "replace"});
    });
  }
  if (program == "zfs" || program == "zpool") return in(sub, {"get", "list", "status", "iostat"});
  if (program == "apt") return in(sub, {"list", "show", "search", "policy"});
  if (program == "rpm") return any([](std::string_view a) { return a.size() >= 2 && a.starts_with("-q"); });
  if (program == "dnf" || program == "yum") return in(sub, {"list", "info", "search", "repolist"});
  if (program == "sed") {
    return !any([](std::string_view a) { return (a.size() >= 2 && a.starts_with("-i")) || a == "--in-place"; });
  }
  if (program == "awk") {
    std::string joined;
    for (const std::string_view a : args) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(a);
    }
    return !contains(joined, "system(");
  }
  if (program == "dpkg") return any([](std::string_view a) { return in(a, {"--status", "--list", "-l", "-L", "-s"}); });
  if (program == "find") {
    return !any([](std::string_view a) { return in(a, {"-ok", "-fls", "-exec", "-delete", "-fprint", "-execdir"}); });
  }
  if (program == "curl") {
    return !any([](std::string_view a) {
      return in(a, {"-o", "-O", "-X", "-d", "-T", "--data", "--output", "--request"});
    });
  }
  if (program == "wget") return any([](std::string_view a) { return in(a, {"--spider", "-qO-", "-O-"}); });
  if (program == "date" || program == "hostname" || program == "timedatectl" || program == "hostnamectl") {
    return std::all_of(args.begin(), args.end(),
                       [](std::string_view a) { return a.starts_with('-') || a.starts_with('+'); });
  }
  if (program == "mount") return args.empty();
  if (program == "pvesh") return sub == "get";
  if (program == "docker" || program == "podman") {
    return in(sub, {"ps", "top", "logs", "info", "port", "stats", "images", "inspect", "version"});
  }
  if (program == "systemctl" || program == "service") {
    return in(sub, {"cat", "show", "status", "is-active", "is-failed", "is-enabled", "list-units", "list-timers",
                    "list-unit-files"});
  }
  if (program == "kubectl") {
    return in(sub, {"get", "top", "logs", "version", "explain", "describe", "api-resources"});
  }
  if (program == "ifconfig") return args.size() <= 1;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// The textual test: the line as text, quotes not read.

std::string delete_all(std::string_view s, std::string_view pattern) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0;;) {
    const std::size_t at = s.find(pattern, i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, at - i));
    i = at + pattern.size();
  }
}

// The length of the first word of a command without leading White_Space: up to its first White_Space
// character, where `text::split_white_space` ends it.
std::size_t first_word_length(std::string_view command) {
  std::size_t pos = 0;
  while (pos < command.size()) {
    const auto byte = static_cast<unsigned char>(command[pos]);
    const text::Utf8Step step = byte < 0x80 ? text::Utf8Step{1, true, byte} : text::decode_utf8(command, pos);
    if (step.valid && text::is_white_space(step.scalar)) return pos;
    pos += step.length;
  }
  return pos;
}

// `command` is trimmed and not empty; `args` is storage that the caller reuses from command to command.
bool textual_simple_command(std::string_view command, Args& args) {
  const std::size_t end = first_word_length(command);
  std::string_view program = command.substr(0, end);
  const bool has_args = end < command.size();  // the command ends in no White_Space: a word follows
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) {
    program = program.substr(slash + 1);
  }
  if (in(program, kWrappers) && has_args) return false;
  if (!kAllowedSet.contains(program)) return false;
  if (!kRuledSet.contains(program)) return true;
  // The words after the program are its arguments (moved down in place rather than copied).
  text::split_white_space(command, args);
  args.erase(args.begin());
  return program_rule(program, args);
}

// Whether the text holds "`", "$(", "<(" or ">(": a look at each "(" (rare in commands) instead of a search
// per opener.
bool has_opener(std::string_view text) {
  if (has(text, '`')) return true;
  for (std::size_t at = text.find('('); at != std::string_view::npos; at = text.find('(', at + 1)) {
    if (at > 0 && (text[at - 1] == '$' || text[at - 1] == '<' || text[at - 1] == '>')) return true;
  }
  return false;
}

// The first of "\n", "&", ";" and "|", or npos (one table look per byte, not a search of the set per byte).
std::size_t find_cut(std::string_view text) {
  static constexpr auto kCut = [] {
    std::array<bool, 256> table{};
    for (const char c : {'\n', '&', ';', '|'}) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kCut[static_cast<unsigned char>(text[i])]) return i;
  }
  return std::string_view::npos;
}

bool textual_read_only(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return false;
  if (has_opener(trimmed)) return false;
  // Every harmless redirection holds a ">": a line without one has nothing to delete.
  std::string rest;
  std::string_view remaining = trimmed;
  if (has(trimmed, '>')) {
    rest = trimmed;
    for (const std::string_view harmless : {"2>&1", "2>/dev/null", ">/dev/null", "> /dev/null"}) {
      rest = delete_all(rest, harmless);
    }
    if (has(rest, '>')) return false;
    remaining = rest;
  }
  Args words;
  while (true) {
    const std::size_t cut = find_cut(remaining);
    const std::string_view command = text::trim(remaining.substr(0, cut));
    if (!command.empty() && !textual_simple_command(command, words)) return false;
    if (cut == std::string_view::npos) return true;
    remaining.remove_prefix(cut + 1);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The shell test: the line as the shell reads it.

// Option letters and names that make a program write, run something or read its instructions from a file.
struct OptionRule {
  std::string_view refused_short;  // refused anywhere in a cluster of short options
  std::string_view value_short;    // take the rest of their cluster, or the next word, as their value
  Names refused_long;              // refused in full, abbreviated, or with "=value"
};

// A long option's name ("--name" or "--name=value") is refused when it is a refused name or any
// abbreviation of one, as getopt accepts.
bool long_refused(std::string_view word, Names refused) {
  std::string_view name = word.substr(2);
  name = name.substr(0, name.find('='));
  if (name.empty()) return false;
  return std::any_of(refused.begin(), refused.end(), [&](std::string_view r) { return r.starts_with(name); });
}

bool options_pass(const Args& args, const OptionRule& rule) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") return true;
    if (w.starts_with("--")) {
      if (long_refused(w, rule.refused_long)) return false;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (has(rule.refused_short, w[j])) return false;
      if (has(rule.value_short, w[j])) {
        if (j + 1 == w.size()) ++i;
        break;
      }
    }
  }
  return true;
}

// A scanner of sed's script syntax that refuses the commands and flags that run programs or write files,
// any command letter it does not know and any script it cannot read. With `brackets` it reads bracket
// expressions in regular expressions as BSD sed does (a delimiter inside one does not end the expression);
// a script passes only when both readings pass.
class SedScript {
 public:
  SedScript(std::string_view s, bool brackets) : s_(s), brackets_(brackets) {}

  bool safe() {
    while (true) {
      while (i_ < s_.size() && (blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= s_.size()) return depth_ == 0;
      if (s_[i_] == '#') {
        skip_line();
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        if (--depth_ < 0 || !end_of_command()) return false;
        continue;
      }
      if (!address(false)) return false;
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_blanks();
        if (!address(true)) return false;
        skip_blanks();
      }
      while (i_ < s_.size() && s_[i_] == '!') {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '{':
          ++depth_;
          continue;
        case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
        case 'p': case 'P': case 'x': case 'z': case 'F':
          break;
        case 'l': case 'L': case 'q': case 'Q':
          skip_blanks();
          while (i_ < s_.size() && digit(s_[i_])) ++i_;
          break;
        case 'a': case 'i': case 'c':
          text();
          continue;
        case ':': {
          skip_blanks();
          const std::size_t start = i_;
          while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
          if (i_ == start) return false;
          continue;
        }
        case 'b': case 't': case 'T': case 'v':
          while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';' && s_[i_] != '}') ++i_;
          continue;
        case 'r': case 'R':  // reads a file
          skip_line();
          continue;
        case 's':
          if (!substitute()) return false;
          break;
        case 'y':
          if (!transliterate()) return false;
          break;
        default:  // e, w, W, and letters this scanner does not know
          return false;
      }
      if (!end_of_command()) return false;
    }
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  bool end_of_command() {
    skip_blanks();
    return i_ >= s_.size() || s_[i_] == ';' || s_[i_] == '\n' || s_[i_] == '}' || s_[i_] == '#';
  }

  // The text of a, i and c: to the end of the line, and on while a line ends in a backslash.
  void text() {
    while (true) {
      const std::size_t start = i_;
      skip_line();
      std::size_t backslashes = 0;
      for (std::size_t k = i_; k > start && s_[k - 1] == '\\'; --k) ++backslashes;
      if (backslashes % 2 == 1 && i_ < s_.size()) {
        ++i_;
        continue;
      }
      return;
    }
  }

  bool address(bool second) {
    if (i_ >= s_.size()) return !second;
    const char c = s_[i_];
    if (second && (c == '+' || c == '~')) {
      ++i_;
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
      return true;
    }
    if (digit(c)) {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
      if (i_ < s_.size() && s_[i_] == '~') {
        ++i_;
        while (i_ < s_.size() && digit(s_[i_])) ++i_;
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      ++i_;
      char delimiter = '/';
      if (c == '\\') {
        if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
        delimiter = s_[i_++];
      }
      if (!delimited(delimiter, true)) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
      return true;
    }
    return !second;
  }

  // Up to and past the next unescaped delimiter.
  bool delimited(char delimiter, bool regex) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        i_ += 2;
        continue;
      }
      if (c == '\n') return false;
      if (regex && brackets_ && c == '[' && delimiter != '[') {
        if (!bracket()) return false;
        continue;
      }
      ++i_;
      if (c == delimiter) return true;
    }
    return false;
  }

  bool bracket() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && s_[j] == '^') ++j;
    if (j < s_.size() && s_[j] == ']') ++j;
    while (j < s_.size() && s_[j] != ']') {
      if (s_[j] == '[' && j + 1 < s_.size() && (s_[j + 1] == ':' || s_[j + 1] == '.' || s_[j + 1] == '=')) {
        const char kind = s_[j + 1];
        std::size_t k = j + 2;
        while (k + 1 < s_.size() && !(s_[k] == kind && s_[k + 1] == ']')) ++k;
        if (k + 1 >= s_.size()) return false;
        j = k + 2;
        continue;
      }
      ++j;
    }
    if (j >= s_.size()) return false;
    i_ = j + 1;
    return true;
  }

  bool substitute() {
    if (i_ >= s_.size()) return false;
    const char d = s_[i_++];
    if (d == '\n' || d == '\\') return false;
    if (!delimited(d, true) || !delimited(d, false)) return false;
    while (i_ < s_.size()) {
      const char f = s_[i_];
      if (f == 'e' || f == 'w') return false;
      if (!(digit(f) || f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M')) break;
      ++i_;
    }
    return true;
  }

  bool transliterate() {
    if (i_ >= s_.size()) return false;
    const char d = s_[i_++];
    if (d == '\n' || d == '\\') return false;
    return delimited(d, false) && delimited(d, false);
  }

  std::string_view s_;
  bool brackets_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

bool sed_script_safe(std::string_view script) {
  return SedScript(script, false).safe() && SedScript(script, true).safe();
}

// sed: no in-place editing, no script file, and every script through the scanner. The scripts are every
// -e/--expression value, else the first word that is no option.
bool sed_pass(const Args& args) {
  std::vector<std::string_view> scripts;
  bool expressions = false;
  bool operands_only = false;
  std::optional<std::string_view> first_operand;
  const auto value = [&](std::size_t& i, std::string_view attached) -> std::string_view {
    if (!attached.empty()) return attached;
    return i + 1 < args.size() ? args[++i] : std::string_view{};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (!operands_only && w == "--") {
      operands_only = true;
      continue;
    }
    if (!operands_only && w.starts_with("--")) {
      if (long_refused(w, {"in-place", "file"})) return false;
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      const std::string_view attached = eq == std::string_view::npos ? std::string_view{} : w.substr(eq + 1);
      if (std::string_view("expression").starts_with(name)) {
        expressions = true;
        scripts.push_back(value(i, attached));
      } else if (std::string_view("line-length").starts_with(name) && eq == std::string_view::npos) {
        ++i;
      }
      continue;
    }
    if (!operands_only && w.size() > 1 && w[0] == '-') {
      for (std::size_t j = 1; j < w.size(); ++j) {
        if (w[j] == 'i' || w[j] == 'f') return false;
        if (w[j] == 'e') {
          expressions = true;
          scripts.push_back(value(i, w.substr(j + 1)));
          break;
        }
        if (w[j] == 'l') {
          if (j + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    if (!first_operand) first_operand = w;
  }
  if (!expressions && first_operand) scripts.push_back(*first_operand);
  return std::all_of(scripts.begin(), scripts.end(), sed_script_safe);
}

// awk: no program file, include, extension or in-place mode (-W passes any long option, so it is refused
// too), and no word that could run a command or write: "system", a pipe, an output redirection or an "@"
// (@load, @include, indirect calls).
bool awk_pass(const Args& args) {
  if (!options_pass(args, {"filEW", "Fv", {"file", "include", "load", "exec"}})) return false;
  return std::none_of(args.begin(), args.end(), [](std::string_view a) {
    return contains(a, "system") || has(a, '|') || has(a, '>') || has(a, '@');
  });
}

// ip: no batch file, and only a showing command after the object (iproute2 takes any prefix of a command,
// so "ip a a" is "ip addr add").
bool ip_pass(const Args& args) {
  std::vector<std::string_view> words;
  for (const std::string_view a : args) {
    if (a.starts_with('-')) {
      const std::string_view option = a.starts_with("--") ? a.substr(1) : a;
      if (in(option, {"-b", "-ba", "-bat", "-batc", "-batch"})) return false;
      continue;
    }
    words.push_back(a);
  }
  return words.size() < 2 || in(words[1], {"show", "list", "lst", "get"});
}

// curl and wget: only the listed options; anything else could write a file or send data.
struct AllowedOptions {
  std::string_view flags_short;
  std::string_view values_short;
  Names flags_long;
  Names values_long;
};

bool allowed_options_pass(const Args& args, const AllowedOptions& allowed, bool wget) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") return true;
    if (wget && w == "-nv") continue;
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      if (wget && name == "output-document") {
        const std::string_view v =
            eq != std::string_view::npos ? w.substr(eq + 1) : (i + 1 < args.size() ? args[++i] : "");
        if (v != "-") return false;
        continue;
      }
      if (eq == std::string_view::npos && in(name, allowed.flags_long)) continue;
      if (in(name, allowed.values_long)) {
        if (eq == std::string_view::npos) ++i;
        continue;
      }
      return false;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      if (has(allowed.flags_short, c)) continue;
      if (wget && c == 'O') {
        const std::string_view v = j + 1 < w.size() ? w.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
        if (v != "-") return false;
        break;
      }
      if (has(allowed.values_short, c)) {
        if (j + 1 == w.size()) ++i;
        break;
      }
      return false;
    }
  }
  return true;
}

bool curl_pass(const Args& args) {
  return allowed_options_pass(
      args,
      {"sSfLIivk46gNG", "mHAeu",
       {"silent", "show-error", "fail", "fail-with-body", "location", "head", "include", "verbose", "insecure",
        "compressed", "globoff", "no-buffer", "get"},
       {"max-time", "connect-timeout", "header", "user-agent", "referer", "user", "retry"}},
      false);
}

bool wget_pass(const Args& args) {
  return allowed_options_pass(
      args,
      {"qS46", "TtU", {"quiet", "no-verbose", "server-response", "spider", "no-check-certificate"},
       {"timeout", "tries", "user-agent", "header"}},
      true);
}

// The option rules of the programs that have them.
bool option_rules(std::string_view program, const Args& args) {
  if (program == "sed") return sed_pass(args);
  if (program == "awk") return awk_pass(args);
  if (program == "ip") return ip_pass(args);
  if (program == "curl") return curl_pass(args);
  if (program == "wget") return wget_pass(args);
  if (program == "find") {
    return std::none_of(args.begin(), args.end(), [](std::string_view a) {
      return in(a, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"});
    });
  }
  if (program == "uniq") {
    return std::count_if(args.begin(), args.end(), [](std::string_view a) { return !a.starts_with('-'); }) < 2;
  }
  if (program == "date") {
    const bool set = std::any_of(args.begin(), args.end(), [](std::string_view a) {
      return a.size() > 1 && a[0] == '-' && a[1] != '-' && has(a, 's');
    });
    return !set && options_pass(args, {"", "", {"set"}});
  }
  if (program == "rpm") {
    if (std::any_of(args.begin(), args.end(),
                    [](std::string_view a) { return contains(a, "%(") || contains(a, "%{lua:"); })) {
      return false;
    }
    return options_pass(args, {"ED", "", {"eval", "define", "macros", "rcfile", "pipe", "load"}});
  }
  if (program == "sort") return options_pass(args, {"o", "ktST", {"output", "compress-program"}});
  if (program == "grep" || program == "egrep" || program == "fgrep" || program == "zgrep" || program == "rg") {
    return options_pass(args, {"", "", {"pre", "pre-glob"}});
  }
  if (program == "tree") return options_pass(args, {"oR", "", {}});
  if (program == "yq") return options_pass(args, {"i", "opI", {"inplace"}});
  if (program == "sar") return options_pass(args, {"o", "", {}});
  if (program == "file") return options_pass(args, {"C", "mfFeP", {"compile"}});
  if (program == "journalctl") {
    return options_pass(args, {"", "",
                               {"vacuum-size", "vacuum-time", "vacuum-files", "rotate", "flush", "sync",
                                "relinquish-var", "smart-relinquish-var", "setup-keys", "update-catalog",
                                "cursor-file"}});
  }
  if (program == "ss") return options_pass(args, {"KD", "fAFN", {"kill", "diag"}});
  if (program == "dmesg") {
    return options_pass(args,
                        {"cCDEn", "flFs", {"read-clear", "clear", "console-off", "console-on", "console-level"}});
  }
  if (program == "hostname") return options_pass(args, {"Fb", "", {"file", "boot"}});
  if (program == "lastlog") return options_pass(args, {"CS", "btu", {"clear", "set"}});
  if (program == "sensors") return options_pass(args, {"s", "c", {"set"}});
  return true;
}

constexpr std::string_view kReserved[] = {"{",     "}",  "!",    "if",    "then",   "else",  "elif",     "fi",
                             "for",   "while", "until", "do", "done",   "case",  "esac",     "select",
                             "function", "time", "coproc", "[[", "]]"};

bool is_assignment(std::string_view word) {
  std::size_t i = 0;
  const auto name_char = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
  };
  while (i < word.size() && name_char(word[i], i == 0)) ++i;
  if (i == 0 || i == word.size()) return false;
  if (word[i] == '[') {
    const std::size_t close = word.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

// The program's plain name: a word without "/" as it is, else only an absolute path in one of the system's
// program folders (a relative path or another folder runs whatever file is there).
std::optional<std::string_view> program_name(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (!contains(word, "/")) return word;
  for (const std::string_view folder :
       {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
    if (word.starts_with(folder)) {
      const std::string_view name = word.substr(folder.size());
      if (!name.empty() && !contains(name, "/")) return name;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool plain(const shell::Word& w) { return !w.parameter && !w.arithmetic && !w.brace; }

// Only output of descriptors 1 and 2 to /dev/null, 2>&1, and input from a word.
bool redirection_allowed(const shell::Redirection& r) {
  const shell::Word& target = r.target;
  if (r.op == ">" && (r.fd.empty() || r.fd == "1" || r.fd == "2")) {
    return target.text == "/dev/null" && !target.quoted && plain(target);
  }
  if (r.op == ">&" && r.fd == "2") return target.text == "1" && !target.quoted && plain(target);
  if (r.op == "<" && (r.fd.empty() || r.fd == "0")) return plain(target);
  return false;
}

// `args` is storage that the caller reuses from command to command.
bool shell_simple_command(const std::vector<shell::Word>& words, Args& args) {
  if (words.empty()) return true;
  const shell::Word& first = words.front();
  if (!first.quoted && in(first.text, kReserved)) return false;
  if (is_assignment(first.text) || !plain(first)) return false;
  const std::optional<std::string_view> program = program_name(first.text);
  if (!program) return false;
  args.clear();
  for (std::size_t k = 1; k < words.size(); ++k) args.emplace_back(words[k].text);
  if (in(*program, kWrappers) && !args.empty()) return false;
  if (!kAllowedSet.contains(*program)) return false;
  if (kJudgedSet.contains(*program) && !std::all_of(words.begin(), words.end(), plain)) return false;
  return program_rule(*program, args) && option_rules(*program, args);
}

// The programs besides those of `kRuled` and `kJudged` that `option_rules` has a rule for (keep them alike).
constexpr std::string_view kOptionRuled[] = {
    "sed",  "awk",  "ip",  "curl", "wget",       "find", "uniq",  "date",     "rpm",     "sort",
    "grep", "egrep", "fgrep", "zgrep", "rg",     "tree", "yq",    "sar",      "file",    "journalctl",
    "ss",   "dmesg", "hostname", "lastlog", "sensors"};
constexpr WordSet kOptionRuledSet(kOptionRuled);

// Whether the judgement of a command that starts with this word depends on the words after it: when its
// program is allowed and neither a wrapper nor one with a rule, nothing that follows changes the answer.
bool arguments_matter(const shell::Word& first) {
  const std::optional<std::string_view> program = program_name(first.text);
  if (!program || !kAllowedSet.contains(*program)) return true;
  return in(*program, kWrappers) || kRuledSet.contains(*program) || kJudgedSet.contains(*program) ||
         kOptionRuledSet.contains(*program);
}

// Judges each simple command as soon as its end is read, and stops reading at the first refusal.
class ShellJudge final : public shell::TokenSink {
 public:
  ShellJudge() {
    words_.reserve(16);
    args_.reserve(16);
  }
  bool token(shell::Token&& token) override {
    if (auto* word = std::get_if<shell::Word>(&token)) {
      if (words_.empty()) {
        skip_arguments_ = !arguments_matter(*word);
      } else if (skip_arguments_) {
        return true;  // the command's answer is in its first word
      }
      words_.push_back(std::move(*word));
      return true;
    }
    if (const auto* redirection = std::get_if<shell::Redirection>(&token)) {
      return refuse_unless(redirection_allowed(*redirection));
    }
    const shell::Op op = std::get<shell::Op>(token);
    if (op == shell::Op::LParen || op == shell::Op::RParen) return refuse_unless(false);
    return end_command();
  }
  bool end_command() {
    const bool ok = shell_simple_command(words_, args_);
    words_.clear();
    return refuse_unless(ok);
  }
  [[nodiscard]] bool refused() const { return refused_; }

 private:
  bool refuse_unless(bool ok) {
    if (!ok) refused_ = true;
    return ok;
  }
  std::vector<shell::Word> words_;
  Args args_;
  bool skip_arguments_ = false;
  bool refused_ = false;
};

bool shell_read_only(std::string_view line) {
  ShellJudge judge;
  const auto end = shell::read_tokens(line, judge);
  if (!end || end->substitution || judge.refused()) return false;
  return judge.end_command();
}

}  // namespace

bool is_read_only_command(std::string_view line) { return textual_read_only(line) && shell_read_only(line); }

}  // namespace hal::agent
