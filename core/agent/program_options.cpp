#include "core/agent/program_options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/option_reading.hpp"
#include "core/agent/sed_script.hpp"
#include "core/agent/word_match.hpp"

namespace hal::agent {
namespace {

using Args = std::vector<std::string_view>;
using Names = std::initializer_list<std::string_view>;

using options::digit;
using options::each_reading;
using options::long_option;
using options::named;
using options::names_input;
using options::npos;
using options::number;
using options::Option;
using options::options_only;
using options::options_pass;
using options::parse;
using options::Parsed;
using options::Spec;
using options::Verb;
using options::verb_pass;
using words::contains;
using words::has;
using words::in;

// URLs of curl and wget: http and https only (curl guesses other schemes from a bare host name).
bool web_address(std::string_view url) {
  const auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// ---------------------------------------------------------------------------------------------------------
// The programs.

// sed, with the scanner of its script: every -e value, else the first operand.
constexpr Spec kSed{"nErsuzb", "el",
                    "quiet silent expression= regexp-extended separate unbuffered null-data line-length= posix "
                    "debug sandbox binary help version"};

bool sed_pass(const Args& args) {
  return options_pass(args, kSed, [](const Parsed& p) {
    // sed joins its -e pieces with newlines into one script (a block may open in one and close in another).
    std::string script;
    bool expressions = false;
    for (const Option& o : p.options) {
      if (!named(o, "e", "expression")) continue;
      if (expressions) script.push_back('\n');
      script.append(o.value);
      expressions = true;
    }
    if (!expressions && !p.operands.empty()) script = p.operands.front();
    return sed_script_safe(script);
  });
}

// awk (gawk and mawk): no program file, include, extension, debugger, profile, dump or pretty-print file
// and no -W; no word that could run a command, write or open a network connection: "system", a pipe (and
// with it a coprocess), an output redirection, an "@" (@load, @include, indirect calls), gawk's /inet
// special files, "extension" (gawk's old loader) and ARGV (a name put there is opened as the next input).
// A getline reads only from a string literal, so that no name is put together at run time.
constexpr Spec kAwk{"bcCghnNOMPrSstVY", "Fve",
                    "field-separator= assign= source= characters-as-bytes traditional copyright gen-pot help "
                    "lint? bignum use-lc-numeric non-decimal-data optimize no-optimize posix re-interval "
                    "sandbox lint-old version usage",
                    "L"};

// Every "<" of a program that holds a getline is followed by a string literal and then by the end of the
// statement or of an enclosing expression.
bool awk_inputs_literal(std::string_view text) {
  if (!contains(text, "getline")) return true;
  const auto blank = [&](std::size_t& k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  };
  for (std::size_t at = text.find('<'); at != npos; at = text.find('<', at + 1)) {
    std::size_t k = at + 1;
    blank(k);
    if (k >= text.size() || text[k] != '"') return false;
    for (++k; k < text.size() && text[k] != '"'; ++k) {
      if (text[k] == '\\') ++k;
    }
    if (k >= text.size()) return false;
    ++k;
    blank(k);
    if (k < text.size() && !has(";})\n", text[k])) return false;
    at = k - 1;
  }
  return true;
}

bool awk_pass(const Args& args) {
  if (!options_only(args, kAwk)) return false;
  std::string joined;
  for (const std::string_view a : args) {
    joined.append(a);
    joined.push_back('\n');
  }
  return !contains(joined, "system") && !has(joined, '|') && !has(joined, '>') && !has(joined, '@') &&
         !contains(joined, "/inet") && !contains(joined, "extension") && !contains(joined, "ARGV") &&
         awk_inputs_literal(joined);
}

// find: the expression's words from a list of tests and actions that only read and print, each value
// taken with its test; the start options -H, -L, -P and -O.
bool find_pass(const Args& args) {
  static constexpr std::string_view kValued[] = {
      "-name",      "-iname",    "-path",   "-ipath",   "-wholename", "-iwholename", "-regex", "-iregex",
      "-regextype", "-type",     "-xtype",  "-size",    "-mtime",     "-mmin",       "-atime", "-amin",
      "-ctime",     "-cmin",     "-used",   "-newer",   "-anewer",    "-cnewer",     "-perm",  "-user",
      "-group",     "-uid",      "-gid",    "-links",   "-inum",      "-samefile",   "-lname", "-ilname",
      "-maxdepth",  "-mindepth", "-fstype", "-context", "-printf",    "-files0-from"};
  static constexpr std::string_view kFlags[] = {"-nouser",
                                                "-nogroup",
                                                "-empty",
                                                "-readable",
                                                "-writable",
                                                "-executable",
                                                "-depth",
                                                "-xdev",
                                                "-mount",
                                                "-noleaf",
                                                "-follow",
                                                "-daystart",
                                                "-prune",
                                                "-print",
                                                "-print0",
                                                "-ls",
                                                "-true",
                                                "-false",
                                                "-not",
                                                "-a",
                                                "-and",
                                                "-o",
                                                "-or",
                                                "-quit",
                                                "-ignore_readdir_race",
                                                "-noignore_readdir_race",
                                                "-warn",
                                                "-nowarn",
                                                "-help",
                                                "-version",
                                                "-H",
                                                "-L",
                                                "-P",
                                                "-O0",
                                                "-O1",
                                                "-O2",
                                                "-O3"};
  const auto listed = [](std::string_view w, const auto& list) {
    return std::find(std::begin(list), std::end(list), w) != std::end(list);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w.size() < 2 || w[0] != '-') continue;  // a start folder, "(", ")", "!" or ","
    const bool newer_xy = w.size() == 8 && w.starts_with("-newer") && has("aBcmt", w[6]) && has("aBcmt", w[7]);
    if (listed(w, kValued) || newer_xy) {
      if (++i >= args.size()) return false;
      continue;
    }
    if (!listed(w, kFlags)) return false;
  }
  return true;
}

// ip: the global options before the object, then only a showing command after it (iproute2 takes any
// prefix of a command, so "ip a a" is "ip addr add"). Its options are whole words, matched by iproute2 as
// prefixes in an order of its own: only these spellings are taken.
bool ip_pass(const Args& args) {
  static constexpr std::string_view kFlags[] = {
      "-4",       "-6",       "-0",       "-s",     "-stats",          "-statistics",
      "-d",       "-details", "-h",       "-human", "-human-readable", "-r",
      "-resolve", "-o",       "-oneline", "-c",     "-color",          "-br",
      "-brief",   "-j",       "-json",    "-p",     "-pretty",         "-N",
      "-Numeric", "-a",       "-all",     "-t",     "-timestamp",      "-ts",
      "-tshort"};
  static constexpr std::string_view kValued[] = {"-n", "-netns", "-f", "-family"};
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    std::string_view option = args[i];
    if (option.starts_with("--")) option.remove_prefix(1);
    if (option.starts_with("-color=")) continue;
    if (std::find(std::begin(kFlags), std::end(kFlags), option) != std::end(kFlags)) continue;
    if (std::find(std::begin(kValued), std::end(kValued), option) != std::end(kValued) && i + 1 < args.size()) {
      ++i;
      continue;
    }
    return false;
  }
  return args.size() - i < 2 || in(args[i + 1], {"show", "list", "lst", "get"});
}

// curl and wget: http and https addresses only, no value read from a file ("@file"), no configuration
// file, no upload, no output file.
constexpr Spec kCurl{"sSfLIivk46gNG", "mHAeur",
                     "silent show-error fail fail-with-body location head include verbose insecure compressed "
                     "globoff no-buffer get no-progress-meter http1.1 http2 ipv4 ipv6 max-time= "
                     "connect-timeout= header= user-agent= referer= user= retry= range= max-redirs="};
constexpr Spec kWget{"qS46", "TtUOn",
                     "quiet no-verbose server-response spider no-check-certificate timeout= tries= "
                     "user-agent= header= output-document= max-redirect="};

// wget writes what it fetches to a file unless --spider or "-O -" says otherwise; any value may swallow the
// next word ("-U --spider"), so that has to be read from the options the parser finds.
bool web_pass(const Args& args, const Spec& spec) {
  const bool wget = &spec == &kWget;
  const auto check = [&](const Parsed& p) {
    bool to_standard_output = !wget;
    for (const Option& o : p.options) {
      if (o.value.starts_with('@')) return false;  // "-O -" is standard output, not input
      if (wget && named(o, "O", "output-document")) {
        if (o.value != "-") return false;
        to_standard_output = true;
      }
      if (wget && o.name == "spider") to_standard_output = true;
      if (wget && o.name == "n" && o.value != "v") return false;
    }
    return to_standard_output && std::all_of(p.operands.begin(), p.operands.end(), web_address);
  };
  if (wget) return each_reading(args, spec, check);
  Parsed p;  // curl's own parser: options anywhere, whatever the environment
  return parse(args, 0, spec, p) && check(p);
}

// date: no setting of the clock, neither by -s nor by an operand that is no "+format".
constexpr Spec kDate{"uR", "dfr",
                     "date= file= iso-8601? rfc-email rfc-3339= reference= utc universal debug resolution help "
                     "version",
                     "I"};

bool date_pass(const Args& args) {
  return options_pass(args, kDate, [](const Parsed& p) {
    return p.operands.size() <= 1 &&
           std::all_of(p.operands.begin(), p.operands.end(), [](std::string_view a) { return a.starts_with('+'); });
  });
}

// rpm: queries only. "-i" means --info after a query option and --install otherwise, so it is taken only
// once a word that begins with "-q" came before it; no macro expansion.
constexpr Spec kRpmQuery{"qalfcdsvRKpgi", "",
                         "query all list configfiles docfiles info state provides requires whatprovides "
                         "whatrequires changelog scripts triggers triggerscripts queryformat= qf= last dump "
                         "filesbypkg package conflicts obsoletes recommends suggests supplements enhances "
                         "whatrecommends whatsuggests whatsupplements whatenhances nodigest nosignature nofiles "
                         "quiet verbose version help group fileprovide filerequire filecaps xml checksig",
                         ""};

// A query format's tags with their modifiers: only the modifiers that format a value. ":expand" runs the
// value (a package's own text) through macro expansion, and macros run shell commands.
bool rpm_format_safe(std::string_view format) {
  static constexpr std::string_view kModifiers[] = {
      "arraysize", "base64", "date",  "day",   "depflags", "deptype",  "fflags", "fstate",      "hex",    "humaniec",
      "humansi",   "json",   "octal", "perms", "pgpsig",   "shescape", "string", "triggertype", "vflags", "xml"};
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < format.size() && (format[j] == '-' || digit(format[j]))) ++j;
    if (j >= format.size() || (format[j] != '{' && format[j] != '|')) continue;
    const char end = format[j] == '{' ? '}' : '?';
    const std::size_t close = format.find(end, j + 1);
    if (close == npos) return false;
    const std::string_view tag = format.substr(j + 1, close - j - 1);
    if (const std::size_t colon = tag.find(':'); colon != npos) {
      const std::string_view modifier = tag.substr(colon + 1);
      if (std::find(std::begin(kModifiers), std::end(kModifiers), modifier) == std::end(kModifiers)) return false;
    }
    i = close;
  }
  return true;
}

