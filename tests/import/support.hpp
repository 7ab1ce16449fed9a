#pragma once
// Helpers of the import tests: writing fixture files and reading previews in their JSON form.

#include <string>
#include <string_view>

#include "core/model/error.hpp"
#include "core/model/import_records.hpp"
#include "core/model/mapping.hpp"
#include "tests/support/files.hpp"

namespace hal::testing {

// The error's parts as a JSON list, or "ok".
template <class T>
std::string parts_of(const std::expected<T, Error>& result) {
  if (result) return "ok";
  std::string out;
  write_parts_json(out, error_parts(result.error()));
  return out;
}

inline std::string json_of(const model::ImportPreview& preview) { return json::serialize(preview); }

}  // namespace hal::testing
