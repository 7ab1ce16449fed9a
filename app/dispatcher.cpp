#include "app/dispatcher.hpp"

#include <algorithm>

#include "core/model/json_string.hpp"

namespace hal::app {

std::string invalid_channel_text(const json::Value& value) {
  std::string written;
  json::Writer w(written, false);
  json::write_value(w, value);
  return "invalid channel value `" + written + "`, expected a string in the `__CHANNEL__:ID` format";
}

void answer(Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve(std::move(*reply));
    return;
  }
  responder.reject(CmdError::from_error(std::move(reply.error())).into_invoke_error());
}

void refuse(Responder& responder, const std::string& text) {
  std::string json;
  json::write_string(json, text);
  responder.reject(std::move(json));
}

bool Dispatcher::handle(Request req) const {
  auto it = commands_.find(std::string_view(req.name));
  if (it == commands_.end()) return false;
  it->second.handler(std::move(req));
  return true;
}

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

std::vector<Dispatcher::CommandInfo> Dispatcher::commands() const {
  std::vector<CommandInfo> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(CommandInfo{name, entry.exec, entry.keys});
  std::sort(out.begin(), out.end(), [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace hal::app
