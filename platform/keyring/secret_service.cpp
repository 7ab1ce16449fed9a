/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls.
 * init_os_keystore() opens the connection, which OsKeystore entries then share and keep alive.
 * Each operation builds the attributes that identify its entry, makes one call and turns a GError
 * into an Error that carries the library's text as its cause. GLib and libsecret objects are held
 * by owning types, so the early returns release them.
 */
#include "platform/keyring/secret_service.hpp"

#include <libsecret/secret.h>

#include <utility>
#include <vector>

namespace hal::keyring {
namespace {

// The schema name is matched along with the attributes, so changing it or an attribute name would
// make entries stored earlier impossible to find. The null entry ends the list.
const SecretSchema kSchema = {
    "com.halcyradesk.app.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The library's text of a failure.
Error store_error(GError* raw, const char* fallback) {
  // Takes ownership of the error, which may be null. The message is copied into a string before
  // the GError is freed on return.
  ErrorPtr e(raw);
  return Error::platform(e && e->message ? std::string(e->message) : std::string(fallback));
}

Error failed(GError* raw, const char* fallback) {
  return UserError("keystore.failed").with_source(store_error(raw, fallback));
}

}  // namespace

// Owns one reference to libsecret's object of the same name, hence the leading :: on that one.
// Copying is off because two owners would release the same reference twice.
class SecretService {
 public:
  explicit SecretService(::SecretService* service) noexcept : service_(service) {}
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;
  ~SecretService() { g_object_unref(service_); }
  [[nodiscard]] ::SecretService* get() const noexcept { return service_; }

 private:
  ::SecretService* service_;
};

std::expected<std::shared_ptr<SecretService>, Error> init_os_keystore() {
  GError* error = nullptr;
  ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    return std::unexpected(Error(
        UserError("keystore.unavailable").with_source(store_error(error, "the Secret Service cannot be reached"))));
  }
  // A service was returned, so an error set beside it does not count and is only freed.
  if (error != nullptr) g_error_free(error);
  return std::make_shared<SecretService>(service);
}

OsKeystore::OsKeystore(std::shared_ptr<SecretService> service_connection, std::string service, std::string user)
    : connection_(std::move(service_connection)), service_(std::move(service)), user_(std::move(user)) {}

namespace {

AttributesPtr attributes_for(const std::string& service, const std::string& user) {
  // The names and value types must agree with kSchema and the list must end with a null pointer.
  // libsecret returns null when they do not fit, which the callers report as an entry that cannot
  // be formed.
  return AttributesPtr(secret_attributes_build(&kSchema, "service", service.c_str(), "user", user.c_str(), nullptr));
}

}  // namespace

std::expected<std::optional<vault::StoredSecret>, Error> OsKeystore::get() {
  AttributesPtr attributes = attributes_for(service_, user_);
  if (!attributes) return std::unexpected(failed(nullptr, "the entry cannot be formed"));
  GError* error = nullptr;
  ValuePtr value(secret_service_lookup_sync(connection_->get(), &kSchema, attributes.get(), nullptr, &error));
  // The error is tested before the value because a failed lookup and a missing entry both return
  // null. Only the missing entry becomes an empty optional.
  if (error != nullptr) return std::unexpected(failed(error, "the entry cannot be read"));
  if (!value) return std::optional<vault::StoredSecret>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // The bytes belong to the secret value and go with it on return, so they are copied out. The
  // explicit length keeps zero bytes inside the secret.
  return std::optional<vault::StoredSecret>(vault::StoredSecret(std::vector<std::uint8_t>(bytes, bytes + length)));
}

std::expected<void, Error> OsKeystore::set(std::span<const std::uint8_t> bytes) {
  AttributesPtr attributes = attributes_for(service_, user_);
  if (!attributes) return std::unexpected(failed(nullptr, "the entry cannot be formed"));
  // The value copies the bytes and wipes its copy when it is released.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                  "application/octet-stream"));
  // The label is for people looking through their keyring; lookups go by the attributes alone.
  const std::string label = service_ + " " + user_;
  GError* error = nullptr;
  // Storing under attributes that already exist in the collection replaces that item, so set()
  // also serves to change a secret.
  if (!secret_service_store_sync(connection_->get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, &error)) {
    return std::unexpected(failed(error, "the entry cannot be written"));
  }
  return {};
}

// Removing an entry that does not exist succeeds, so callers need not look first.
std::expected<void, Error> OsKeystore::remove() {
  AttributesPtr attributes = attributes_for(service_, user_);
  if (!attributes) return std::unexpected(failed(nullptr, "the entry cannot be formed"));
  GError* error = nullptr;
  // False without an error: there was nothing to remove.
  if (!secret_service_clear_sync(connection_->get(), &kSchema, attributes.get(), nullptr, &error) && error != nullptr) {
    return std::unexpected(failed(error, "the entry cannot be deleted"));
  }
  return {};
}

}  // namespace hal::keyring