bool rpm_pass(const Args& args) {
  if (std::any_of(args.begin(), args.end(),
                  [](std::string_view a) { return contains(a, "%(") || contains(a, "%{lua:"); })) {
    return false;
  }
  const auto first = std::find_if(args.begin(), args.end(), [](std::string_view a) { return a.starts_with('-'); });
  if (first == args.end() || !first->starts_with("-q")) return false;
  return options_pass(args, kRpmQuery, [](const Parsed& p) {
    return std::all_of(p.options.begin(), p.options.end(),
                       [](const Option& o) { return !named(o, "queryformat", "qf") || rpm_format_safe(o.value); });
  });
}

// The verbs that only show, and the options each may take.
constexpr Spec kDockerGlobal{"D", "l", "debug log-level=", "", false};
constexpr Spec kDockerFormat{"", "f", "format=", ""};
constexpr Verb kDockerVerbs[] = {
    {"ps", {"aqsl", "nf", "all quiet size latest last= no-trunc format= filter=", ""}},
    {"logs", {"ft", "n", "follow timestamps details tail= since= until=", ""}},
    {"inspect", {"s", "f", "size format= type=", ""}},
    {"stats", {"a", "", "all no-stream no-trunc format=", ""}},
    {"images", {"aq", "f", "all quiet digests no-trunc format= filter=", ""}},
    {"info", kDockerFormat},
    {"version", kDockerFormat},
    {"port", {"", "", "", ""}},
    {"top", {"", "", "", "", false}},
};

