#pragma once
// The OS credential store on Linux: the freedesktop Secret Service (GNOME Keyring, KWallet) over the session
// bus, through libsecret. An entry is the item whose attributes "service" and "user" hold the two texts; its
// secret is stored as raw bytes. There is no other store: without a Secret Service the remembered vault key is
// not available at all (never a file).

#include "core/model/error.hpp"
#include "core/vault/keystore.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace hal::keyring {

// The application identifier and the entry of the remembered vault key.
inline constexpr std::string_view kAppService = "com.halcyradesk.app";
inline constexpr std::string_view kVaultKeyUser = "vault-key";

// A connection to the Secret Service, opened once at start-up.
class SecretService;

// Connects to the Secret Service and opens a session with it, so that a missing service is known at start-up.
// Failure: "keystore.unavailable" with the bus's or the service's error as its cause.
[[nodiscard]] std::expected<std::shared_ptr<SecretService>, Error> init_os_keystore();

// One entry of the Secret Service; copies the two texts and touches nothing until it is used.
class OsKeystore final : public vault::Keystore {
 public:
  OsKeystore(std::shared_ptr<SecretService> service_connection, std::string service, std::string user);

  [[nodiscard]] std::expected<std::optional<vault::StoredSecret>, Error> get() override;
  [[nodiscard]] std::expected<void, Error> set(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, Error> remove() override;

 private:
  std::shared_ptr<SecretService> connection_;
  std::string service_;
  std::string user_;
};

}  // namespace hal::keyring
