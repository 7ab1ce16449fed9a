// The error codes and the page's table of their texts (frontend/src/strings/errors.ts) name the same codes:
// each language of the table has a text for every code of kErrorCodes and of kOtherPlatformErrorCodes and for
// no other; every listed code is still sent by some source, and none of the other systems' codes is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/error_codes.hpp"

namespace {

namespace fs = std::filesystem;

fs::path source_root() { return fs::path(HALCYRA_TEST_DATA).parent_path().parent_path(); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of each language's block ("  en: {" up to its closing "  },"), by language. Read line by line: the
// table is too long for one regular expression over it.
std::map<std::string, std::set<std::string>> table_keys(const std::string& source) {
  std::map<std::string, std::set<std::string>> out;
  const std::regex opening(R"(^  ([a-z]{2}): \{$)");
  const std::regex key(R"(^    '([^']+)':)");
  std::set<std::string>* block = nullptr;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, opening)) {
      block = &out[m[1]];
    } else if (line.starts_with("  }")) {
      block = nullptr;
    } else if (block && std::regex_search(line, m, key)) {
      block->insert(m[1]);
    }
  }
  return out;
}

std::vector<std::string> difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::ranges::set_difference(a, b, std::back_inserter(out));
  return out;
}

TEST(ErrorCodes, ThePageHasATextForEveryCodeAndForNoOther) {
  std::set<std::string> codes(hal::kErrorCodes.begin(), hal::kErrorCodes.end());
  codes.insert(hal::kOtherPlatformErrorCodes.begin(), hal::kOtherPlatformErrorCodes.end());
  const auto tables = table_keys(read_text(source_root() / "frontend" / "src" / "strings" / "errors.ts"));
  ASSERT_TRUE(tables.contains("en")) << "no English block found in errors.ts: the pattern no longer matches it";
  for (const auto& [lang, keys] : tables) {
    EXPECT_EQ(difference(codes, keys), std::vector<std::string>{}) << lang << ": codes without a text";
    EXPECT_EQ(difference(keys, codes), std::vector<std::string>{}) << lang << ": texts of codes not in kErrorCodes";
  }
}

TEST(ErrorCodes, EveryListedCodeIsStillSentAndNoOtherSystemsCodeIs) {
  std::string sources;
  for (const char* layer : {"core", "app", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source_root() / layer)) {
      const auto ext = entry.path().extension();
      if (entry.path().filename() == "error_codes.hpp" || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
      sources += read_text(entry.path());
    }
  }
  auto quoted = [&](std::string_view code) { return sources.find('"' + std::string(code) + '"') != std::string::npos; };
  std::vector<std::string> unsent;
  for (const auto code : hal::kErrorCodes) {
    if (!quoted(code)) unsent.emplace_back(code);
  }
  EXPECT_EQ(unsent, std::vector<std::string>{}) << "listed codes that no source sends any more";
  for (const auto code : hal::kOtherPlatformErrorCodes) EXPECT_FALSE(quoted(code)) << code << " is sent here";
}

}  // namespace
