/*
 * Finds the session a tool call acts on, maps screenshot coordinates to desktop pixels, and turns
 * errors, output and images into what the model and the user see. A call first gets an id from
 * find_session_for_tool; the lookups per protocol then check its kind and hand out the handles. No
 * state is kept here: lookups ask the app's session registry anew, so each step has to cope with a
 * session that closed after the previous one.
 */
#include "core/copilot/tool_support.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/copilot/app.hpp"
#include "core/model/text.hpp"
#include "core/ssh_session/session.hpp"
#include "core/store/connection_store.hpp"

namespace hal::copilot {
namespace {

// A JSON number of any kind as a double; none for anything else.
std::optional<double> number_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string text_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::int64_t i64_arg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  if (it == args.end()) return 0;
  // The unsigned case comes first because is_number_integer is true for unsigned values too; one
  // above the int64 maximum gives 0 instead of wrapping to a negative number. Fractions such as
  // 12.5 fall through to 0.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::string_view protocol_word(session::SessionKind k) {
  switch (k) {
    case session::SessionKind::ssh: return "ssh";
    case session::SessionKind::rdp: return "rdp";
    case session::SessionKind::local: return "local";
    case session::SessionKind::serial: return "serial";
  }
  return "ssh";
}

}  // namespace

std::expected<Uuid, Error> find_session_for_tool(const CopilotApp& app, const json::Value& args,
                                                 const std::optional<Uuid>& focused) {
  if (args.is_object()) {
    auto it = args.find("session_id");
    // A string id is final: a malformed one or one of a closed session is an error and does not
    // fall back to the focus, so a call cannot land in a session the model didn't name. A null or
    // numeric session_id counts as absent.
    if (it != args.end() && it->is_string()) {
      auto id = Uuid::parse(it->get_ref<const std::string&>());
      if (!id || !app.sessions->info(*id)) return std::unexpected(Error(UserError("agent.noSession")));
      return *id;
    }
  }
  // Both fallbacks below work on this one copy of the list. With two sessions open and neither
  // focused the choice is ambiguous, so the call fails.
  auto infos = app.sessions->infos();
  if (focused && std::any_of(infos.begin(), infos.end(), [&](const auto& e) { return e.first == *focused; })) {
    return *focused;
  }
  if (infos.size() == 1) return infos.front().first;
  return std::unexpected(Error(UserError("agent.noSession")));
}

namespace {

// The session's handles when it is of the kind S; "agent.wrongProtocol" {expected} otherwise.
template <class S>
std::expected<S, Error> find_session_of_kind(const CopilotApp& app, const Uuid& id, std::string_view expected) {
  if (auto found = app.sessions->find<S>(id)) return std::move(*found);
  // The tools reach SSH and RDP sessions only: a local shell or a serial port is none of theirs.
  const auto kind = app.sessions->kind(id);
  // Example: the id of an RDP session passed to the SSH lookup gives agent.wrongProtocol with
  // expected=SSH, while an open serial port gives agent.noSession.
  if (kind != session::SessionKind::ssh && kind != session::SessionKind::rdp) {
    return std::unexpected(Error(UserError("agent.noSession")));
  }
  return std::unexpected(Error(UserError("agent.wrongProtocol").with_param("expected", expected)));
}

}  // namespace

std::expected<ssh_session::SshSession, Error> find_ssh_session_for_tool(const CopilotApp& app, const Uuid& id) {
  return find_session_of_kind<ssh_session::SshSession>(app, id, "SSH");
}

std::expected<rdp::RdpSession, Error> find_rdp_session_for_tool(const CopilotApp& app, const Uuid& id) {
  return find_session_of_kind<rdp::RdpSession>(app, id, "RDP");
}

std::optional<session::SessionInfo> session_info_by_id(const CopilotApp& app, const Uuid& id) {
  return app.sessions->info(id);
}

DesktopPoint rdp_tool_point(const CopilotApp& app, const Uuid& id, const json::Value& args) {
  constexpr double kMax = 8191;
  const auto info = session_info_by_id(app, id);
  // The floor of 0.01 keeps the divisions below away from zero; an unknown session is taken as
  // unscaled.
  const double scale = info ? std::max(static_cast<double>(info->scale), 0.01) : 1.0;
  // The stored scale is the 32-bit float 1/f: dividing by it lands just below x*f when f is no power of two
  // (100 / (1/3.f) is 299.99...), so a scale that is the inverse of a whole factor maps by that factor.
  const double inverse = 1.0 / scale;
  const double factor = std::round(inverse);
  // A stored 1/3.f inverts to about 2.9999999, is within 0.001 of 3 and so multiplies by 3. A
  // scale of 0.4f inverts to about 2.5 and divides instead: 10 becomes 24.9999996, which the added
  // 1e-6 lifts to 25 before truncation.
  const bool whole = std::abs(inverse - factor) <= 1e-3;
  const auto to_desktop = [&](double v) { return whole ? v * factor : v / scale + 1e-6; };
  // The last desktop pixel the newest screenshot shows along an axis of `pixels` screenshot pixels.
  const auto last_shown = [&](std::uint32_t pixels) {
    // With a factor of 2, a screenshot 960 pixels wide ends at 960 * 2 - 1 = 1919. A size of 0
    // means no screenshot size is known, which leaves only the general limit.
    return pixels == 0 ? kMax : std::min(kMax, std::trunc(to_desktop(static_cast<double>(pixels))) - 1);
  };
  auto convert = [&](std::string_view key, std::uint32_t shown) {
    const double v = to_desktop(number_arg(args, key).value_or(0.0));
    // Written as a negated test so that NaN also gives 0; casting NaN or a negative number such as
    // -5 to an unsigned type is undefined.
    if (!(v > 0)) return std::uint32_t{0};
    return static_cast<std::uint32_t>(std::min(std::trunc(std::min(v, kMax)), std::max(last_shown(shown), 0.0)));
  };
  const std::uint32_t width = info ? info->screenshot_width : 0, height = info ? info->screenshot_height : 0;
  return {convert("x", width), convert("y", height)};
}

