#pragma once
// The saved-connections tree: two flat lists, folders and connections, linked only by the ids they hold.

#include <optional>
#include <string>
#include <vector>

#include "core/model/connection.hpp"
#include "core/model/mapping.hpp"

namespace hal::model {

struct Folder {
  Uuid id;
  std::optional<Uuid> parentId;  // none: the top level
  std::string name;
  friend bool operator==(const Folder&, const Folder&) = default;
};

// The content of "connections.json". Both keys are required: only a missing file stands for the empty tree.
struct Tree {
  std::vector<Folder> folders;
  std::vector<Connection> connections;
  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace hal::model

template <>
struct hal::json::Record<hal::model::Folder> {
  using T = hal::model::Folder;
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("parentId", &T::parentId),
      field("name", &T::name),
  };
};

template <>
struct hal::json::Record<hal::model::Tree> {
  using T = hal::model::Tree;
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields = std::tuple{
      field("folders", &T::folders),
      field("connections", &T::connections),
  };
};
