// The body of ssh_open (the table is app/command_table.cpp).

#include <utility>

#include "app/command_bodies.hpp"
#include "app/data_state.hpp"
#include "app/session_open.hpp"
#include "core/ssh/credentials.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh_session/session.hpp"
#include "core/store/connection_store.hpp"

namespace hal::app {
// The saved connection's jump hosts, outermost first, as copies taken under the store's lock.
std::expected<std::vector<model::Connection>, Error> jump_hosts(store::SharedStore& store, const Uuid& id) {
  // The lock is held until the return because the chain holds pointers into the tree, which
  // another thread could change once it is released. With copies, the caller can await the
  // connection without holding the lock.
  auto s = store.lock();
  auto chain = store::jump_chain(s->tree(), id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  std::vector<model::Connection> copies;
  copies.reserve(chain->size());
  for (const model::Connection* c : *chain) copies.push_back(*c);
  return copies;
}

// Everything that can fail locally comes first: the lookup, the target's credentials, the jump
// chain and the credentials of its hosts. A missing one therefore ends the command before any
// connection is attempted.
rt::Task<Reply> ssh_open(std::shared_ptr<SshCommandState> st, Uuid connection_id, std::optional<SecretString> secret,
                         bool remember, std::uint32_t cols, std::uint32_t rows, session::ChannelPtr on_event) {
  auto connection = store::find_connection(st->data.store, connection_id, model::Protocol::Ssh);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  session::SessionInfo info{connection->name, connection->host, 1.0f, session::SessionKind::ssh};
  std::optional<SecretString> typed = secret;  // kept for saving after the open

  auto credential = ssh::resolve_credentials(st->data.vault, *connection, std::move(secret));
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  auto jumps = jump_hosts(st->data.store, connection_id);
  if (!jumps) co_return std::unexpected(std::move(jumps.error()));
  std::vector<ssh::SshHop> hops;
  for (const model::Connection& jump : *jumps) {
    // The typed secret is meant for the target alone, so a jump host is resolved without one. A
    // failure is wrapped with the jump's name, since the user would otherwise not know which host
    // of the chain lacks credentials.
    auto hop_credential = ssh::resolve_credentials(st->data.vault, jump, std::nullopt);
    if (!hop_credential) {
      co_return std::unexpected(
          UserError("ssh.jumpCredential").with_param("name", jump.name).with_source(std::move(hop_credential.error())));
    }
    // The order of the chain is kept: a target reached through A and then B gives the hops A, B.
    // With no jump hosts the list stays empty.
    hops.push_back(ssh::hop_of(jump, std::move(*hop_credential)));
  }

  SessionOpen opening(st->runtime, st->sessions, std::move(on_event));
  // The values are matched by position, and cols and rows have the same type, so swapping them
  // would still compile. The hops and the credential are moved out here and must not be used
  // afterwards.
  ssh::SshOpenRequest request{connection->host,
                              connection->username,
                              std::move(hops),
                              connection->tunnels,
                              std::move(*credential),
                              cols,
                              rows,
                              connection->port,
                              opening.flow(),
                              st->runtime.session_executor()};
  // A named context: g++ 12 destroys a temporary argument of a coroutine call inside co_await twice.
  ssh::HopContext context{&st->config, ssh::known_hosts_verifier(st->data.known_hosts), opening.events()};
  auto opened = co_await ssh_session::SshSession::open(std::move(request), std::move(context));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  Reply reply = opening.register_session(std::move(*opened), std::move(info));
  // Reached only after a successful open, so a secret typed for a failed attempt is not saved by
  // this command. The reply is already built, so the outcome of saving does not change it.
  opening.remember_secret(st->data.vault, connection_id, std::move(typed), remember, "halcyra::ssh", "secret");
  co_return reply;
}

}  // namespace hal::app
