// The bodies of the RDP commands (the table is app/command_table.cpp): the open, and the session by its id.

#include <utility>

#include "app/command_bodies.hpp"
#include "app/data_state.hpp"
#include "app/rdp_client.hpp"
#include "app/session_open.hpp"
#include "core/log/log.hpp"
#include "core/rdp/command.hpp"
#include "core/rdp/session.hpp"
#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"

namespace hal::app {
rt::Task<Reply> rdp_open(std::shared_ptr<RdpCommandState> st, Uuid connection_id, std::optional<SecretString> secret,
                         bool remember, std::optional<std::uint16_t> width, std::optional<std::uint16_t> height,
                         session::ChannelPtr on_event, std::optional<bool> accept_new) {
  auto connection = store::find_connection(st->data.store, connection_id, model::Protocol::Rdp);
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  // A typed secret that is empty counts as none: it never reaches the server and is never saved.
  if (secret && secret->empty()) secret.reset();
  std::optional<SecretString> password = secret;
  if (!password) password = vault::saved_secret(st->data.vault, connection_id);
  if (!password) co_return std::unexpected(Error(UserError("auth.passwordRequired")));

  rdp::RdpConnectParams params;
  params.host = connection->host;
  params.username = connection->username;
  params.password = std::move(*password);
  params.domain = connection->rdp.domain;
  params.port = connection->port;
  params.width = width.value_or(connection->rdp.width);
  params.height = height.value_or(connection->rdp.height);
  params.accept_new_certificate = accept_new.value_or(false);
  session::SessionInfo info{connection->name, connection->host, 1.0f, session::SessionKind::rdp};

  SessionOpen opening(st->runtime, st->sessions, std::move(on_event));
  rdp::RdpEnvironment env{&st->data.rdp_trust, st->setup.resolver, st->setup.config_dir, opening.flow()};
  rdp::RdpConnectFn connect = st->setup.connect;
  if (connect == nullptr) {
    auto client = rdp_client();
    if (!client) {
      log::warn("halcyra::rdp", client.error().display());
      co_return std::unexpected(std::move(client.error()));
    }
    connect = *client;
  }
  auto opened = co_await connect(std::move(params), std::move(env), opening.events());
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // A session whose pump already stopped is not registered; dropping its entry ends it.
  Reply reply = opening.register_session(std::move(*opened), std::move(info));
  opening.remember_secret(st->data.vault, connection_id, std::move(secret), remember, "halcyra::rdp", "password");
  co_return reply;
}

}  // namespace hal::app
