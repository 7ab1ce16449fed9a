/*
 * Adapts the trust store to the `HostKeyVerifier` callback, turning each outcome of its check into
 * a verdict and storing a key only when none was known.
 */
#include "core/ssh/known_hosts.hpp"

namespace hal::ssh {

HostKeyVerifier known_hosts_verifier(Locked<store::TrustStore>& known_hosts) {
  return [&known_hosts](std::string_view host, std::uint16_t port,
                        std::string_view fingerprint) -> std::expected<HostKeyVerdict, Error> {
    auto store = known_hosts.lock();
    const auto checked = store->check(host, port, fingerprint);
    switch (checked.outcome) {
      case store::TrustCheck::Outcome::Trusted: return HostKeyTrusted{};
      // Returns before `remember`, so a differing key never replaces the stored one here.
      case store::TrustCheck::Outcome::Changed: return HostKeyChanged{checked.expected};
      case store::TrustCheck::Outcome::Unknown: break;
    }
    if (auto remembered = store->remember(host, port, fingerprint); !remembered) {
      return std::unexpected(std::move(remembered.error()));
    }
    return HostKeyRemembered{};
  };
}

}  // namespace hal::ssh
