#pragma once
// The command dispatcher: matches a command name from the page exactly against the command table, reads
// the command's arguments from the JSON payload, runs its body inline (on the window's thread, marked as such:
// core/runtime/window_thread.hpp), as a task
// on the runtime's workers, or as a task whose main step runs on the blocking pool, and answers the request
// exactly once: the reply JSON, a {"parts": [...]} error for a failed body, or a plain text when an
// argument cannot be read.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/mapping.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/window_thread.hpp"
#include "core/session/channel.hpp"
#include "core/session/registry.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/wire.hpp"

namespace hal::app {

// Answers one request. Exactly one of the two is called, once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;  // the reply, as JSON text
  virtual void reject(std::string json) = 0;   // the rejection value, as JSON text
};

// How a request reaches the page's per-call channels that its arguments name. The window resolves a reference
// itself (desktop::Responder::channel), with its own refusal texts; tests and benchmarks give a lookup by number
// (none for an unknown number) behind the window's reading of the reference. Either way the reference is read
// once, by desktop::wire::parse_channel_reference, and a refusal is the invalid-channel text.
class ChannelLookup {
 public:
  using Resolved = std::expected<session::ChannelPtr, std::string>;

  ChannelLookup() = default;
  template <class F>
    requires std::same_as<std::invoke_result_t<F&, const json::Value&>, Resolved>
  ChannelLookup(F by_reference) : resolve_(std::move(by_reference)) {}  // NOLINT(google-explicit-constructor)
  template <class F>
    requires(!std::is_invocable_v<F&, const json::Value&> ||
             !std::same_as<std::invoke_result_t<F&, const json::Value&>, Resolved>) &&
            std::is_invocable_r_v<session::ChannelPtr, F&, std::uint32_t>
  ChannelLookup(F by_number)  // NOLINT(google-explicit-constructor)
      : resolve_([lookup = std::move(by_number)](const json::Value& value) mutable -> Resolved {
          auto id = desktop::wire::parse_channel_reference(value);
          if (!id) return std::unexpected(std::move(id.error()));
          if (auto channel = lookup(*id)) return channel;
          return std::unexpected(desktop::wire::invalid_channel_text(value));
        }) {}

  [[nodiscard]] Resolved operator()(const json::Value& value) const {
    if (!resolve_) return std::unexpected(desktop::wire::invalid_channel_text(value));
    return resolve_(value);
  }

 private:
  std::function<Resolved(const json::Value&)> resolve_;
};

// One request from the page: the command name, its JSON arguments, where the answer goes, and how the
// page's per-call channels named in the arguments are reached.
struct Request {
  std::string name;
  json::Value payload;
  std::shared_ptr<Responder> responder;
  ChannelLookup channel;
};

// The JSON text of a reply.
using Reply = std::expected<std::string, Error>;

// Marker types of the argument readers.
template <class T>
struct Opt {};  // optional: absent or null is none
struct ChannelArg {};
// A session named by its id (read as a Uuid), acted on only when it is of one of `Kinds`: the body gets a
// SessionTarget in the registry the dispatcher serves (Dispatcher::serve_sessions).
template <session::SessionKind... Kinds>
struct SessionArg {};

// The target of a session command: the session of that id in the registry, as one of `Kinds`. A body never looks
// the session up itself; an id that names no session of these kinds (one that has just ended, a wrong id, another
// kind's session) is no failure: the command then does nothing, as the page's late input after an end expects.
template <session::SessionKind... Kinds>
class SessionTarget {
 public:
  SessionTarget(std::shared_ptr<session::Registry> sessions, Uuid id) : sessions_(std::move(sessions)), id_(id) {}

  [[nodiscard]] const Uuid& id() const noexcept { return id_; }
  // Runs `f(session)` under the registry's lock when the session is there and of one of the kinds; false
  // otherwise. `f` only queues work for the session (Registry::with).
  template <class F>
  bool with(F&& f) const {
    bool of_kind = false;
    (void)sessions_->with(id_, [&](session::Session& s) {
      if (((s.kind() == Kinds) || ...)) {
        of_kind = true;
        std::forward<F>(f)(s);
      }
    });
    return of_kind;
  }
  // The one close path (Registry::close) for these kinds; false for an unknown id or another kind.
  bool close() const { return sessions_->close(id_, {Kinds...}); }

 private:
  std::shared_ptr<session::Registry> sessions_;
  Uuid id_;
};

template <class A>
struct ArgValue {
  using type = A;
};
template <class T>
struct ArgValue<Opt<T>> {
  using type = std::optional<T>;
};
template <>
struct ArgValue<ChannelArg> {
  using type = session::ChannelPtr;
};
template <session::SessionKind... Kinds>
struct ArgValue<SessionArg<Kinds...>> {
  using type = SessionTarget<Kinds...>;
};

