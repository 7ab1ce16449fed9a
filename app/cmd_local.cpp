// The body of local_open (the table is app/command_table.cpp).

#include <utility>

#include "app/command_bodies.hpp"
#include "app/session_open.hpp"
#include "core/local/session.hpp"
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

Reply local_open_blocking(rt::Runtime& runtime, const std::shared_ptr<session::Registry>& sessions,
                          const std::optional<std::string>& shell_id, std::uint32_t cols, std::uint32_t rows,
                          session::ChannelPtr on_event) {
  auto shell = choose_shell(local::list_local_shells(), shell_id);
  if (!shell) return std::unexpected(std::move(shell.error()));
  SessionOpen opening(runtime, sessions, std::move(on_event));
  auto opened = local::spawn_local_shell(*shell, local::local_start_dir(), cols, rows, opening.take_events(),
                                         opening.flow());
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A shell that already ended (its pump delivered the closed frame) is refused and released here.
  return opening.register_session(std::move(*opened));
}

}  // namespace hal::app
