/*
 * Checks, builds and trims the stored form of a conversation. A set of small predicates, one per
 * part kind, is combined by is_history_message, and history_from_json takes a stored list only
 * when each message passes. When it does not, history_from_items can make a plain text history
 * from the displayed items. The checks let later readers, such as the provider adapters, reach
 * required fields without testing for them again.
 */
#include "core/copilot/history.hpp"

#include <algorithm>
#include <array>

namespace hal::copilot {
namespace {

bool has_string(const json::Value& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string();
}
// An absent key passes; a key that is present with another type, null included, does not.
bool optional_bool(const json::Value& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->is_boolean();
}
// Run first by the part checks: get_ref throws on a type mismatch, so the tag must be known to be
// a string before it is read.
bool tagged(const json::Value& o, std::string_view tag) { return o.is_object() && has_string(o, tag); }

bool is_data_source(const json::Value& d) {
  if (!tagged(d, "type")) return false;
  const auto& t = d["type"].get_ref<const std::string&>();
  if (t == "unknown") return true;
  if (t == "base64" || t == "url" || t == "fileId") return has_string(d, "value");
  if (t == "raw") return d.contains("value") && d["value"].is_array();
  return false;
}

// Exactly one key is allowed, so a reference holding both "local" and "provider" is refused rather
// than left ambiguous.
bool is_call_ref(const json::Value& r) {
  return r.is_object() && r.size() == 1 && (has_string(r, "local") || has_string(r, "provider"));
}

// The contains test has to come first, because operator[] on a const value requires the key to
// exist.
bool is_media_part(const json::Value& p) { return p.contains("data") && is_data_source(p["data"]); }

bool is_text_part(const json::Value& p) { return has_string(p, "text"); }

bool is_tool_result_content(const json::Value& p) {
  if (!tagged(p, "type")) return false;
  const auto& t = p["type"].get_ref<const std::string&>();
  if (t == "text") return is_text_part(p);
  if (t == "image") return is_media_part(p);
  if (t == "json") return p.contains("value");
  return false;
}

bool is_user_part(const json::Value& p) {
  if (!tagged(p, "type")) return false;
  const auto& t = p["type"].get_ref<const std::string&>();
  if (t == "text") return is_text_part(p);
  if (t == "toolresult") {
    if (!p.contains("call") || !is_call_ref(p["call"]) || !has_string(p, "name") || !optional_bool(p, "is_error"))
      return false;
    auto c = p.find("content");
    // An empty content list passes, since all_of is true on an empty range; a tool may return
    // nothing.
    return c != p.end() && c->is_array() && std::all_of(c->begin(), c->end(), is_tool_result_content);
  }
  if (t == "image" || t == "audio" || t == "video" || t == "document") return is_media_part(p);
  return false;
}

bool is_assistant_part(const json::Value& p) {
  if (!tagged(p, "type")) return false;
  const auto& t = p["type"].get_ref<const std::string&>();
  if (t == "text") return is_text_part(p);
  if (t == "toolcall") {
    // The arguments may be of any JSON type here, so code that sends them on must cope with values
    // that are not objects.
    auto f = p.find("function");
    return p.contains("id") && is_call_ref(p["id"]) && f != p.end() && f->is_object() && has_string(*f, "name") &&
           f->contains("arguments");
  }
  if (t == "reasoning") return is_text_part(p) && optional_bool(p, "redacted");
  if (t == "image") return is_media_part(p);
  if (t == "opaque") return p.contains("item") && p.contains("replay") && p["replay"].is_boolean();
  return false;
}

Message text_message(std::string_view role, std::string_view text) {
  Message m = Message::object();
  m["role"] = role;
  Message part = Message::object();
  part["type"] = "text";
  part["text"] = text;
  m["content"] = Message::array({part});
  return m;
}

}  // namespace

Message user_text_message(std::string_view text) { return text_message("user", text); }
Message assistant_text_message(std::string_view text) { return text_message("assistant", text); }

// A system message holds a plain string, the other two roles a list of parts. Further keys are not
// looked at, so the "origin" and "stop" that an answer carries do not fail the check.
bool is_history_message(const json::Value& m) {
  if (!tagged(m, "role")) return false;
  const auto& role = m["role"].get_ref<const std::string&>();
  if (role == "system") return has_string(m, "content");
  auto c = m.find("content");
  if (c == m.end() || !c->is_array()) return false;
  if (role == "user") return std::all_of(c->begin(), c->end(), is_user_part);
  if (role == "assistant") return std::all_of(c->begin(), c->end(), is_assistant_part);
  return false;
}

// All or nothing: a single bad message rejects the whole list, since leaving it out could part a
// tool result from its call. An empty list is valid and gives an empty conversation, not none.
std::optional<Conversation> history_from_json(const std::optional<json::Value>& messages) {
  if (!messages || !messages->is_array()) return std::nullopt;
  Conversation out;
  for (const auto& m : *messages) {
    if (!is_history_message(m)) return std::nullopt;
    out.push_back(m);
  }
  return out;
}

Conversation history_from_items(const std::vector<model::ChatItem>& items) {
  Conversation out;
  std::string last_role;
  for (const auto& item : items) {
    std::string_view role, text;
    if (const auto* u = std::get_if<model::ChatUser>(&item)) {
      role = "user";
      text = u->text;
    } else if (const auto* a = std::get_if<model::ChatAssistant>(&item)) {
      role = "assistant";
      text = a->text;
    } else {
      continue;
    }
    // Skipped tool items can leave two items of one role side by side. User "a", a tool, user "b"
    // becomes one user message "a\n\nb". The first content part exists because text_message made
    // each entry of out.
    if (!out.empty() && last_role == role) {
      auto& t = out.back()["content"][0]["text"];
      t = t.get<std::string>() + "\n\n" + std::string(text);
    } else {
      out.push_back(text_message(role, text));
      last_role = role;
    }
  }
  return out;
}

json::Value to_json(const Conversation& c) {
  json::Value v = json::Value::array();
  for (const auto& m : c) v.push_back(m);
  return v;
}

// Walks messages and their parts from newest to oldest, counting tool results that hold an image,
// not single images. With keep 2 and three such results, the last two stay whole and the first
// loses its images; keep 0 strips them all. Images the user attached directly are not touched.
void prune_old_screenshots(Conversation& messages, std::size_t keep) {
  std::size_t kept = 0;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->is_object() || m->value("role", "") != "user") continue;
    auto c = m->find("content");
    if (c == m->end() || !c->is_array()) continue;
    for (auto p = c->rbegin(); p != c->rend(); ++p) {
      if (!p->is_object() || p->value("type", "") != "toolresult") continue;
      auto rc = p->find("content");
      if (rc == p->end() || !rc->is_array()) continue;
      const bool has_image = std::any_of(
          rc->begin(), rc->end(), [](const json::Value& x) { return x.is_object() && x.value("type", "") == "image"; });
      if (!has_image) continue;
      if (kept < keep) {
        ++kept;
        continue;
      }
      // Replaced in place rather than erased, so the result stays in the history with its call
      // reference and other content.
      for (auto& x : *rc) {
        if (x.is_object() && x.value("type", "") == "image") {
          x = json::Value::object();
          x["type"] = "text";
          x["text"] = "[older screenshot omitted]";
        }
      }
    }
  }
}

// Gives an empty string for anything that is not a reference, so the caller needs no check of its
// own.
std::string call_ref_id(const json::Value& ref) {
  if (!ref.is_object()) return {};
  if (auto it = ref.find("provider"); it != ref.end() && it->is_string()) return it->get<std::string>();
  if (auto it = ref.find("local"); it != ref.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace hal::copilot
