#pragma once
// One RDP session on its own thread ("rdp-session"), which owns its FreeRDP instance from creation to
// release, since FreeRDP's calls block: the connect with the server-key pin before CredSSP, then the loop
// that decodes the server's updates into the framebuffer, streams the changed regions as Frame events and
// carries out the session's commands, and at the end exactly one Closed event.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/model/error.hpp"
#include "core/model/secret.hpp"
#include "core/net/resolver.hpp"
#include "core/rdp/command.hpp"
#include "core/runtime/locked.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/event.hpp"
#include "core/session/flow.hpp"
#include "core/store/trust_store.hpp"

namespace hal::rdp {

// What an open hands to the connect (never logged).
struct RdpConnectParams {
  std::string host;  // as written in the connection
  std::string username;
  SecretString password;
  std::optional<std::string> domain;
  std::uint16_t port = 3389;
  std::uint16_t width = 1280, height = 800;
  bool accept_new_certificate = false;
};

struct RdpEnvironment {
  Locked<store::TrustStore>* trust = nullptr;  // the RDP trust store; outlives every session
  net::Resolver resolver = net::system_resolver();
  std::filesystem::path config_dir;  // FreeRDP's own folder (it keeps nothing of ours there)
  session::FlowPtr flow;             // the tab channel's flow, or none
};

// Resolves the host, then connects, pins and logs in on the session's new thread; on success that thread
// runs the session and the result is the session map's entry. A failure leaves nothing running (notices
// pushed before it stay delivered).
[[nodiscard]] rt::Task<std::expected<RdpSession, Error>> rdp_connect(RdpConnectParams params, RdpEnvironment env,
                                                                     rt::Sender<session::SessionEvent> events);

// rdp_connect's type, and the C name under which the RDP module (libhalcyra-rdp.so) hands it out: a function
// without arguments that returns it.
using RdpConnectFn = rt::Task<std::expected<RdpSession, Error>> (*)(RdpConnectParams, RdpEnvironment,
                                                                    rt::Sender<session::SessionEvent>);
inline constexpr const char* kRdpModuleEntry = "halcyra_rdp_connect_entry";
inline constexpr const char* kRdpModuleFile = "libhalcyra-rdp.so";

// How many undelivered bytes hold back the next Frame: two full frames of the desktop, at least 4 MiB.
[[nodiscard]] std::uint64_t frame_bound(std::uint32_t width, std::uint32_t height) noexcept;

// Routes FreeRDP's log to ours (warnings and errors only) and registers its built-in channels; once per
// process, before any other FreeRDP call. rdp_connect calls it.
void init_freerdp_once();

}  // namespace hal::rdp
