/*
 * Finds embedded files by path, unpacks them and picks their content type; compress() is the
 * matching packing half. A stored stream goes with its unpacked size, which decompress() uses both
 * to size its buffer and to check the result. Entries point into data held elsewhere, while
 * unpacked bytes are returned as a new string.
 */
#include "platform/desktop/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace hal::desktop {

// A binary search, so an unsorted table would miss entries. The search gives the first path not
// below the wanted one: with "/a.js" and "/c.js", "/b.js" lands on "/c.js", and the equality test
// turns that into nullptr.
const Asset* AssetTable::find(std::string_view path) const {
  auto it = std::ranges::lower_bound(assets, path, {}, &Asset::path);
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream that is too long
  // fails in the decoder; one that is too short succeeds, and only the size comparison catches it.
  std::size_t decoded = asset.size;
  // An empty output buffer still needs a valid pointer for the decoder.
  std::uint8_t dummy = 0;
  std::uint8_t* target = asset.size == 0 ? &dummy : reinterpret_cast<std::uint8_t*>(out.data());
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded, target);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected("damaged asset " + std::string(asset.path));
  }
  return out;
}

std::string compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = 16;  // the bound is 0 only for inputs too large to bound; empty input needs 1 byte
  std::string out(size, '\0');
  // Holds the buffer's capacity before the call and the stream's length after it, so the resize
  // cuts off the unused tail.
  std::size_t encoded = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &encoded,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(encoded);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // The folder part goes first, so that a dot in it is not taken for an extension: "/v1.2/readme"
  // has none and gets the fallback type. The last dot counts, so "app.js.map" is looked up as
  // ".map".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // Only ASCII capitals change, whatever the locale: ".PNG" becomes ".png".
    std::ranges::transform(ext, ext.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    for (const auto& [e, type] : types) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace hal::desktop