constexpr Spec kSystemctl{"alqr", "tnopP",
                          "no-pager full all type= state= lines= output= property= value plain no-legend "
                          "recursive user system quiet failed reverse after before no-ask-password show-types "
                          "help version"};
constexpr Verb kSystemctlVerbs[] = {{"cat", {}},        {"show", {}},        {"status", {}},
                                    {"is-active", {}},  {"is-failed", {}},   {"is-enabled", {}},
                                    {"list-units", {}}, {"list-timers", {}}, {"list-unit-files", {}}};

// kubectl (cobra): before the verb only root flags that take a value, so that cobra's search for the verb,
// which takes an unknown flag's next word as its value, finds the verb this reading finds; after it, the
// verb's own flags.
constexpr Spec kKubectlRoot{"", "n", "namespace= context= cluster= user= request-timeout=", "", false};
constexpr Verb kKubectlVerbs[] = {
    {"get",
     {"AwhR", "nolLf",
      "all-namespaces namespace= output= selector= field-selector= watch watch-only show-labels show-kind "
      "no-headers sort-by= label-columns= chunk-size= context= cluster= user= request-timeout= ignore-not-found "
      "output-watch-events subresource= show-managed-fields template= filename= recursive help"}},
    {"describe",
     {"AhR", "nlf",
      "all-namespaces namespace= selector= show-events= chunk-size= filename= recursive context= cluster= user= "
      "request-timeout= help"}},
    {"logs",
     {"fph", "nlc",
      "follow previous timestamps all-containers prefix tail= since= since-time= limit-bytes= max-log-requests= "
      "container= selector= ignore-errors namespace= context= cluster= user= request-timeout= help"}},
    {"top",
     {"Ah", "nl",
      "all-namespaces namespace= selector= containers sort-by= no-headers context= cluster= user= "
      "request-timeout= help"}},
    {"version", {"h", "o", "client output= context= cluster= user= request-timeout= help"}},
    {"explain", {"h", "", "recursive api-version= output= context= cluster= user= request-timeout= help"}},
    {"api-resources",
     {"h", "o",
      "namespaced verbs= api-group= cached output= no-headers sort-by= context= cluster= user= "
      "request-timeout= help"}},
};

