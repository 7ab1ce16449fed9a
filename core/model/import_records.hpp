#pragma once
// Saved command snippets, and the records of importing saved sessions from other terminal programs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/connection.hpp"
#include "core/model/mapping.hpp"

namespace hal::model {

// A saved command; "snippets.json" holds a list of them.
struct Snippet {
  Uuid id;
  std::string name;
  std::string command;
  bool enter = false;  // followed by the Enter key
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

enum class ImportSource { Mobaxterm, Putty };
enum class Note { PasswordNotImported, PpkKey };

// One session that the import can create.
struct ImportItem {
  std::vector<std::string> folder;  // the folder path in the source, outermost first
  std::string name;
  Protocol protocol = Protocol::Ssh;
  std::string host;
  std::uint16_t port = 0;
  std::string username;  // empty when the source names none
  std::optional<std::string> keyPath;
  std::vector<Note> notes;
  bool duplicate = false;  // the store already holds a matching connection
  friend bool operator==(const ImportItem&, const ImportItem&) = default;
};

enum class SkipReason { UnsupportedType, NoHost };

// One session that the preview left out.
struct SkippedItem {
  std::vector<std::string> folder;
  std::string name;
  std::string kind;  // the source's own name for the session's type
  SkipReason reason = SkipReason::UnsupportedType;
};

struct ImportPreview {
  std::vector<ImportItem> items;
  std::vector<SkippedItem> skipped;
};

}  // namespace hal::model

template <>
struct hal::json::Record<hal::model::Snippet> {
  using T = hal::model::Snippet;
  static constexpr std::string_view name = "Snippet";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("command", &T::command),
      field("enter", &T::enter),
  };
};

template <>
struct hal::json::EnumNames<hal::model::ImportSource> {
  static constexpr std::array<std::string_view, 2> names{"mobaxterm", "putty"};
};
template <>
struct hal::json::EnumNames<hal::model::Note> {
  static constexpr std::array<std::string_view, 2> names{"passwordNotImported", "ppkKey"};
};
template <>
struct hal::json::EnumNames<hal::model::SkipReason> {
  static constexpr std::array<std::string_view, 2> names{"unsupportedType", "noHost"};
};

template <>
struct hal::json::Record<hal::model::ImportItem> {
  using T = hal::model::ImportItem;
  static constexpr std::string_view name = "ImportItem";
  static constexpr auto fields = std::tuple{
      field("folder", &T::folder),   field("name", &T::name),   field("protocol", &T::protocol),
      field("host", &T::host),       field("port", &T::port),   field("username", &T::username),
      field("keyPath", &T::keyPath), field("notes", &T::notes), field("duplicate", &T::duplicate),
  };
};

template <>
struct hal::json::Record<hal::model::SkippedItem> {
  using T = hal::model::SkippedItem;
  static constexpr std::string_view name = "SkippedItem";
  static constexpr auto fields = std::tuple{
      field("folder", &T::folder),
      field("name", &T::name),
      field("kind", &T::kind),
      field("reason", &T::reason),
  };
};

template <>
struct hal::json::Record<hal::model::ImportPreview> {
  using T = hal::model::ImportPreview;
  static constexpr std::string_view name = "ImportPreview";
  static constexpr auto fields = std::tuple{field("items", &T::items), field("skipped", &T::skipped)};
};
