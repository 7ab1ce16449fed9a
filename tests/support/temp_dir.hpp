#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when dropped.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace hal::testing {

class TempDir {
 public:
  // `prefix` names the folder; `perms`, when given, replaces mkdtemp's 0700.
  explicit TempDir(const std::string& prefix = "halcyra-test",
                   std::filesystem::perms perms = std::filesystem::perms::unknown) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    if (perms != std::filesystem::perms::unknown) std::filesystem::permissions(path_, perms);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hal::testing