std::string error_text_for_model(const Error& error) {
  std::string out;
  for (const auto& part : error_parts(error)) {
    if (!out.empty()) out += ": ";
    if (const auto* coded = part.as_coded()) {
      out += coded->code;
      if (!coded->params.empty()) {
        out += " (";
        bool first = true;
        for (const auto& [k, v] : coded->params) {
          if (!first) out += ", ";
          first = false;
          out += k + "=" + v;
        }
        out += ")";
      }
    } else if (const auto* t = part.as_text()) {
      out += t->text;
    }
  }
  return out;
}

std::string tool_output_summary(std::span<const ToolContent> content) {
  std::string joined;
  bool first = true;
  for (const auto& c : content) {
    if (!first) joined += "\n";
    first = false;
    if (const auto* t = std::get_if<TextContent>(&c)) joined += t->text;
    else joined += "[screenshot]";
  }
  if (text::count_scalars(joined) <= 4000) return joined;
  std::string out(text::truncate_scalars(joined, 4000));
  out += "\u2026";
  return out;
}

std::string truncate_middle(std::string_view text) {
  const std::size_t n = text::count_scalars(text);
  if (n <= 16000) return std::string(text);
  const std::string_view head = text::truncate_scalars(text, 4000);
  // The tail: skip all but the last 12000 characters.
  std::size_t pos = 0, skipped = 0;
  // UTF-8 has no fixed width, so the start of the tail is found by decoding from the front. For n
  // = 20000 the loop skips 8000 characters: the head shows the first 4000 of them and the marker
  // reports the other 4000.
  while (skipped < n - 12000) {
    pos += text::decode_utf8(text, pos).length;
    ++skipped;
  }
  std::string out(head);
  out += "\n[\u2026 " + std::to_string(n - 16000) + " characters omitted \u2026]\n";
  out.append(text.substr(pos));
  return out;
}

std::string describe_tool_call(const CopilotApp& app, std::string_view tool, const json::Value& args,
                               const std::optional<Uuid>& focused) {
  if (tool == "open_connection") {
    const std::string arg = text_arg(args, "connection_id");
    if (arg.empty()) return {};
    if (auto id = Uuid::parse(arg); id && app.store) {
      auto guard = app.store->lock();
      // c points into the locked tree, so the name is copied into the result while guard still
      // holds the lock.
      if (const auto* c = store::find_in(guard->tree(), *id)) return c->name;
    }
    return arg;
  }
  std::string label;
  if (auto id = find_session_for_tool(app, args, focused)) {
    if (auto info = session_info_by_id(app, *id)) label = info->name;
  }
  std::string detail;
  if (tool == "type_in_terminal" || tool == "rdp_type") detail = text_arg(args, "text");
  else if (tool == "rdp_keys") detail = text_arg(args, "keys");
  else if (tool == "run_command") detail = text_arg(args, "command");
  else if (tool == "rdp_click" || tool == "rdp_move" || tool == "rdp_scroll") {
    detail = "(" + std::to_string(i64_arg(args, "x")) + ", " + std::to_string(i64_arg(args, "y")) + ")";
  }
  if (!label.empty() && !detail.empty()) return label + ": " + detail;
  return label.empty() ? detail : label;
}

std::vector<ToolContent> json_tool_result(const json::Value& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would throw
  // on it.
  return {TextContent{value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}};
}

ToolContent png_image_content(std::span<const std::uint8_t> png) {
  // The length includes the terminating zero: 3 bytes encode to 4 characters, size is 5, and the
  // resize below leaves 4.
  const std::size_t size = sodium_base64_encoded_len(png.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, png.data(), png.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating zero
  return ImageContent{"image/png", std::move(out)};
}

json::Value sessions_json(const CopilotApp& app, std::span<const std::pair<Uuid, session::SessionInfo>> entries,
                          const std::optional<Uuid>& focused) {
  json::Value list = json::Value::array();
  for (const auto& [id, info] : entries) {
    json::Value o = json::Value::object();
    o["session_id"] = id.to_string();
    o["name"] = info.name;
    o["protocol"] = protocol_word(info.kind);
    o["host"] = info.host;
    // Set first so that the key is present for every session; it stays null for other protocols,
    // and when the SSH session has closed or no directory is known.
    o["cwd"] = nullptr;
    if (auto ssh = find_ssh_session_for_tool(app, id); ssh && ssh->cwd) {
      if (auto cwd = ssh::session_cwd(*ssh)) o["cwd"] = *cwd;
    }
    o["active"] = focused && *focused == id;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace hal::copilot
