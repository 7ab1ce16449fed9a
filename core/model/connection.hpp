#pragma once
// A saved connection: where to connect, with which protocol and as whom, how SSH authenticates, the protocol
// options, an optional jump host and the port forwards.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/mapping.hpp"
#include "core/model/options.hpp"

namespace hal::model {

enum class Protocol { Ssh, Rdp, Serial };

struct SshAuthPassword {
  friend bool operator==(const SshAuthPassword&, const SshAuthPassword&) = default;
};
// A private-key file on this machine, its path stored unchanged.
struct SshAuthKey {
  std::string path;
  friend bool operator==(const SshAuthKey&, const SshAuthKey&) = default;
};
// A key of the vault's key store.
struct SshAuthVaultKey {
  Uuid keyId;
  friend bool operator==(const SshAuthVaultKey&, const SshAuthVaultKey&) = default;
};

// How a connection's SSH login proves the user; JSON: an object tagged by `kind`. Default: the password.
struct SshAuth : std::variant<SshAuthPassword, SshAuthKey, SshAuthVaultKey> {
  using Password = SshAuthPassword;
  using Key = SshAuthKey;
  using VaultKey = SshAuthVaultKey;
  using variant::variant;
  using variant::operator=;
};

struct Connection {
  Uuid id;
  std::optional<Uuid> folderId;  // none: the top level of the tree
  std::string name;
  Protocol protocol = Protocol::Ssh;
  std::string host;  // a serial connection's port name
  std::uint16_t port = 0;
  std::string username;
  SshAuth sshAuth;
  RdpOptions rdp;
  std::optional<Uuid> jumpHostId;
  std::vector<Tunnel> tunnels;
  SerialOptions serial;
  friend bool operator==(const Connection&, const Connection&) = default;
};

}  // namespace hal::model

template <>
struct hal::json::EnumNames<hal::model::Protocol> {
  static constexpr std::array<std::string_view, 3> names{"ssh", "rdp", "serial"};
};

template <>
struct hal::json::Record<hal::model::SshAuthPassword> {
  static constexpr std::string_view name = "SshAuth::Password";
  static constexpr auto fields = std::tuple{};
};
template <>
struct hal::json::Record<hal::model::SshAuthKey> {
  static constexpr std::string_view name = "SshAuth::Key";
  static constexpr auto fields = std::tuple{field("path", &hal::model::SshAuthKey::path)};
};
template <>
struct hal::json::Record<hal::model::SshAuthVaultKey> {
  static constexpr std::string_view name = "SshAuth::VaultKey";
  static constexpr auto fields = std::tuple{field("keyId", &hal::model::SshAuthVaultKey::keyId)};
};
template <>
struct hal::json::Tagged<hal::model::SshAuth::variant> {
  static constexpr std::string_view name = "SshAuth";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"password", "key", "vaultKey"};
};

template <>
struct hal::json::Record<hal::model::Connection> {
  using T = hal::model::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("folderId", &T::folderId),
      field("name", &T::name),
      field("protocol", &T::protocol),
      field("host", &T::host),
      field("port", &T::port),
      field("username", &T::username),
      field("sshAuth", &T::sshAuth, [] { return hal::model::SshAuth{}; }),
      field("rdp", &T::rdp, [] { return hal::model::RdpOptions{}; }),
      // A default, not only optional: the array form may end before it.
      field("jumpHostId", &T::jumpHostId, [] { return std::optional<hal::Uuid>{}; }),
      field("tunnels", &T::tunnels, [] { return std::vector<hal::model::Tunnel>{}; }),
      field("serial", &T::serial, [] { return hal::model::SerialOptions{}; }),
  };
};