constexpr Spec kApt{"aq", "", "installed upgradable upgradeable all-versions manual-installed full names-only quiet",
                    ""};
constexpr Verb kAptVerbs[] = {{"list", {}}, {"show", {}}, {"search", {}}, {"policy", {}}};

constexpr Spec kDnf{"qvCh", "",
                    "quiet verbose cacheonly installed available updates upgrades extras obsoletes recent all "
                    "showduplicates enabled disabled enablerepo= disablerepo= repo= repoid= help"};
constexpr Verb kDnfVerbs[] = {{"list", {}}, {"info", {}}, {"search", {}}, {"repolist", {}}};

constexpr Spec kNoOptions{"", "", "", "", false};
constexpr Verb kZfsVerbs[] = {{"list", {"rHp", "dostS", "", ""}}, {"get", {"rHp", "dost", "", ""}}};
constexpr Verb kZpoolVerbs[] = {{"status", {"DigLpPstvxe", "T", "", ""}},
                                {"list", {"HgLpPv", "oT", "", ""}},
                                {"iostat", {"lqrwghHLnpPvy", "T", "", ""}},
                                {"get", {"Hp", "o", "", ""}}};
constexpr Verb kQmVerbs[] = {{"list", {"", "", "full?"}},
                             {"status", {"", "", "verbose?"}},
                             {"config", {"", "", "current? snapshot="}},
                             {"pending", {"", "", ""}}};
constexpr Verb kPveshVerbs[] = {{"get", {"", "", "output-format= noborder? noheader? human-readable? quiet?"}}};

// Programs whose options alone decide, with the options they may take.
struct Listed {
  std::string_view program;
  Spec spec;
};
constexpr Spec kGrep{"EFGPivwxyclLoqsbHhnTZzUaIrR0123456789", "efmABCdD",
                     "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file= ignore-case "
                     "no-ignore-case word-regexp line-regexp null-data no-messages invert-match version help "
                     "max-count= byte-offset line-number no-line-number line-buffered with-filename no-filename "
                     "label= only-matching quiet silent binary-files= text directories= devices= recursive "
                     "dereference-recursive include= exclude= exclude-from= exclude-dir= files-without-match "
                     "files-with-matches count initial-tab null before-context= after-context= context= color? "
                     "colour? binary"};
