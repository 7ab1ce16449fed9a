/*
 * Holds the rules for the vault's key map: what may go in, under which name, and which connections
 * use a key. Imported and generated keys both end in insert_key, which does the checks and picks
 * the id. These functions change only the map in memory; saving and locking are left to the
 * caller. An import can also be done in steps, with key_import_text and decode_imported_key
 * needing no map at all.
 */
#include "core/keys/key_store.hpp"

#include "core/model/text.hpp"
#include "core/runtime/file_io.hpp"

#include <cerrno>

#include <algorithm>
#include <numeric>

namespace hal::keys {
namespace {

std::expected<std::string, Error> required_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(UserError("vault.keyNameRequired"));
  return std::string(trimmed);
}

}  // namespace

std::expected<Uuid, Error> insert_key(model::KeyMap& keys, std::string_view name, SecretString pem,
                                      std::optional<SecretString> passphrase, model::KeyMeta meta) {
  auto trimmed = required_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  // The fingerprint decides what a duplicate is, not the name: two keys may share a name, but the
  // same key under a new name is refused, and the error gives the name it is stored under.
  for (const auto& [id, stored] : keys) {
    if (stored.meta.fingerprint == meta.fingerprint) {
      return std::unexpected(UserError("vault.keyDuplicate").with_param("name", stored.name));
    }
  }
  Uuid id = Uuid::random();
  while (keys.contains(id)) id = Uuid::random();
  keys.emplace(id, model::StoredKey{std::move(*trimmed), std::move(pem), std::move(passphrase), std::move(meta)});
  return id;
}

std::expected<ImportedKey, Error> decode_imported_key(std::string_view key_text,
                                                      std::optional<std::string_view> passphrase) {
  SecretString text(hal::text::trim(key_text));
  // Exactly one newline ends the text, whether the input had none or several blank lines. The same
  // text is parsed and later stored.
  text.append("\n");
  std::optional<SecretString> pass;
  // An empty passphrase counts as none, for the parser and in the stored key.
  if (passphrase && !passphrase->empty()) pass.emplace(*passphrase);
  auto parsed = parse_private_key(text.view(), pass ? std::optional(pass->view()) : std::nullopt);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ImportedKey{std::move(text), std::move(pass), std::move(parsed->meta)};
}

std::expected<Uuid, Error> insert_imported_key(model::KeyMap& keys, std::string_view name, std::string_view key_text,
                                               std::optional<std::string_view> passphrase) {
  auto decoded = decode_imported_key(key_text, passphrase);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return insert_key(keys, name, std::move(decoded->text), std::move(decoded->passphrase), std::move(decoded->meta));
}

std::expected<Uuid, Error> insert_generated_key(model::KeyMap& keys, std::string_view name, std::string_view comment) {
  auto generated = generate_ssh_key(comment);
  if (!generated) return std::unexpected(std::move(generated.error()));
  return insert_key(keys, name, std::move(generated->text), std::nullopt, std::move(generated->meta));
}

std::expected<void, Error> rename_stored_key(model::KeyMap& keys, const Uuid& id, std::string_view name) {
  // Checked before the lookup, so a blank name for an unknown id reports the name. Nothing is
  // changed on either failure.
  auto trimmed = required_name(name);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const auto found = keys.find(id);
  if (found == keys.end()) return std::unexpected(UserError("vault.keyNotFound"));
  found->second.name = std::move(*trimmed);
  return {};
}

bool erase_key(model::KeyMap& keys, const Uuid& id) { return keys.erase(id) > 0; }

std::vector<std::string> key_users(std::span<const model::Connection> connections, const Uuid& id) {
  std::vector<std::string> names;
  for (const auto& c : connections) {
    // Null for connections that sign in another way. Each user adds its name, so connections with
    // equal names appear more than once.
    const auto* vault_key = std::get_if<model::SshAuth::VaultKey>(&c.sshAuth);
    if (vault_key != nullptr && vault_key->keyId == id) names.push_back(c.name);
  }
  return names;
}

std::expected<SecretString, Error> key_import_text(const std::optional<std::string_view>& pem,
                                                   const std::optional<std::filesystem::path>& path) {
  // Given text wins over the path; blank text falls through to it. The text is returned untrimmed,
  // as decode_imported_key does the trimming.
  if (pem && !text::trim(*pem).empty()) return SecretString(*pem);
  if (!path) return std::unexpected(UserError("key.sourceRequired"));
  auto bytes = read_whole_file(*path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing file arrives as success without content, and is turned into an ordinary read error
  // here.
  if (!bytes->has_value()) return std::unexpected(io_error_with_path(errno_code(ENOENT), "file.read", *path));
  std::string& content = **bytes;
  // The test and the copy must come before the wipe, which destroys the bytes; `valid` keeps the
  // answer for the error below.
  const bool valid = text::is_valid_utf8(content);
  SecretString key_text(valid ? std::string_view(content) : std::string_view{});
  wipe(content);
  if (!valid) {
    return std::unexpected(io_error_with_path(Error::message("the file is not UTF-8 text"), "file.read", *path));
  }
  return key_text;
}

Error key_in_use_error(std::span<const std::string> names) {
  std::string joined;
  for (const auto& name : names) {
    // The separator goes before every name but the first: "web" and "db" become "web, db".
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return UserError("key.inUse").with_param("names", joined);
}

}  // namespace hal::keys
