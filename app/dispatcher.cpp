/*
 * Routes each request by its exact command name to the handler stored for it, and turns results
 * and refusals into the JSON the page receives. It also holds the bounds check that the argument
 * readers run on a value once it has converted to its type. That check walks nested arrays and
 * objects down to each string, whose command, argument key and field name choose its size limit
 * and character rule. The command table is only read here.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <array>

#include "core/model/json_string.hpp"

namespace hal::app {

void answer(Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve(std::move(*reply));
    return;
  }
  responder.reject(CmdError::from_error(std::move(reply.error())).into_invoke_error());
}

// The responder takes JSON text, so the plain message is written as a quoted and escaped JSON
// string first.
void refuse(Responder& responder, const std::string& text) {
  std::string json;
  json::write_string(json, text);
  responder.reject(std::move(json));
}

// The request is taken by value and is gone even when the result is false, so a caller that must
// refuse it keeps its own hold on the responder.
bool Dispatcher::handle(Request req) const {
  auto it = commands_.find(std::string_view(req.name));
  if (it == commands_.end()) return false;
  it->second.handler(std::move(req));
  return true;
}

void refuse(Responder& responder, ArgRefusal refusal) {
  if (auto* text = std::get_if<std::string>(&refusal)) return refuse(responder, *text);
  responder.reject(CmdError::from_error(std::move(std::get<Error>(refusal))).into_invoke_error());
}

namespace {

enum class TextKind { Line, Setting, RemotePath, Text, Stream };

// The array size is stated, so a name added here needs the count raised too. A count that is too
// high would leave empty entries, which match an empty field name.
constexpr std::array<std::string_view, 23> kLineFields{
    "name",    "host", "username", "user",        "domain",    "destHost", "hostname",   "title",
    "folder",  "port", "keyPath",  "path",        "dir",       "localDir", "localPaths", "rootName",
    "shellId", "lang", "page",     "fingerprint", "algorithm", "source",   "kind",
};
// The copilot's settings, whose surrounding white space is trimmed when they are saved.
constexpr std::array<std::string_view, 6> kSettingFields{
    "openaiBaseUrl", "anthropicBaseUrl", "ollamaBaseUrl", "openai", "anthropic", "ollama",
};

bool is_sftp(std::string_view command) { return command.starts_with("sftp_"); }

// The command's own rules apply when key and field agree, as for a bare string or the items of an
// array argument. They come before the name lists because the names overlap: `path` in an sftp_
// command must become RemotePath before kLineFields, which also has `path`, makes it a Line. A
// name found nowhere falls to Text, with the larger limit and no character check.
TextKind text_kind(std::string_view command, std::string_view key, std::string_view field) {
  if (key == field) {
    if (key == "data" && (command == "ssh_write" || command == "local_write" || command == "serial_write")) {
      return TextKind::Stream;
    }
    if (key == "text" && (command == "log_append" || command == "rdp_clipboard")) return TextKind::Stream;
    if (key == "contents" && command == "save_text_file") return TextKind::Stream;
    if (key == "key" && command.starts_with("log_")) return TextKind::Line;  // a session log's key, not an API key
    // The server's own names: anything but NUL.
    if (is_sftp(command) && key != "localPaths" && key != "localDir") return TextKind::RemotePath;
  }
  if (std::find(kLineFields.begin(), kLineFields.end(), field) != kLineFields.end()) return TextKind::Line;
  if (std::find(kSettingFields.begin(), kSettingFields.end(), field) != kSettingFields.end()) return TextKind::Setting;
  return TextKind::Text;
}

// Whether UTF-8 text holds a control character other than tab (C0, DEL, C1); for a setting, other than
// white space; for a remote path, NUL.
bool has_control(std::string_view text, TextKind kind) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kind == TextKind::RemotePath) {
      if (c == 0) return true;
      continue;
    }
    // The range from line feed to carriage return is bytes 10 to 13, so a setting pasted with a
    // trailing newline passes, while the same newline in a host is refused.
    const bool allowed = c == '\t' || (kind == TextKind::Setting && c >= '\n' && c <= '\r');
    if ((c < 0x20 && !allowed) || c == 0x7f) return true;
    // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F. So C2 85 is refused, while C2 A0,
    // a no-break space, passes.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Error refusal(UserError coded, std::string_view command, std::string_view key, std::string message) {
  return Error(std::move(coded).with_source(Error::message(invalid_args_text(command, key, message))));
}

std::optional<Error> check_text(std::string_view command, std::string_view key, std::string_view field,
                                std::string_view text) {
  const TextKind kind = text_kind(command, key, field);
  // Line, Setting and RemotePath share kLineLimit. The size is in bytes, not characters: 4096
  // bytes pass and 4097 are refused, and an accented letter may count as two.
  const std::size_t limit = kind == TextKind::Stream ? kStreamLimit : kind == TextKind::Text ? kTextLimit : kLineLimit;
  if (text.size() > limit) {
    return refusal(
        UserError("args.tooLong").with_param("key", key).with_param("field", field).with_param("limit", limit), command,
        key, "`" + std::string(field) + "` is longer than " + std::to_string(limit) + " bytes");
  }
  // Text and Stream are not scanned, since keys, snippets and terminal input may hold newlines and
  // escape bytes.
  if (kind != TextKind::Text && kind != TextKind::Stream && has_control(text, kind)) {
    return refusal(UserError("args.controlChar").with_param("key", key).with_param("field", field), command, key,
                   "`" + std::string(field) + "` holds a control character");
  }
  return std::nullopt;
}

// Array items keep the field name they came under, while an object's members replace it with their
// own; the argument's key stays the same throughout. The first bad string ends the walk, and
// numbers, booleans and nulls pass. Limits apply to each string, not to their sum.
std::optional<Error> check_value(std::string_view command, std::string_view key, std::string_view field,
                                 const json::Value& value) {
  if (value.is_string()) return check_text(command, key, field, value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const json::Value& item : value) {
      if (auto bad = check_value(command, key, field, item)) return bad;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (auto bad = check_value(command, key, it.key(), it.value())) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> check_arg_bounds(std::string_view command, std::string_view key, const json::Value& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    const bool terminal = key == "cols" || key == "rows";
    const bool desktop = key == "width" || key == "height";
    if (terminal || desktop) {
      const std::uint64_t min = desktop ? 1 : 0;
      const std::uint64_t max = desktop ? kMaxDesktopSize : kMaxTerminalSize;
      // The sign is tested before the unsigned read, where -1 would wrap to a huge number. A
      // negative value sets n to 0, which is within a terminal's range, so the flag must be tested
      // as well: rows of -1 is refused by the flag alone, while width 0 fails against its minimum
      // of 1.
      const bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
      const std::uint64_t n = negative ? 0 : value.get<std::uint64_t>();
      if (negative || n < min || n > max) {
        return refusal(
            UserError("args.outOfRange").with_param("key", key).with_param("min", min).with_param("max", max), command,
            key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
      }
    }
    return std::nullopt;
  }
  return check_value(command, key, key, value);
}

// The responder and the name are copied first because the request is moved into handle, and both
// are needed for the refusal.
void Dispatcher::dispatch(Request req) const {
  auto responder = req.responder;
  std::string name = req.name;
  if (!handle(std::move(req))) refuse(*responder, not_found_text(name));
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(name); }

std::optional<Exec> Dispatcher::exec_of(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.exec;
}

// The table is a hash map with no useful order, so the copied entries are sorted; names are
// unique, which makes the result the same on each call.
std::vector<Dispatcher::CommandInfo> Dispatcher::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(CommandInfo{name, entry.exec, entry.keys});
  std::sort(out.begin(), out.end(), [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace hal::app
