#pragma once
// The error model: `Error`, the owned polymorphic error value that every fallible
// operation returns; `UserError`, the one kind that reaches the user (a constant code, key-ordered
// params and an optional source); `Part` and `CmdError`, the reply forms built from an error's chain
// of causes; the failure wrappers that turn an OS or library failure into a coded error; and
// `internal_fault` for faults that ordinary input cannot cause.

#include "core/model/error_codes.hpp"
#include "core/model/json_error.hpp"
#include "core/model/socket_address.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace hal {

class Error;
class UserError;

// Stops the process for a fault that ordinary input cannot cause (a poisoned lock, a missing managed
// state): writes "halcyra: internal fault: <message>" to standard error and aborts.
[[noreturn]] void internal_fault(const char* message) noexcept;

// An error code: an area, a dot and a lower-camel-case word ("conn.notFound"); a few codes name a source within
// the area by one more such word ("import.putty.registry"). Only a constant of the program can be one: the
// constructor runs at compile time, and a malformed code, or one missing from kErrorCodes
// (core/model/error_codes.hpp), does not compile.
class ErrorCode {
 public:
  consteval ErrorCode(const char* code) : code_(code) {  // NOLINT(google-explicit-constructor)
    if (!well_formed(code_)) throw "an error code is an area, a dot and a lower-camel-case word";
    if (!is_listed_error_code(code_)) throw "an error code is listed in kErrorCodes (core/model/error_codes.hpp)";
  }
  [[nodiscard]] constexpr std::string_view view() const noexcept { return code_; }

 private:
  static constexpr bool lower(char c) { return c >= 'a' && c <= 'z'; }
  static constexpr bool word(char c) { return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
  static constexpr bool well_formed(std::string_view code) {
    const auto dot = code.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 >= code.size() || !lower(code[dot + 1])) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i < dot) {
        if (!lower(code[i])) return false;
      } else if (i > dot && code[i] == '.') {
        // One more word: it starts with a lower-case letter, and nothing may follow a last dot.
        if (i + 1 >= code.size() || !lower(code[i + 1])) return false;
      } else if (i > dot && !word(code[i])) {
        return false;
      }
    }
    return true;
  }
  std::string_view code_;
};

// One part of an error reply or of a notice; written as JSON only (never read back).
struct Part {
  using Params = std::map<std::string, std::string>;
  struct Coded {
    std::string code;
    Params params;
    friend bool operator==(const Coded&, const Coded&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };

  Part(Coded coded) : value(std::move(coded)) {}  // NOLINT(google-explicit-constructor)
  Part(Text text) : value(std::move(text)) {}     // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Coded* as_coded() const noexcept { return std::get_if<Coded>(&value); }
  [[nodiscard]] const Text* as_text() const noexcept { return std::get_if<Text>(&value); }

  // Compact JSON, keys in this order: {"code":...,"params":{...}} ("params" always written) or {"text":...}.
  void write_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const Part&, const Part&) = default;

  std::variant<Coded, Text> value;
};

// A JSON list of parts: [part,part,...] (the closing reason of a session, a tunnel's error).
void write_parts_json(std::string& out, std::span<const Part> parts);

// The general error value: owned, polymorphic, move-only. A moved-from Error may only be assigned to
// or destroyed.
class Error {
 public:
  // The interface of one kind of error. Other kinds than the three below may be added by deriving.
  class Kind {
   public:
    Kind() = default;
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;
    virtual ~Kind() = default;
    // One line of human-readable text.
    [[nodiscard]] virtual std::string display() const = 0;
    // The next error of the chain, or nullptr.
    [[nodiscard]] virtual const Error* cause() const noexcept { return nullptr; }
    // The UserError when this is one, else nullptr.
    [[nodiscard]] virtual const UserError* as_user() const noexcept { return nullptr; }
  };

  explicit Error(std::unique_ptr<Kind> kind) noexcept;  // kind must not be null
  Error(UserError user);                                 // NOLINT(google-explicit-constructor)

  // A plain message: display text `text`, no cause.
  [[nodiscard]] static Error message(std::string text);
  // A platform or library failure: display text the library's message, optionally with a cause.
  [[nodiscard]] static Error platform(std::string text, std::optional<Error> cause = {});
  // An operating-system failure: display text the system's message for the error number.
  [[nodiscard]] static Error os(int errnum);
  [[nodiscard]] static Error os(std::error_code code);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  [[nodiscard]] std::string display() const { return kind().display(); }
  [[nodiscard]] const Error* cause() const noexcept { return kind().cause(); }
  [[nodiscard]] const UserError* as_user() const noexcept { return kind().as_user(); }

 private:
  [[nodiscard]] const Kind& kind() const noexcept;
  std::unique_ptr<Kind> kind_;
};

// The error number as a std::error_code (generic category).
[[nodiscard]] inline std::error_code errno_code(int errnum) noexcept { return {errnum, std::generic_category()}; }

// The value kinds of UserError::with_param besides text, paths and socket addresses: unsigned integers
// (written in decimal), but not bool or the character types.
template <class U>
concept UnsignedParam = std::unsigned_integral<U> && !std::same_as<U, bool> && !std::same_as<U, char8_t> &&
                        !std::same_as<U, char16_t> && !std::same_as<U, char32_t>;

// The error value that reaches the user: code, params (sorted by key, byte order), source.
class UserError {
 public:
  using Params = Part::Params;

  explicit UserError(ErrorCode code) noexcept : code_(code.view()) {}
  UserError(UserError&&) noexcept = default;
  UserError& operator=(UserError&&) noexcept = default;
  ~UserError() = default;

