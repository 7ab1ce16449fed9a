// The body of serial_open (the table is app/command_table.cpp).

#include <utility>

#include "app/command_bodies.hpp"
#include "app/data_state.hpp"
#include "app/session_open.hpp"
#include "core/serial/ports.hpp"
#include "core/serial/session.hpp"
#include "core/store/commands.hpp"

namespace hal::app {
Reply serial_open_blocking(rt::Runtime& runtime, DataState& data, const std::shared_ptr<session::Registry>& sessions,
                           const Uuid& connection_id, session::ChannelPtr on_event) {
  auto connection = store::find_connection(data.store, connection_id, model::Protocol::Serial);
  if (!connection) return std::unexpected(std::move(connection.error()));
  SessionOpen opening(runtime, sessions, std::move(on_event));
  auto opened = serial::open_serial_port(connection->host, connection->serial, opening.take_events(), opening.flow());
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A port that already ended (its pump delivered the closed frame) is refused and released here.
  return opening.register_session(std::move(*opened));
}

}  // namespace hal::app
