#pragma once
// read_json_file<T>: reads a JSON file into a store's data with the record reader of the mapping layer.

#include "core/model/mapping.hpp"
#include "core/runtime/file_io.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

namespace hal {

// A missing file (or missing folder on the path) gives T{}; other read failures are "file.read"
// {path}, parse failures (an empty file, trailing characters, a byte-order mark) "file.parse" {path}.
template <class T>
[[nodiscard]] std::expected<Loaded<T>, Error> read_json_file(std::filesystem::path path) {
  return read_json_file_with(std::move(path), [](std::string_view bytes) { return json::from_slice<T>(bytes); });
}

}  // namespace hal