  [[nodiscard]] std::string_view code() const noexcept { return code_; }
  [[nodiscard]] const Params& params() const noexcept { return params_; }
  [[nodiscard]] const Error* source() const noexcept { return source_ ? &*source_ : nullptr; }

  // Stores the value's text under the key; a key given again replaces the earlier value.
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  [[nodiscard]] UserError with_param(std::string_view key, const S& text) && {
    return std::move(*this).set(key, std::string(std::string_view(text)));
  }
  [[nodiscard]] UserError with_param(std::string_view key, const std::filesystem::path& path) &&;
  [[nodiscard]] UserError with_param(std::string_view key, const SocketAddress& address) &&;
  template <UnsignedParam U>
  [[nodiscard]] UserError with_param(std::string_view key, U number) && {
    return std::move(*this).set(key, std::to_string(static_cast<std::uint64_t>(number)));
  }

  // Stores the cause; a source stored earlier is dropped.
  [[nodiscard]] UserError with_source(Error cause) &&;

  // The code, then " key=value" for each parameter in key order; nothing quoted.
  [[nodiscard]] std::string display() const;
  // Part::Coded with copies of the code and params; the source is not looked at.
  [[nodiscard]] Part to_part() const;

 private:
  [[nodiscard]] UserError set(std::string_view key, std::string value) &&;

  std::string_view code_;
  Params params_;
  std::optional<Error> source_;
};

// The parts of an error's chain of causes, outermost first: a UserError link gives its coded part,
// any other link a text part with its display text; a part equal to the last one kept is dropped.
[[nodiscard]] std::vector<Part> error_parts(const Error& error);

// The reply of a failed command.
struct CmdError {
  std::vector<Part> parts;

  [[nodiscard]] static CmdError from_error(Error error);
  // {"parts":[...]}, compact.
  [[nodiscard]] std::string to_json() const;
  // to_json, or the writer's failure (it fails only when memory runs out).
  [[nodiscard]] std::expected<std::string, Error> to_value() const noexcept;
  // The text with which a request is rejected: the written form, or else a JSON string holding the
  // display text of the writer's failure.
  [[nodiscard]] static std::string invoke_error_from(std::expected<std::string, Error> written);
  [[nodiscard]] std::string into_invoke_error() &&;
};

// ---- Failure wrappers -------------------------------------------------------------------------
// Each turns one failure into a UserError with the caller's code and its parameters, whose source is
// the failure, and returns it as an Error. wrap_result maps a std::expected through one of them.

// What a wrapper takes: an OS failure (an Error of the platform kind with the system's message) or an
// Error of any kind (kept as it is, so a UserError stays a coded link of the chain).
class Failure {
 public:
  Failure(std::error_code code) : error_(Error::os(code)) {}             // NOLINT(google-explicit-constructor)
  Failure(std::errc code) : Failure(std::make_error_code(code)) {}       // NOLINT(google-explicit-constructor)
  Failure(Error error) noexcept : error_(std::move(error)) {}            // NOLINT(google-explicit-constructor)
  Failure(UserError error) : error_(std::move(error)) {}                 // NOLINT(google-explicit-constructor)
  [[nodiscard]] Error into_error() && noexcept { return std::move(error_); }

 private:
  Error error_;
};

// path: a local file path ("file.read", "file.write", "local.create", "local.open").
[[nodiscard]] Error io_error_with_path(Failure failure, ErrorCode code, const std::filesystem::path& path);
// path: the path of an open remote file ("sftp.read", "sftp.write").
[[nodiscard]] Error io_error_with_remote_path(Failure failure, ErrorCode code, std::string_view path);
// path: the file whose JSON text failed to parse ("file.parse"); the source's text is error.text().
[[nodiscard]] Error json_error_with_path(const json::ReadError& error, ErrorCode code,
                                         const std::filesystem::path& path);
// path: the remote path of a failed SFTP request ("sftp.open", "sftp.list", ...).
[[nodiscard]] Error sftp_error_with_path(Failure failure, ErrorCode code, std::string_view path);
// jump: the jump host's name; target: the next hop as host:port ("ssh.jumpForward").
[[nodiscard]] Error ssh_error_with_target(Failure failure, ErrorCode code, std::string_view jump,
                                          std::string_view target);
// path: a private-key file ("ssh.loadKey").
[[nodiscard]] Error key_error_with_path(Failure failure, ErrorCode code, const std::filesystem::path& path);
// target: the address of a failed TCP connect ("net.connect").
[[nodiscard]] Error io_error_with_target(Failure failure, ErrorCode code, const SocketAddress& target);
// host: the host name of a failed look-up ("net.resolve").
[[nodiscard]] Error io_error_with_host(Failure failure, ErrorCode code, std::string_view host);
// shell: the id of the shell that failed to start in a pseudo-console ("shell.spawn").
[[nodiscard]] Error pty_error_with_shell(Failure failure, ErrorCode code, std::string_view shell);
// No parameters ("log.openFolder").
[[nodiscard]] Error user_error_from_cause(Failure failure, ErrorCode code);

// A success passes through unchanged; a failure goes through the wrapper with the code and values:
//   auto bytes = wrap_result(read_all(fd), io_error_with_path, "file.read", path);
template <class T, class E, class F, class... Params>
[[nodiscard]] std::expected<T, Error> wrap_result(std::expected<T, E> result, Error (*wrapper)(F, ErrorCode, Params...),
                                                  ErrorCode code, std::type_identity_t<Params>... params) {
  if (!result.has_value()) return std::unexpected(wrapper(std::move(result.error()), code, params...));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace hal
