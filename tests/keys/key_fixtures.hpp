#pragma once
// Key files made at test time by the real tools (ssh-keygen, openssl, puttygen) in a temporary folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace hal::keys::testing {

class ToolFolder {
 public:
  ToolFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halcyra-keys-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
  }
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;
  ~ToolFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs a shell command in the folder, with HOME set to a folder of its own (puttygen keeps its random
  // seed there); gives its standard output, or throws when it fails.
  std::string run(const std::string& command) const {
    const std::string full = "cd '" + dir_.string() + "' && HOME='" + (dir_ / "home").string() + "' " + command;
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = pclose(pipe);
    if (status != 0) throw std::runtime_error("command failed: " + command);
    return out;
  }

  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }

  [[nodiscard]] std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
};

// The text without the line feeds at its end.
inline std::string chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The second field of `ssh-keygen -l` for a public-key file: the SHA-256 fingerprint.
inline std::string keygen_fingerprint(const ToolFolder& tools, const std::string& public_file) {
  std::istringstream line(tools.run("ssh-keygen -l -E sha256 -f " + public_file));
  std::string bits, fingerprint;
  line >> bits >> fingerprint;
  return fingerprint;
}

}  // namespace hal::keys::testing