constexpr Listed kListed[] = {
    {"grep", kGrep},
    {"egrep", kGrep},
    {"fgrep", kGrep},
    {"zgrep", kGrep},
    {"rg",
     {"iSsvwxcnNlLHIoqaFuUz.0pP", "eAfBCgmtTjMrE",
      "ignore-case smart-case case-sensitive invert-match word-regexp line-regexp count count-matches "
      "line-number no-line-number files-with-matches files-without-match with-filename no-filename "
      "only-matching quiet fixed-strings hidden no-ignore follow text json vimgrep column heading no-heading "
      "color= colors= context= after-context= before-context= glob= iglob= type= type-not= max-count= "
      "max-depth= max-filesize= regexp= file= files replace= sort= sortr= stats trim multiline "
      "multiline-dotall null-data pcre2 encoding= threads= unrestricted no-messages search-zip type-list "
      "help version",
      ""}},
    {"sort",
     {"bdfgiMhnRrVcCmsuz", "kStT",
      "ignore-leading-blanks dictionary-order ignore-case general-numeric-sort ignore-nonprinting month-sort "
      "human-numeric-sort numeric-sort random-sort random-source= reverse sort= version-sort batch-size= "
      "check? merge key= field-separator= buffer-size= temporary-directory= parallel= stable unique "
      "zero-terminated debug files0-from= help version"}},
    // yq: the Python one (argparse, with jq's options) and the Go one (pflag), whichever is installed: no
    // in-place edits and no -s (slurp in one, a file per result in the other).
    {"yq",
     {"yYrjaSCMcneRhVP", "wfLoIp",
      "yaml-output yaml-roundtrip xml-output width= indentless-lists explicit-start explicit-end output-format= "
      "input-format= "
      "yaml-output-grammar-version= tab indent= arg= argjson= slurpfile= rawfile= args jsonargs from-file= "
      "raw-output join-output ascii-output sort-keys color-output monochrome-output compact-output null-input "
      "slurp raw-input exit-status seq stream help version"}},
    {"file",
     {"bcdEhiklLNnrsSvz0Z", "FmfeP",
      "brief checking-printout exclude= exclude-quiet= extension mime mime-type mime-encoding files-from= "
      "separator= no-buffer no-dereference dereference no-pad print0 raw special-files uncompress "
      "uncompress-noreport keep-going parameter= help version magic-file= apple"}},
    {"journalctl",
     {"kferqaxlmNh", "utpgSUoDMF",
      "unit= user-unit= boot# dmesg follow pager-end reverse output= catalog quiet all no-pager no-tail "
      "no-hostname since= until= priority= grep= case-sensitive? identifier= facility= system user merge "
      "directory= file= list-boots disk-usage utc full output-fields= field= fields cursor= after-cursor= "
      "show-cursor lines# header help version machine= namespace= exclude-identifier=",
      "", true, "bn"}},
    {"ss",
     {"hVnralopmiesZzbEOHtuwdxSM046T", "fAFN",
      "help version numeric resolve all listening options extended memory processes threads info tos cgroup "
      "tipcinfo summary bpf context contexts events dccp tcp udp raw unix sctp vsock xdp mptcp packet ipv4 "
      "ipv6 query= socket= family= filter= net= oneline no-header"}},
    {"dmesg",
     {"TtdkrxeHPuwWSpJ", "flFs",
      "ctime notime reltime show-delta decode human kernel userspace follow follow-new raw nopager color? "
      "level= facility= file= syslog buffer-size= force-prefix json time-format= since= until= help version",
      "L"}},
    {"lastlog", {"h", "btu", "before= time= user= help"}},
    {"sensors", {"ufAjvh", "c", "config-file= fahrenheit no-adapter bus-list help version"}},
    {"hostnamectl", {"hj", "", "static transient pretty no-ask-password json= help version"}},
    {"timedatectl", {"ah", "p", "no-pager all property= value monitor help version no-ask-password"}},
    {"dpkg",
     {"lLsSpC", "",
      "list listfiles status search print-avail get-selections print-architecture "
      "print-foreign-architectures audit admindir= no-pager help version",
      ""}},
    {"dig", {"46hmruv", "bcktpqxy", "", ""}},
};

