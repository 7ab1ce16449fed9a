#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "core/import/import.hpp"
#include "core/import/putty.hpp"

namespace hal::app {
void register_import_commands(Dispatcher& d, DataState& s) {
  using model::ImportItem;
  using model::ImportSource;
  d.add<>("import_sources", Exec::Inline, {}, [] { return reply_record(import::import_sources_list()); });
  // The preview reads a file or a folder of files: on the blocking pool, so that a large file or a slow folder
  // does not hold the window.
  d.add<ImportSource, Opt<std::string>>(
      "import_preview", Exec::Blocking, {"source", "path"},
      [&s](ImportSource source, const std::optional<std::string>& path) {
        const auto folder = source == ImportSource::Putty ? import::putty_sessions_folder() : std::filesystem::path();
        return reply_of(import::import_preview(s.store, source, path, folder));
      });
  d.add<std::vector<ImportItem>, std::string>(
      "import_apply", Exec::Inline, {"items", "rootName"},
      [&s](const std::vector<ImportItem>& items, const std::string& root_name) {
        return reply_of(import::import_apply(s.vault, s.store, items, root_name));
      });
}

}  // namespace hal::app
