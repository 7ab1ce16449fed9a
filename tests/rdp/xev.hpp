#pragma once
// What an xev window on a test display received, read back from xev's output.

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace hal::rdp::test {

// xev's pointer and key events, one short line each: "motion 200,100", "press 3", "release 3",
// "key+ Control_L", "key- Control_L" (root coordinates).
inline std::vector<std::string> xev_events(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> out;
  std::string line, kind;
  while (std::getline(in, line)) {
    if (line.starts_with("MotionNotify")) kind = "motion";
    else if (line.starts_with("ButtonPress")) kind = "press";
    else if (line.starts_with("ButtonRelease")) kind = "release";
    else if (line.starts_with("KeyPress")) kind = "key+";
    else if (line.starts_with("KeyRelease")) kind = "key-";
    else if (line.empty() || line[0] != ' ') kind.clear();
    if (kind.empty()) continue;
    if (kind == "motion") {
      if (auto at = line.find("root:("); at != std::string::npos) {
        const auto end = line.find(')', at);
        out.push_back("motion " + line.substr(at + 6, end - at - 6));
      }
    } else if (kind == "press" || kind == "release") {
      if (auto at = line.find("button "); at != std::string::npos && line.find("state") != std::string::npos) {
        out.push_back(kind + " " + line.substr(at + 7, line.find(',', at) - at - 7));
      }
    } else if (auto at = line.find("(keysym "); at != std::string::npos) {
      const auto name = line.find(", ", at) + 2;
      out.push_back(kind + " " + line.substr(name, line.find(')', name) - name));
    }
  }
  return out;
}

// The events after the first `skip` ones, of the given kinds only.
inline std::vector<std::string> events_since(const std::vector<std::string>& all, std::size_t skip,
                                             std::initializer_list<std::string_view> kinds) {
  std::vector<std::string> out;
  for (std::size_t i = skip; i < all.size(); ++i) {
    for (auto k : kinds) {
      if (all[i].starts_with(k)) out.push_back(all[i]);
    }
  }
  return out;
}

}  // namespace hal::rdp::test
