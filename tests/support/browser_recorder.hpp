#pragma once
// A stand-in for the desktop's web browser: a `.desktop` file under a private XDG_DATA_HOME whose program
// appends each URL it is given (its one argument) to a file, named the default handler of http and https in a
// private XDG_CONFIG_HOME's mimeapps.list. No real browser is ever started. `environment()` is what a process
// (this one, or a window the test starts) needs in its environment to use it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace hal::testing {

class BrowserRecorder {
 public:
  // With its own XDG folders under a temporary folder.
  BrowserRecorder() : BrowserRecorder({}, {}) {}
  // Into given XDG folders (a window's, say); the program and its record stay in the temporary folder.
  BrowserRecorder(std::filesystem::path data_home, std::filesystem::path config_home)
      : dir_("halcyra-browser"), data_home_(data_home.empty() ? dir_.path() / "data" : std::move(data_home)),
        config_home_(config_home.empty() ? dir_.path() / "config" : std::move(config_home)) {
    namespace fs = std::filesystem;
    const fs::path root = dir_.path();
    fs::create_directories(data_home_ / "applications");
    fs::create_directories(config_home_);
    const fs::path program = root / "recorder";
    // Each call writes its argument count and its first argument, so that a split or a shell would show.
    std::ofstream(program) << "#!/bin/sh\n"
                              "{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$1\"; } >> '"
                           << (root / "opened").string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(data_home_ / "applications" / "halcyra-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << program.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(config_home_ / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=halcyra-recorder.desktop\n"
           "x-scheme-handler/https=halcyra-recorder.desktop\n";
  }

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"XDG_DATA_HOME", data_home_.string()}, {"XDG_CONFIG_HOME", config_home_.string()}};
  }

  [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path(); }

  // Every call so far, as (argument count, first argument).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> calls() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(dir_.path() / "opened");
    std::string count, url;
    while (std::getline(in, count) && std::getline(in, url)) out.emplace_back(count, url);
    return out;
  }

  // Waits until at least `n` calls were recorded (the launcher starts the program and does not wait for it).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> wait_for(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = calls();
      if (got.size() >= n || std::chrono::steady_clock::now() > until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path data_home_;
  std::filesystem::path config_home_;
};

}  // namespace hal::testing
