#include "core/ssh/auth.hpp"

#include "core/keys/private_key.hpp"

#include <cstring>
#include <fstream>
#include <system_error>

namespace hal::ssh {
namespace {

std::string library_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("SSH library failure");
}

// libssh asks for a passphrase only when none was given: refuse instead of letting OpenSSL prompt.

struct HashDeleter {
  void operator()(unsigned char* hash) const noexcept { ssh_clean_pubkey_hash(&hash); }
};
struct CharDeleter {
  void operator()(char* text) const noexcept { ssh_string_free_char(text); }
};

// The whole file into a secret buffer (a private key's text).
std::expected<SecretString, Error> read_key_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::os(errno != 0 ? errno : ENOENT));
  SecretString text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
    if (in.eof()) break;
  }
  wipe(std::as_writable_bytes(std::span(buf)));
  if (in.bad()) return std::unexpected(Error::os(EIO));
  return text;
}

std::expected<void, Error> offer(ssh_session session, const SshHop& hop, ssh_key key) {
  // libssh picks the RSA signature hash from the server's server-sig-algs announcement (rsa-sha2-512,
  // rsa-sha2-256, else ssh-rsa, which it refuses to make itself); keys of other types have one signature
  // algorithm. The announcement has been read by the "none" request before.
  const int rc = ssh_userauth_publickey(session, nullptr, key);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED && ssh_is_connected(session) != 0) {
    // libssh 0.10 says so when it refused the key's signature algorithm itself, before asking the server.
    const char* why = ssh_get_error(session);
    if (why != nullptr && std::strstr(why, "PUBLICKEY_ACCEPTED_TYPES") != nullptr) {
      const char* type = ssh_key_type_to_char(ssh_key_type(key));
      return std::unexpected(UserError("ssh.keyUnusable")
                                 .with_param("type", type != nullptr ? type : "?")
                                 .with_source(Error::message(why)));
    }
  }
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return std::unexpected(UserError("ssh.authFailed").with_param("user", hop.username));
  }
  return std::unexpected(Error::message(library_error(session)));
}

}  // namespace

std::expected<std::string, Error> host_key_fingerprint(ssh_key key) {
  unsigned char* raw = nullptr;
  std::size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &raw, &len) != 0 || raw == nullptr) {
    return std::unexpected(Error::message("could not hash the server's host key"));
  }
  std::unique_ptr<unsigned char, HashDeleter> hash(raw);
  std::unique_ptr<char, CharDeleter> text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), len));
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (!text || type == nullptr) return std::unexpected(Error::message("could not name the server's host key"));
  return std::string(type) + " " + text.get();
}

std::expected<void, Error> check_host_key(ssh_session session, const std::string& host, std::uint16_t port,
                                          const HostKeyVerifier& verify,
                                          const rt::Sender<session::SessionEvent>& events) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr) {
    return std::unexpected(Error::message(library_error(session)));
  }
  const KeyHandle key(raw);
  auto fingerprint = host_key_fingerprint(key.get());
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (!verify) return std::unexpected(Error::message("no host-key store"));
  auto verdict = verify(host, port, *fingerprint);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  const std::string target = hop_target_text(host, port);
  if (const auto* changed = std::get_if<HostKeyChanged>(&*verdict)) {
    return std::unexpected(UserError("ssh.hostKeyChanged")
                               .with_param("target", target)
                               .with_param("expected", changed->expected)
                               .with_param("got", *fingerprint));
  }
  if (std::holds_alternative<HostKeyRemembered>(*verdict)) {
    const auto notice =
        UserError("ssh.hostTrusted").with_param("target", target).with_param("fingerprint", *fingerprint);
    events.send(session::SessionEvent{session::Notice{notice.to_part()}});
  }
  return {};
}

// Every form the key store reads (OpenSSH, PEM, PKCS#8 and PuTTY files) decodes to a libssh key.
std::expected<keys::PrivateKey, Error> decode_key(const SecretString& text,
                                                  const std::optional<SecretString>& passphrase) {
  std::optional<std::string_view> pass;
  if (passphrase) pass = passphrase->view();
  return keys::decode_private_key(text.view(), pass);
}

std::expected<void, Error> authenticate(ssh_session session, const SshHop& hop) {
  // A "none" request first: servers send their extension info (server-sig-algs) before its answer, and
  // libssh chooses an RSA key's signature from it. A server that needs no login at all accepts it.
  const int none = ssh_userauth_none(session, nullptr);
  if (none == SSH_AUTH_SUCCESS) return {};
  if (none == SSH_AUTH_ERROR) return std::unexpected(Error::message(library_error(session)));
  if (const auto* password = std::get_if<PasswordCredential>(&hop.credential)) {
    const int rc = ssh_userauth_password(session, nullptr, password->password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      return std::unexpected(UserError("ssh.authFailed").with_param("user", hop.username));
    }
    return std::unexpected(Error::message(library_error(session)));
  }
  if (const auto* file = std::get_if<KeyFileCredential>(&hop.credential)) {
    const auto path = expand_tilde(file->path);
    auto text = read_key_file(path);
    if (!text) return std::unexpected(key_error_with_path(std::move(text.error()), "ssh.loadKey", path));
    auto key = decode_key(*text, file->passphrase);
    if (!key) return std::unexpected(key_error_with_path(std::move(key.error()), "ssh.loadKey", path));
    return offer(session, hop, key->get());
  }
  const auto& stored = std::get<VaultKeyCredential>(hop.credential);
  auto key = decode_key(stored.pem, stored.passphrase);
  if (!key) return std::unexpected(user_error_from_cause(std::move(key.error()), "ssh.vaultKeyDecode"));
  return offer(session, hop, key->get());
}

}  // namespace hal::ssh
