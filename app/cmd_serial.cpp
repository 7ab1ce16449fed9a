// The serial commands: serial_ports and serial_open (on the blocking pool), and
// serial_write, serial_break and serial_close (inline).

#include <utility>

#include "app/commands.hpp"
#include "app/data_state.hpp"
#include "app/local_state.hpp"
#include "core/serial/ports.hpp"

namespace hal::app {
namespace {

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

}  // namespace

void register_serial_commands(Dispatcher& d, rt::Runtime& runtime, DataState& data, std::shared_ptr<SerialState> state) {
  // Listing and opening run on the blocking pool.
  d.add<>("serial_ports", Exec::Blocking, {}, [] { return reply_record(serial::list_serial_ports()); });
  d.add<Uuid, ChannelArg>("serial_open", Exec::Blocking, {"connectionId", "onEvent"},
                          [&runtime, &data, state](Uuid connection_id, session::ChannelPtr on_event) -> Reply {
                            auto connection = store::find_connection(data.store, connection_id, model::Protocol::Serial);
                            if (!connection) return std::unexpected(std::move(connection.error()));
                            return serial_open_blocking(runtime, state, connection->host, connection->serial,
                                                        std::move(on_event));
                          });
  d.add<Uuid, std::string>("serial_write", Exec::Inline, {"sessionId", "data"}, [state](Uuid id, std::string bytes) {
    (void)state->with(id, [&](serial::SerialSession& s) { s.write(std::move(bytes)); });
    return reply_null();
  });
  d.add<Uuid>("serial_break", Exec::Inline, {"sessionId"}, [state](Uuid id) {
    (void)state->with(id, [](serial::SerialSession& s) { s.send_break(); });
    return reply_null();
  });
  d.add<Uuid>("serial_close", Exec::Inline, {"sessionId"}, [state](Uuid id) {
    (void)state->take(id);
    return reply_null();
  });
}

}  // namespace hal::app