// tree reads each word that begins with "-" letter by letter with a parser of its own: a valued letter takes
// the next word, wherever it stands in the cluster, and the cluster goes on. Long options are whole words
// with "=value" or the next word; "--" ends the options, and every other word is a folder. No output file,
// no HTML (with -R it writes a page into every folder), no listing read from a file.
bool tree_pass(const Args& args) {
  constexpr std::string_view kFlags = "adlfxpugshDFqNQrtvcUSnCXJAi";
  constexpr std::string_view kValued = "LPI";
  constexpr std::string_view kLongs =
      "help version noreport charset= filelimit= timefmt= dirsfirst filesfirst prune "
      "sort= du si inodes device gitignore noindent matchdirs ignore-case";
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view w = args[i++];
    if (w == "--") return true;
    if (w.size() < 2 || w[0] != '-') continue;
    if (w[1] == '-') {
      const std::size_t eq = w.find('=');
      char kind = 0;
      if (!long_option(kLongs, w.substr(2, eq == npos ? npos : eq - 2), kind)) return false;
      if (eq != npos && kind != '=') return false;
      if (eq == npos && kind == '=' && i++ >= args.size()) return false;
      continue;
    }
    for (const char c : w.substr(1)) {
      if (has(kFlags, c)) continue;
      if (!has(kValued, c) || i >= args.size()) return false;
      ++i;
    }
  }
  return true;
}

// sar (sysstat) reads most valued options as whole words: -f, -s and -e take the next word only when it
// does not begin with "-"; letters of a cluster take no value. No output file (-o).
bool sar_pass(const Args& args) {
  constexpr std::string_view kFlags = "AbBdFHhqrRSuvwWyzpt";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w.size() < 2 || w[0] != '-') continue;  // an interval, a count or a keyword such as ALL
    if (in(w, {"-I", "-P", "-m", "-n", "-j", "-i"})) {
      if (++i >= args.size()) return false;
      continue;
    }
    if (in(w, {"-f", "-s", "-e"})) {
      if (i + 1 < args.size() && !args[i + 1].starts_with('-')) ++i;
      continue;
    }
    if (w.starts_with("--")) {
      if (!(in(w, {"--human", "--pretty", "--help"}) || w.starts_with("--dev=") || w.starts_with("--fs=") ||
            w.starts_with("--iface=") || w.starts_with("--dec="))) {
        return false;
      }
      continue;
    }
    if (!std::all_of(w.begin() + 1, w.end(), [&](char c) { return has(kFlags, c); })) return false;
  }
  return true;
}

// Options only, no operand at all: an operand would be a new host name.
constexpr Spec kHostname{"aAdfiIsvVh", "",
                         "alias all-fqdns domain fqdn long ip-address all-ip-addresses short verbose help version"};

constexpr Spec kUniq{"cdDiuz", "fsw",
                     "count repeated all-repeated? group? ignore-case unique zero-terminated skip-fields= "
                     "skip-chars= check-chars= help version"};

// nslookup: without a name, or with "-", it reads its commands from standard input.
bool nslookup_pass(const Args& args) {
  static constexpr std::string_view kOptions[] = {"type",    "querytype", "query",   "q",         "class",  "port",
                                                  "timeout", "retry",     "debug",   "nodebug",   "d2",     "nod2",
                                                  "vc",      "novc",      "recurse", "norecurse", "search", "nosearch",
                                                  "domain",  "ndots",     "fail",    "nofail"};
  std::size_t operands = 0;
  for (const std::string_view a : args) {
    if (a.starts_with('-')) {
      const std::string_view name = a.substr(1, a.find('=') == npos ? npos : a.find('=') - 1);
      if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions)) return false;
      continue;
    }
    ++operands;
  }
  return operands >= 1 && operands <= 2;
}

// test and [: only the operators of a test; -v and -R look at variables, and a variable's subscript is
// evaluated as arithmetic, which can run commands.
bool test_pass(const Args& args) {
  static constexpr std::string_view kOperators[] = {
      "-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h",  "-k",  "-p",  "-r",  "-s",  "-t",  "-u",  "-w",  "-x", "-z",
      "-n", "-G", "-L", "-N", "-O", "-S", "-o", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};
  return std::all_of(args.begin(), args.end(), [](std::string_view a) {
    return a.size() < 2 || a[0] != '-' ||
           std::find(std::begin(kOperators), std::end(kOperators), a) != std::end(kOperators);
  });
}

