// The body of serial_open (the table is app/command_table.cpp).

#include <utility>

#include "app/command_bodies.hpp"
#include "app/data_state.hpp"
#include "app/local_state.hpp"
#include "core/serial/ports.hpp"

namespace hal::app {
Reply serial_open_blocking(rt::Runtime& runtime, const std::shared_ptr<SerialState>& state, const std::string& port,
                           const model::SerialOptions& options, session::ChannelPtr on_event) {
  const Uuid id = Uuid::random();
  session::FlowPtr flow = on_event ? on_event->flow() : nullptr;
  session::PumpHandle pump = session::spawn_session_event_pump(
      runtime, std::move(on_event), [state, id](session::SessionToken& token) { state->end(id, token); });
  auto opened = serial::open_serial_port(port, options, pump.events, std::move(flow));
  pump.events = {};
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A port that already ended (its pump delivered the closed frame) is refused and released here.
  (void)state->insert(id, *pump.token, std::move(*opened));
  return reply_text(id.to_string());
}

}  // namespace hal::app
