#pragma once
// A stand-in for the desktop's file manager: a `.desktop` file under an XDG_DATA_HOME whose program writes the
// folder it is given (its one argument) to a record file, named the default handler of folders
// ("inode/directory") in the XDG_CONFIG_HOME's mimeapps.list. No file manager is ever started.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace hal::testing {

class FolderHandler {
 public:
  // The program and its record go into `dir`.
  FolderHandler(const std::filesystem::path& dir, const std::filesystem::path& data_home,
                const std::filesystem::path& config_home)
      : record_(dir / "opened-folder") {
    namespace fs = std::filesystem;
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    const fs::path program = dir / "record-folder";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record_.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(data_home / "applications" / "halcyra-test-folder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test\nExec=" << program.string()
        << " %f\nMimeType=inode/directory;\nNoDisplay=true\n";
    std::ofstream(config_home / "mimeapps.list")
        << "[Default Applications]\ninode/directory=halcyra-test-folder.desktop\n";
  }

  // The folder the handler was last given ("" before any).
  [[nodiscard]] std::string opened() const {
    std::ifstream in(record_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void forget() const { std::filesystem::remove(record_); }

 private:
  std::filesystem::path record_;
};

}  // namespace hal::testing