constexpr std::string_view kJudged[] = {
    "qm",       "pct",         "ip",          "zfs",   "zpool",    "apt",    "rpm",        "dnf",
    "yum",      "sed",         "awk",         "dpkg",  "find",     "curl",   "wget",       "date",
    "hostname", "timedatectl", "hostnamectl", "mount", "pvesh",    "docker", "podman",     "systemctl",
    "service",  "kubectl",     "ifconfig",    "sort",  "uniq",     "grep",   "egrep",      "fgrep",
    "zgrep",    "rg",          "tree",        "yq",    "sar",      "file",   "journalctl", "ss",
    "dmesg",    "lastlog",     "sensors",     "dig",   "nslookup", "printf", "test",       "["};

}  // namespace

bool arguments_judged(std::string_view program) {
  return std::find(std::begin(kJudged), std::end(kJudged), program) != std::end(kJudged);
}

// nslookup reads queries and settings; top and htop read keys that kill, renice and write their settings.
bool reads_instructions_from_input(std::string_view program) { return in(program, {"nslookup", "top", "htop"}); }

bool program_arguments_pass(std::string_view program, const Args& args) {
  // An address anywhere is fetched: kubectl reads manifests (-f), rpm, dnf and yum packages from URLs.
  const bool address = std::any_of(args.begin(), args.end(), [](std::string_view a) { return contains(a, "://"); });
  if (address && in(program, {"kubectl", "rpm", "dnf", "yum", "apt"})) return false;
  if (program == "sed") return sed_pass(args);
  if (program == "awk") return awk_pass(args);
  if (program == "find") return find_pass(args);
  if (program == "ip") return ip_pass(args);
  if (program == "curl") return web_pass(args, kCurl);
  if (program == "wget") return web_pass(args, kWget);
  if (program == "date") return date_pass(args);
  if (program == "rpm") return rpm_pass(args);
  if (program == "docker" || program == "podman") return verb_pass(args, kDockerGlobal, kDockerVerbs);
  if (program == "systemctl") return verb_pass(args, kSystemctl, kSystemctlVerbs);
  if (program == "service") return verb_pass(args, kNoOptions, kSystemctlVerbs);
  if (program == "kubectl") return verb_pass(args, kKubectlRoot, kKubectlVerbs);
  if (program == "apt") return verb_pass(args, kApt, kAptVerbs);
  if (program == "dnf" || program == "yum") return verb_pass(args, kDnf, kDnfVerbs);
  if (program == "zfs") return verb_pass(args, kNoOptions, kZfsVerbs);
  if (program == "zpool") return verb_pass(args, kNoOptions, kZpoolVerbs);
  if (program == "qm" || program == "pct") return verb_pass(args, kNoOptions, kQmVerbs);
  if (program == "pvesh") return verb_pass(args, kNoOptions, kPveshVerbs);
  if (program == "mount") return args.empty();
  if (program == "ifconfig") {
    return args.empty() || (args.size() == 1 && (!args[0].starts_with('-') || in(args[0], {"-a", "-s", "-v"})));
  }
  const auto no_operands = [](const Parsed& p) { return p.operands.empty(); };
  if (program == "hostname") return options_pass(args, kHostname, no_operands);
  if (program == "hostnamectl" || program == "timedatectl") {
    const auto& spec = std::find_if(std::begin(kListed), std::end(kListed), [&](const Listed& l) {
                         return l.program == program;
                       })->spec;
    return options_pass(args, spec, no_operands);
  }
  if (program == "uniq") return options_pass(args, kUniq, [](const Parsed& p) { return p.operands.size() < 2; });
  if (program == "nslookup") return nslookup_pass(args);
  if (program == "tree") return tree_pass(args);
  if (program == "sar") return sar_pass(args);
  if (program == "printf") return args.empty() || !args[0].starts_with('-') || args[0] == "--";
  if (program == "test" || program == "[") return test_pass(args);
  for (const Listed& l : kListed) {
    if (l.program == program) return options_only(args, l.spec);
  }
  return !arguments_judged(program);
}

}  // namespace hal::agent
