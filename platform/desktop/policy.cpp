/*
 * Cuts a policy at its semicolons, extends or adds the script directive and joins the pieces
 * again; separately, tests URLs against the app origin by prefix. The helpers return views into
 * the caller's text, so their results are valid only while that text lives. Nothing is kept
 * between calls.
 */
#include "platform/desktop/policy.hpp"

#include <algorithm>
#include <vector>

namespace hal::desktop {
namespace {

constexpr std::string_view kBlank = " \t\r\n";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Without a blank the search gives npos and substr takes the whole directive, so a bare name works
// too.
std::string_view name_of(std::string_view directive) { return directive.substr(0, directive.find_first_of(kBlank)); }

std::vector<std::string_view> sources_of(std::string_view directive) {
  std::vector<std::string_view> out;
  auto rest = directive.substr(name_of(directive).size());
  while (!(rest = trim(rest)).empty()) {
    auto end = std::min(rest.find_first_of(kBlank), rest.size());
    out.push_back(rest.substr(0, end));
    rest = rest.substr(end);
  }
  return out;
}

}  // namespace

std::string content_security_policy(std::string_view policy, std::span<const std::string_view> script_hashes) {
  if (script_hashes.empty()) return std::string(policy);
  std::vector<std::string> directives;
  std::string_view default_src;
  bool has_script_src = false;
  // The last piece ends at the text's size, start then passes it and the loop stops: for "a; b"
  // (size 4) start goes 0, 2, 5.
  for (std::size_t start = 0; start <= policy.size();) {
    auto end = std::min(policy.find(';', start), policy.size());
    auto directive = trim(policy.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::string text(directive);
    if (name_of(directive) == "default-src") default_src = directive;
    if (name_of(directive) == "script-src") {
      has_script_src = true;
      auto present = sources_of(directive);
      for (auto hash : script_hashes) {
        if (std::ranges::find(present, hash) == present.end()) text += " " + std::string(hash);
      }
    }
    directives.push_back(std::move(text));
  }
  if (!has_script_src) {
    std::string text = "script-src";
    // A script-src replaces default-src for scripts, so the sources are copied: "default-src
    // 'self' app:" gives "script-src 'self' app:" before the hashes.
    auto inherited = default_src.empty() ? std::vector<std::string_view>{"'self'"} : sources_of(default_src);
    for (auto s : inherited) text += " " + std::string(s);
    for (auto hash : script_hashes) {
      if (std::ranges::find(inherited, hash) == inherited.end()) text += " " + std::string(hash);
    }
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

bool is_app_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  auto rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace hal::desktop
