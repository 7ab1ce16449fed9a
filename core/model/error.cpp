/*
 * Turns failures into error values and those values into the JSON reply of a failed command. A
 * wrapper at the end of the file makes a UserError from a code, its parameters and a cause; an
 * Error then owns it through a Kind on the heap, so a chain of causes is a chain of owned objects.
 * error_parts walks that chain from the outermost link, and CmdError writes the resulting parts as
 * JSON. Building steps on UserError consume the object they are called on, so they are chained on
 * a temporary or on a moved value.
 */
#include "core/model/error.hpp"

#include "core/model/part_json.hpp"

#include "core/model/json_string.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace hal {

void internal_fault(const char* message) noexcept {
  std::fprintf(stderr, "halcyra: internal fault: %s\n", message != nullptr ? message : "(no message)");
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// ---- Part -------------------------------------------------------------------------------------

void Part::write_json(std::string& out) const { json::serialize_into(out, *this); }

std::string Part::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

void write_parts_json(std::string& out, std::span<const Part> parts) {
  json::Writer w(out, false);
  w.begin_array();
  for (const Part& p : parts) {
    w.element();
    json::Codec<Part>::write(w, p);
  }
  w.end_array();
}

// ---- Error kinds ------------------------------------------------------------------------------

namespace {

// Adapts a UserError to the Kind interface. The pointers from cause() and as_user() point into
// this heap object, so they survive a move of the owning Error but not its destruction.
class UserKind final : public Error::Kind {
 public:
  explicit UserKind(UserError user) noexcept : user_(std::move(user)) {}
  [[nodiscard]] std::string display() const override { return user_.display(); }
  [[nodiscard]] const Error* cause() const noexcept override { return user_.source(); }
  [[nodiscard]] const UserError* as_user() const noexcept override { return &user_; }

 private:
  UserError user_;
};

// A platform or library failure, and (with no cause) a plain message.
class TextKind final : public Error::Kind {
 public:
  TextKind(std::string text, std::optional<Error> cause) noexcept : text_(std::move(text)), cause_(std::move(cause)) {}
  [[nodiscard]] std::string display() const override { return text_; }
  [[nodiscard]] const Error* cause() const noexcept override { return cause_ ? &*cause_ : nullptr; }

 private:
  std::string text_;
  std::optional<Error> cause_;
};

}  // namespace

// Checking here lets display(), cause() and as_user() rely on a kind being present; afterwards
// only a move can leave kind_ null.
Error::Error(std::unique_ptr<Kind> kind) noexcept : kind_(std::move(kind)) {
  if (!kind_) internal_fault("hal::Error made from a null kind");
}

Error::Error(UserError user) : kind_(std::make_unique<UserKind>(std::move(user))) {}

Error Error::message(std::string text) { return Error(std::make_unique<TextKind>(std::move(text), std::nullopt)); }

Error Error::platform(std::string text, std::optional<Error> cause) {
  return Error(std::make_unique<TextKind>(std::move(text), std::move(cause)));
}

// Reads the number in the generic category, that is as an errno value. The overload below keeps
// the category the code came with, so a system-specific code gets its own system's text.
Error Error::os(int errnum) { return platform(std::generic_category().message(errnum)); }

Error Error::os(std::error_code code) { return platform(code.message()); }

// Every public accessor of Error goes through here, so using a moved-from value ends in a named
// fault instead of a null dereference.
const Error::Kind& Error::kind() const noexcept {
  if (!kind_) internal_fault("use of a moved-from hal::Error");
  return *kind_;
}

// ---- UserError --------------------------------------------------------------------------------

UserError UserError::set(std::string_view key, std::string value) && {
  // Setting "path" to "a" and then to "b" leaves one entry, path=b.
  params_.insert_or_assign(std::string(key), std::move(value));
  return std::move(*this);
}

UserError UserError::with_param(std::string_view key, const std::filesystem::path& path) && {
  return std::move(*this).set(key, path.string());
}

UserError UserError::with_param(std::string_view key, const SocketAddress& address) && {
  return std::move(*this).set(key, address.to_string());
}

UserError UserError::with_source(Error cause) && {
  source_.reset();
  source_.emplace(std::move(cause));
  return std::move(*this);
}

std::string UserError::display() const {
  std::string out(code_);
  // A code conn.notFound with id=7 and host=x gives "conn.notFound host=x id=7", because the map
  // is walked in key order. A value with spaces is not marked off, so this text is for reading,
  // not for parsing.
  for (const auto& [key, value] : params_) out.append(" ").append(key).append("=").append(value);
  return out;
}

Part UserError::to_part() const { return Part::Coded{std::string(code_), params_}; }

// ---- Reply parts ------------------------------------------------------------------------------

std::vector<Part> error_parts(const Error& error) {
  std::vector<Part> parts;
  // The links are borrowed from the error, which must outlive the loop; each part gets its own
  // copies of the strings.
  for (const Error* link = &error; link != nullptr; link = link->cause()) {
    const UserError* user = link->as_user();
    Part part = user != nullptr ? user->to_part() : Part(Part::Text{link->display()});
    // Only neighbours are compared: a chain giving A, A, B, A is kept as A, B, A.
    if (parts.empty() || parts.back() != part) parts.push_back(std::move(part));
  }
  return parts;
}

// The error is taken by value and ends with this call, which the parts outlive because they own
// their text.
CmdError CmdError::from_error(Error error) { return CmdError{error_parts(error)}; }

std::string CmdError::to_json() const {
  std::string out = "{\"parts\":";
  write_parts_json(out, parts);
  out.push_back('}');
  return out;
}

// Turns an exception from the writer into an error value, since a function declared noexcept would
// otherwise end the process.
std::expected<std::string, Error> CmdError::to_value() const noexcept {
  try {
    return to_json();
  } catch (const std::exception& failure) {
    return std::unexpected(Error::message(failure.what()));
  }
}

// Both outcomes are JSON: a written reply is passed on as it is, while a failure's plain text
// still has to be quoted and escaped.
std::string CmdError::invoke_error_from(std::expected<std::string, Error> written) {
  if (written.has_value()) return std::move(*written);
  std::string out;
  json::write_string(out, written.error().display());
  return out;
}

std::string CmdError::into_invoke_error() && { return invoke_error_from(to_value()); }

// ---- Failure wrappers -------------------------------------------------------------------------

Error io_error_with_path(Failure failure, ErrorCode code, const std::filesystem::path& path) {
  // A failed read of /a gives a chain of two links, so error_parts yields the coded part with
  // path=/a first and the system's message as a text part second.
  return UserError(code).with_param("path", path).with_source(std::move(failure).into_error());
}

Error io_error_with_remote_path(Failure failure, ErrorCode code, std::string_view path) {
  return UserError(code).with_param("path", path).with_source(std::move(failure).into_error());
}

Error json_error_with_path(const json::ReadError& error, ErrorCode code, const std::filesystem::path& path) {
  // A ReadError is not an Error, so its text, position included, is first made into a platform
  // error that can serve as the cause.
  return io_error_with_path(Error::platform(error.text()), code, path);
}

Error sftp_error_with_path(Failure failure, ErrorCode code, std::string_view path) {
  return io_error_with_remote_path(std::move(failure), code, path);
}

Error ssh_error_with_target(Failure failure, ErrorCode code, std::string_view jump, std::string_view target) {
  // The parameters are stored by key, so the order of these calls does not affect the output.
  return UserError(code)
      .with_param("jump", jump)
      .with_param("target", target)
      .with_source(std::move(failure).into_error());
}

Error key_error_with_path(Failure failure, ErrorCode code, const std::filesystem::path& path) {
  return io_error_with_path(std::move(failure), code, path);
}

Error io_error_with_target(Failure failure, ErrorCode code, const SocketAddress& target) {
  return UserError(code).with_param("target", target).with_source(std::move(failure).into_error());
}

Error io_error_with_host(Failure failure, ErrorCode code, std::string_view host) {
  return UserError(code).with_param("host", host).with_source(std::move(failure).into_error());
}

Error pty_error_with_shell(Failure failure, ErrorCode code, std::string_view shell) {
  return UserError(code).with_param("shell", shell).with_source(std::move(failure).into_error());
}

// Even without parameters the cause is kept, so the reply still carries the underlying message
// after the code.
Error user_error_from_cause(Failure failure, ErrorCode code) {
  return UserError(code).with_source(std::move(failure).into_error());
}

}  // namespace hal
