// The body of local_open (the table is app/command_table.cpp).

#include <utility>

#include "app/command_bodies.hpp"
#include "app/local_state.hpp"
#include "core/local/shells.hpp"

namespace hal::app {
// Picks the shell: the first listed without an id, else the entry with exactly that id.
std::expected<model::LocalShell, Error> choose_shell(std::vector<model::LocalShell> shells,
                                                     const std::optional<std::string>& id) {
  if (!id) {
    if (shells.empty()) return std::unexpected(Error(UserError("shell.none")));
    return std::move(shells.front());
  }
  for (auto& s : shells) {
    if (s.id == *id) return std::move(s);
  }
  return std::unexpected(Error(UserError("shell.unknown").with_param("shell", *id)));
}

Reply local_open_blocking(rt::Runtime& runtime, const std::shared_ptr<LocalState>& state,
                          const std::optional<std::string>& shell_id, std::uint32_t cols, std::uint32_t rows,
                          session::ChannelPtr on_event) {
  auto shell = choose_shell(local::list_local_shells(), shell_id);
  if (!shell) return std::unexpected(std::move(shell.error()));
  const Uuid id = Uuid::random();
  session::FlowPtr flow = on_event ? on_event->flow() : nullptr;
  session::PumpHandle pump = session::spawn_session_event_pump(
      runtime, std::move(on_event), [state, id](session::SessionToken& token) { state->end(id, token); });
  auto opened = local::spawn_local_shell(*shell, local::local_start_dir(), cols, rows, pump.events, std::move(flow));
  pump.events = {};
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A shell that already ended (its pump delivered the closed frame) is refused and released here.
  (void)state->insert(id, *pump.token, std::move(*opened));
  return reply_text(id.to_string());
}

}  // namespace hal::app
