#pragma once
// The table of files the window serves under app://localhost/: each file is kept Brotli-compressed in the
// executable and decompressed when the page asks for it. Tables are written by the asset packer at build
// time (cmake/Assets.cmake); the packer also works out the policy hash of every script file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace hal::desktop {

struct Asset {
  std::string_view path;          // the key: "/index.html", "/assets/index-1a2b.js"
  std::string_view content_type;  // the Content-Type it is served with
  std::span<const std::uint8_t> compressed;  // a Brotli stream
  std::size_t size = 0;           // the size of the decompressed file
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by path
  // The policy source of each script file, "'sha256-" + Base64 of its SHA-256 digest + "'", in path order.
  std::span<const std::string_view> script_hashes;

  // The entry of an exact path, or nullptr.
  [[nodiscard]] const Asset* find(std::string_view path) const;
};

// The decompressed bytes of an asset; an error text when the stream is damaged or does not have the stored size.
[[nodiscard]] std::expected<std::string, std::string> decompress(const Asset& asset);

// Brotli at the highest quality: how the packer stores a file.
[[nodiscard]] std::string compress(std::string_view data);

// The Content-Type a file is served with, chosen by its extension (text types carry "; charset=utf-8");
// "application/octet-stream" for an unknown extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace hal::desktop
