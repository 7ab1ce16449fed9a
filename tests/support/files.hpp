#pragma once
// Reading and writing a test's files whole, as bytes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace hal::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hal::testing
