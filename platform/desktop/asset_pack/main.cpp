// halcyra_asset_pack DIR OUT.cpp FUNCTION
// Writes a C++ source that defines `const hal::desktop::AssetTable& FUNCTION()` holding every file under DIR,
// each Brotli-compressed, keyed by "/" and its path under DIR; FUNCTION may carry a namespace ("ns::name").
// The table also lists the policy hash ("'sha256-...'") of every script file.

#include "platform/desktop/assets.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string data;
};

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

std::string script_hash(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

int fail(const std::string& message) {
  std::fprintf(stderr, "halcyra_asset_pack: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: halcyra_asset_pack DIR OUT.cpp FUNCTION");
  if (sodium_init() < 0) return fail("libsodium failed to start");
  const fs::path dir = argv[1];
  const fs::path out_path = argv[2];
  const std::string function = argv[3];

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("not a folder: " + dir.string());
  std::vector<File> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("cannot read " + it->path().string());
    files.push_back({"/" + it->path().lexically_relative(dir).generic_string(), std::move(data)});
  }
  if (ec) return fail("cannot list " + dir.string() + ": " + ec.message());
  std::ranges::sort(files, {}, &File::key);

  std::string ns;
  std::string name = function;
  if (auto pos = function.rfind("::"); pos != std::string::npos) {
    ns = function.substr(0, pos);
    name = function.substr(pos + 2);
  }

  std::ostringstream src;
  src << "// Written by halcyra_asset_pack from " << dir.filename().string() << "; do not edit.\n"
      << "#include \"platform/desktop/assets.hpp\"\n\n#include <cstdint>\n#include <string_view>\n\nnamespace {\n\n";
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string packed = hal::desktop::compress(files[i].data);
    src << "constexpr std::uint8_t k" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
    }
    src << "\n};\n";
    if (is_script(files[i].key)) hashes.push_back(script_hash(files[i].data));
  }
  if (!files.empty()) {
    src << "\nconstexpr hal::desktop::Asset kAssets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      src << "    {\"" << escape(files[i].key) << "\", \"" << hal::desktop::content_type_for(files[i].key) << "\", {k"
          << i << ", sizeof k" << i << "}, " << files[i].data.size() << "u},\n";
    }
    src << "};\n";
  }
  if (!hashes.empty()) {
    src << "\nconstexpr std::string_view kHashes[] = {\n";
    for (const auto& h : hashes) src << "    \"" << h << "\",\n";
    src << "};\n";
  }
  src << "\n}  // namespace\n\n";
  if (!ns.empty()) src << "namespace " << ns << " {\n\n";
  src << "const hal::desktop::AssetTable& " << name << "() {\n"
      << "  static const hal::desktop::AssetTable table{" << (files.empty() ? "{}" : "kAssets") << ", "
      << (hashes.empty() ? "{}" : "kHashes") << "};\n  return table;\n}\n";
  if (!ns.empty()) src << "\n}  // namespace " << ns << "\n";

  // Written through a temporary file so that a failed run never leaves half a source behind.
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out.good()) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) return fail("cannot write " + out_path.string() + ": " + ec.message());
  return 0;
}
