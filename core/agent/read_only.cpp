#include "core/agent/read_only.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/program_options.hpp"
#include "core/agent/shell_words.hpp"
#include "core/agent/word_match.hpp"
#include "core/model/text.hpp"

namespace hal::agent {
namespace {

using Args = std::vector<std::string_view>;
using Names = std::initializer_list<std::string_view>;

// Programs that only read, with the rules below for those that can also change things. The pagers less and
// more are not here: both run commands and editors from their own prompt.
constexpr std::string_view kAllowed[] = {
    "ls",       "ll",        "dir",         "pwd",       "cat",        "head",     "tail",     "grep",
    "egrep",    "fgrep",     "rg",          "zgrep",     "wc",         "sort",     "uniq",     "cut",
    "tr",       "column",    "nl",          "file",      "stat",       "du",       "df",       "free",
    "uptime",   "w",         "who",         "whoami",    "id",         "groups",   "hostname", "hostnamectl",
    "uname",    "date",      "timedatectl", "ps",        "pgrep",      "pstree",   "top",      "htop",
    "lscpu",    "lsmem",     "lsblk",       "lspci",     "lsusb",      "lsof",     "nproc",    "vmstat",
    "iostat",   "mpstat",    "sar",         "dmesg",     "env",        "printenv", "echo",     "printf",
    "which",    "whereis",   "type",        "basename",  "dirname",    "realpath", "readlink", "md5sum",
    "sha1sum",  "sha256sum", "ss",          "netstat",   "ip",         "ifconfig", "ping",     "dig",
    "nslookup", "host",      "traceroute",  "tracepath", "journalctl", "last",     "lastlog",  "getent",
    "awk",      "sed",       "find",        "tree",      "jq",         "yq",       "diff",     "systemctl",
    "service",  "docker",    "podman",      "kubectl",   "pvesh",      "qm",       "pct",      "pveversion",
    "zpool",    "zfs",       "apt",         "dpkg",      "rpm",        "dnf",      "yum",      "mount",
    "sensors",  "curl",      "wget",        "true",      "test",       "["};
static_assert(std::size(kAllowed) == 110);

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

using words::contains;
using words::has;
using words::in;
template <std::size_t N>
bool in(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

std::string_view sub_command(const Args& args) {
  for (const std::string_view a : args) {
    if (!a.starts_with('-')) return a;
  }
  return {};
}

// The programs that `program_rule` has a rule for (keep the two alike): any other allowed program passes
// whatever its arguments are, so the textual test does not cut those into words.
constexpr std::string_view kRuled[] = {
    "qm",          "pct",   "ip",    "zfs",    "zpool",  "apt",       "rpm",     "dnf",      "yum",
    "sed",         "awk",   "dpkg",  "find",   "curl",   "wget",      "date",    "hostname", "timedatectl",
    "hostnamectl", "mount", "pvesh", "docker", "podman", "systemctl", "service", "kubectl",  "ifconfig"};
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

constexpr std::string_view kReserved[] = {"{",    "}",      "!",        "if",    "then",   "else", "elif",
                                          "fi",   "for",    "while",    "until", "do",     "done", "case",
                                          "esac", "select", "function", "time",  "coproc", "[[",   "]]"};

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

bool plain(const shell::Word& w) { return !w.parameter && !w.arithmetic && !w.brace && !w.evaluated; }

// A control character other than tab (C0, DEL or C1): a CR or LF inside a header or a URL is a second
// request, and a terminal shows none of them as what they do.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

// Programs that send their words to other machines (names to resolve, addresses, requests): the words must
// be exactly what the user sees, without any value of the shell in them.
constexpr std::string_view kNetwork[] = {"curl",       "wget",      "dig",    "nslookup", "host",   "ping",
                                         "traceroute", "tracepath", "getent", "docker",   "podman", "kubectl"};

bool literal(const shell::Word& w) { return plain(w) && !w.glob && !w.tilde; }

// bash opens these names as network connections itself, whatever the program.
bool network_path(std::string_view path) { return contains(path, "/dev/tcp/") || contains(path, "/dev/udp/"); }

// Only output of descriptors 1 and 2 to /dev/null, 2>&1, and input from a plain path.
bool redirection_allowed(const shell::Redirection& r) {
  const shell::Word& target = r.target;
  if (r.op == ">" && (r.fd.empty() || r.fd == "1" || r.fd == "2")) {
    return target.text == "/dev/null" && !target.quoted && plain(target);
  }
  if (r.op == ">&" && r.fd == "2") return target.text == "1" && !target.quoted && plain(target);
  if (r.op == "<" && (r.fd.empty() || r.fd == "0")) return plain(target) && !target.glob && !network_path(target.text);
  return false;
}

// How a simple command's standard input is fed, besides its words.
struct Input {
  bool piped = false;       // it stands after a "|" or "|&"
  bool redirected = false;  // it has an input redirection
};

// `args` is storage that the caller reuses from command to command.
bool shell_simple_command(const std::vector<shell::Word>& words, Input input, Args& args) {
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
  if (in(*program, kNetwork) && !std::all_of(words.begin() + 1, words.end(), literal)) return false;
  if (reads_instructions_from_input(*program) && (input.piped || input.redirected)) return false;
  if (arguments_judged(*program)) {
    // What the program is given must be known: no expansion and no pattern among its words. printf reads
    // an option in its first argument only; what follows is data.
    const auto judged_end = *program == "printf" ? words.begin() + std::min<std::ptrdiff_t>(2, std::ssize(words))
                                                 : words.end();
    if (!std::all_of(words.begin() + 1, judged_end, [](const shell::Word& w) { return plain(w) && !w.glob; })) {
      return false;
    }
  }
  return program_rule(*program, args) && program_arguments_pass(*program, args);
}

// Whether the judgement of a command that starts with this word depends on the words after it: when its
// program is allowed and neither a wrapper nor one with a rule, nothing that follows changes the answer.
bool arguments_matter(const shell::Word& first) {
  const std::optional<std::string_view> program = program_name(first.text);
  if (!program || !kAllowedSet.contains(*program)) return true;
  return in(*program, kWrappers) || kRuledSet.contains(*program) || arguments_judged(*program) ||
         in(*program, kNetwork);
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
      // Code that bash runs, or characters that do what is not shown, whatever the program.
      if (word->evaluated || has_control(word->text)) return refuse_unless(false);
      if (words_.empty()) {
        skip_arguments_ = !arguments_matter(*word);
      } else if (skip_arguments_) {
        return true;  // the command's answer is in its first word
      }
      words_.push_back(std::move(*word));
      return true;
    }
    if (const auto* redirection = std::get_if<shell::Redirection>(&token)) {
      if (redirection->op == "<") input_.redirected = true;
      return refuse_unless(redirection_allowed(*redirection) && !has_control(redirection->target.text));
    }
    const shell::Op op = std::get<shell::Op>(token);
    if (op == shell::Op::LParen || op == shell::Op::RParen) return refuse_unless(false);
    const bool ok = end_command();
    input_.piped = op == shell::Op::Pipe || op == shell::Op::PipeAmp;
    return ok;
  }
  bool end_command() {
    const bool ok = shell_simple_command(words_, input_, args_);
    words_.clear();
    input_ = {};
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
  Input input_;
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
