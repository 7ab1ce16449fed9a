#include <sodium.h>

#include "app/commands.hpp"
#include "app/mcp/mcp.hpp"
#include "core/copilot/state.hpp"
#include "core/model/copilot_settings.hpp"

namespace hal::app {

void register_mcp_commands(Dispatcher& d, copilot::CopilotApp& app) {
  // A new bearer token, in force from the next request on; the connections opened with the old one close.
  d.add<>("mcp_regenerate_token", Exec::Task, {}, [&app]() -> rt::Task<Reply> {
    std::string token = model::new_mcp_token();
    app.state->update([&](model::Settings& s) {
      s.mcpToken.swap(token);
      return 0;
    });
    sodium_memzero(token.data(), token.size());
    mcp::mcp_drop_connections(app);
    if (auto saved = app.state->save_settings(); !saved) co_return std::unexpected(std::move(saved.error()));
    co_return copilot::settings_view_json(app);
  });
}

}  // namespace hal::app