template <class A>
inline constexpr bool kIsSessionArg = false;
template <session::SessionKind... Kinds>
inline constexpr bool kIsSessionArg<SessionArg<Kinds...>> = true;

// Texts of refused requests: the window's own.
using desktop::invalid_args_text;
using desktop::missing_key_text;
using desktop::not_found_text;

// What the command layer bounds in every argument, whatever its command (limits in bytes):
// - a name, host, user, folder, local path or setting: at most kLineLimit, and no control character but tab;
// - a remote path (the SFTP commands): at most kLineLimit, and no NUL (the server would cut the path there);
// - the bytes typed into or saved from a session (ssh_write, local_write, serial_write, log_append,
//   rdp_clipboard, save_text_file): at most kStreamLimit;
// - any other text (secrets, keys, snippets, comments, messages): at most kTextLimit;
// - a terminal's cols and rows 0 to kMaxTerminalSize, a desktop's width and height 1 to kMaxDesktopSize.
inline constexpr std::size_t kLineLimit = 4096;
inline constexpr std::size_t kTextLimit = std::size_t{1} << 20;
inline constexpr std::size_t kStreamLimit = std::size_t{64} << 20;
inline constexpr std::uint64_t kMaxTerminalSize = 4096;
inline constexpr std::uint64_t kMaxDesktopSize = 8192;

// The coded refusal of a value that breaks those bounds, its source the usual refusal text naming the key:
// "args.tooLong" {key, field, limit}, "args.controlChar" {key, field}, "args.outOfRange" {key, min, max}
// (field: the innermost key of a record's text, else the argument's key). None when the value is within.
[[nodiscard]] std::optional<Error> check_arg_bounds(std::string_view command, std::string_view key,
                                                    const json::Value& value);

// A refused argument: the plain text of a value that cannot be read, or the coded error of one out of bounds.
using ArgRefusal = std::variant<std::string, Error>;

// Reads one argument as the command table types it; the error is the whole refusal.
template <class A>
std::expected<typename ArgValue<A>::type, ArgRefusal> read_arg(const Request& req, std::string_view key,
                                                               const std::shared_ptr<session::Registry>& sessions) {
  using V = typename ArgValue<A>::type;
  const json::Value* v = nullptr;
  if (req.payload.is_object()) {
    auto it = req.payload.find(key);
    if (it != req.payload.end()) v = &*it;
  }
  if constexpr (kIsSessionArg<A>) {
    auto id = read_arg<Uuid>(req, key, sessions);
    if (!id) return std::unexpected(std::move(id.error()));
    return typename ArgValue<A>::type(sessions, *id);
  } else if constexpr (std::is_same_v<A, ChannelArg>) {
    if (!v) return std::unexpected(invalid_args_text(req.name, key, missing_key_text(req.name, key)));
    auto channel = req.channel(*v);
    if (!channel) return std::unexpected(invalid_args_text(req.name, key, channel.error()));
    return std::move(*channel);
  } else if constexpr (!std::is_same_v<A, V>) {  // optional
    if (!v || v->is_null()) return V{};
    auto r = json::from_value<typename V::value_type>(*v);
    if (!r) return std::unexpected(invalid_args_text(req.name, key, r.error().text()));
    if (auto bad = check_arg_bounds(req.name, key, *v)) return std::unexpected(std::move(*bad));
    return V{std::move(*r)};
  } else {
    if (!v) return std::unexpected(invalid_args_text(req.name, key, missing_key_text(req.name, key)));
    if constexpr (std::is_same_v<V, std::filesystem::path>) {
      auto r = json::from_value<std::string>(*v);
      if (!r) return std::unexpected(invalid_args_text(req.name, key, r.error().text()));
      if (auto bad = check_arg_bounds(req.name, key, *v)) return std::unexpected(std::move(*bad));
      return std::filesystem::path(std::move(*r));
    } else {
      auto r = json::from_value<V>(*v);
      if (!r) return std::unexpected(invalid_args_text(req.name, key, r.error().text()));
      if (auto bad = check_arg_bounds(req.name, key, *v)) return std::unexpected(std::move(*bad));
      return std::move(*r);
    }
  }
}

// Reads the arguments in order; the first that fails gives the refusal text.
template <class... A, std::size_t... I>
std::expected<std::tuple<typename ArgValue<A>::type...>, ArgRefusal> read_args_impl(
    const Request& req, const std::array<std::string_view, sizeof...(A)>& keys,
    const std::shared_ptr<session::Registry>& sessions, std::index_sequence<I...>) {
  std::tuple<std::optional<typename ArgValue<A>::type>...> got;
  std::optional<ArgRefusal> failure;
  bool ok = ((!failure ? [&] {
    auto r = read_arg<A>(req, keys[I], sessions);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return false;
    }
    std::get<I>(got).emplace(std::move(*r));
    return true;
  }() : false) && ...);
  if (!ok) return std::unexpected(std::move(*failure));
  return std::tuple<typename ArgValue<A>::type...>{std::move(*std::get<I>(got))...};
}

template <class... A>
std::expected<std::tuple<typename ArgValue<A>::type...>, ArgRefusal> read_args(
    const Request& req, const std::array<std::string_view, sizeof...(A)>& keys,
    const std::shared_ptr<session::Registry>& sessions) {
  return read_args_impl<A...>(req, keys, sessions, std::index_sequence_for<A...>{});
}

// Answers a request with a body's result.
void answer(Responder& responder, Reply reply);
// Answers a refused request with its text.
void refuse(Responder& responder, const std::string& text);
// Answers a request whose argument was refused: its text, or its coded error's parts.
void refuse(Responder& responder, ArgRefusal refusal);

// Helpers for replies.
inline Reply reply_null() { return std::string("null"); }
inline Reply reply_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}
template <class T>
Reply reply_record(const T& record) {
  return json::serialize(record);
}
// A body's result: the record written as JSON, null for nothing, or the failure.
template <class T>
Reply reply_of(std::expected<T, Error> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return reply_record(*result);
}
inline Reply reply_of(std::expected<void, Error> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return reply_null();
}

enum class Exec { Inline, Task, Blocking };

class Dispatcher {
 public:
  explicit Dispatcher(rt::Runtime& runtime) : runtime_(runtime) {}

  // The registry in which session arguments (SessionArg) are found; given before such a command is added.
  void serve_sessions(std::shared_ptr<session::Registry> sessions) { sessions_ = std::move(sessions); }

  // Registers a command whose arguments are A... under `keys` (in order). `body` takes the read values:
  // for Exec::Inline and Exec::Blocking it returns Reply; for Exec::Task it returns rt::Task<Reply>.
  template <class... A, class F>
  void add(std::string name, Exec exec, std::array<std::string_view, sizeof...(A)> keys, F body) {
    if ((kIsSessionArg<A> || ...) && !sessions_) internal_fault("a session command added before serve_sessions");
    Handler h;
    if (exec == Exec::Task) {
      if constexpr (std::is_invocable_r_v<rt::Task<Reply>, F, typename ArgValue<A>::type...>) {
        h = [this, keys, body](Request req) {
          runtime_.spawn(
              [](Request r, decltype(keys) k, F b, std::shared_ptr<session::Registry> sessions) -> rt::Task<void> {
                auto args = read_args<A...>(r, k, sessions);
                if (!args) {
                  refuse(*r.responder, std::move(args.error()));
                  co_return;
                }
                Reply reply = co_await std::apply(b, std::move(*args));
                answer(*r.responder, std::move(reply));
              }(std::move(req), keys, body, sessions_));
        };
      }
    } else if constexpr (std::is_invocable_r_v<Reply, F, typename ArgValue<A>::type...>) {
      if (exec == Exec::Inline) {
        h = [this, keys, body](Request req) {
          auto args = read_args<A...>(req, keys, sessions_);
          if (!args) return refuse(*req.responder, std::move(args.error()));
          Reply reply = [&] {
            rt::WindowThreadScope window(req.name);
            return std::apply(body, std::move(*args));
          }();
          answer(*req.responder, std::move(reply));
        };
      } else {
        // Straight to the blocking pool: the answer never waits for a worker that a busy task holds.
        h = [this, keys, body](Request req) {
          boost::asio::post(runtime_.blocking_executor(), [r = std::move(req), keys, body, s = sessions_]() mutable {
            auto args = read_args<A...>(r, keys, s);
            if (!args) return refuse(*r.responder, std::move(args.error()));
            answer(*r.responder, std::apply(body, std::move(*args)));
          });
        };
      }
    }
    std::vector<std::string> key_list(keys.begin(), keys.end());
    commands_.insert_or_assign(std::move(name), Entry{exec, std::move(key_list), std::move(h)});
  }

  // True when the name is a command: the request is then answered, now or later. False otherwise (the
  // caller refuses it with the not-found text).
  bool handle(Request req) const;
  // The same, refusing an unknown command with the not-found text.
  void dispatch(Request req) const;

  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] std::optional<Exec> exec_of(std::string_view name) const;
  // Every command: its name, how it runs and its argument keys in order, sorted by name.
  struct CommandInfo {
    std::string name;
    Exec exec;
    std::vector<std::string> keys;
  };
  [[nodiscard]] std::vector<CommandInfo> commands() const;

 private:
  using Handler = std::function<void(Request)>;
  struct Entry {
    Exec exec;
    std::vector<std::string> keys;
    Handler handler;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  rt::Runtime& runtime_;
  std::shared_ptr<session::Registry> sessions_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> commands_;
};

}  // namespace hal::app
