/*
 * Builds the list of tools offered to the model, each with a name, a description and a JSON schema
 * for its arguments. Small helpers make the property objects, schema() joins them into one closed
 * object, and tool_definitions() adds the tools in a fixed order. Nothing is kept between calls:
 * each call builds a new list.
 */
#include "core/agent/definitions.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace hal::agent {
namespace {

using json::Value;

Value object() { return Value::object(); }

// With a null description the key is left out altogether, not written as null or as an empty text.
Value string_property(const char* description = nullptr) {
  Value p = object();
  p["type"] = "string";
  if (description) p["description"] = description;
  return p;
}

// Each bound is written only when given, and JSON Schema counts both as inclusive: (1, 600) allows
// 1 and 600, while (0, nullopt) allows any integer from 0 up.
Value integer_property(std::optional<long> minimum, std::optional<long> maximum, const char* description = nullptr) {
  Value p = object();
  p["type"] = "integer";
  if (minimum) p["minimum"] = *minimum;
  if (maximum) p["maximum"] = *maximum;
  if (description) p["description"] = description;
  return p;
}

Value boolean_property(const char* description) {
  Value p = object();
  p["type"] = "boolean";
  p["description"] = description;
  return p;
}

// {"type": "object", "properties": …, "required": … (only when given), "additionalProperties": false}
Value schema(std::initializer_list<std::pair<const char*, Value>> properties,
             std::initializer_list<const char*> required = {}) {
  Value s = object();
  s["type"] = "object";
  Value props = object();
  // The elements of an initializer_list are const, so each property is copied here even if the
  // caller moved it into the list.
  for (const auto& [name, property] : properties) props[name] = property;
  s["properties"] = std::move(props);
  // schema({}) gives an empty "properties" object and no "required" key. A name listed as required
  // must also be among the properties: with additional properties refused, no arguments could
  // satisfy the schema otherwise.
  if (required.size() > 0) {
    Value list = Value::array();
    for (const char* name : required) list.push_back(name);
    s["required"] = std::move(list);
  }
  s["additionalProperties"] = false;
  return s;
}

}  // namespace

std::vector<copilot::ToolDef> tool_definitions() {
  // Shared by the tools that act on a session; each schema gets its own copy. None of them lists
  // session_id as required, which is what lets the model omit it as the description says.
  const Value session_id = string_property(
      "Open session id from list_sessions. Omit to use the session the user is looking at.");
  // The coordinates have no upper bound in the schema, because the size of the screenshot is not
  // known when the list is built.
  const Value x = integer_property(0, std::nullopt);
  const Value y = integer_property(0, std::nullopt);

  std::vector<copilot::ToolDef> tools;
  // Matches the number of add() calls below. It only spares reallocations, so a further tool would
  // still fit.
  tools.reserve(11);
  const auto add = [&](const char* name, const char* description, Value parameters) {
    tools.push_back(copilot::ToolDef{name, description, std::move(parameters)});
  };
  add("list_connections",
      "List the saved connections (SSH servers and RDP Windows machines) with their folder, host and id.", schema({}));
  add("list_sessions",
      "List the sessions open right now (tabs), with session id, protocol, host, current directory and which one "
      "the user is looking at.",
      schema({}));
  add("open_connection",
      "Ask the app to open a saved connection in a new tab. It may need the user to type a password; call "
      "list_sessions a few seconds later to get the new session id.",
      schema({{"connection_id", string_property("Id from list_connections.")}}, {"connection_id"}));
  // Only the command is required; the range of 1 to 600 seconds is stated to the model here, and
  // the default of 60 only in the description's text.
  add("run_command",
      "Run a non-interactive shell command on an SSH session and return its output and exit code. It runs on a "
      "separate channel in the terminal's current directory, so the user's terminal is not disturbed. Prefer "
      "this over type_in_terminal. Do not run commands that wait for input (use flags like -y, --no-pager, -n "
      "1).",
      schema({{"session_id", session_id},
              {"command", string_property("A POSIX shell command line.")},
              {"timeout_secs", integer_property(1, 600, "Default 60.")}},
             {"command"}));
  add("type_in_terminal",
      "Type text into the visible SSH terminal, as if the user typed it (for interactive programs, or when the "
      "user wants to watch). Use read_screen afterwards to see the result.",
      schema({{"session_id", session_id},
              {"text", string_property()},
              {"press_enter", boolean_property("Press Enter after the text. Default true.")}},
             {"text"}));
  add("read_screen",
      "See a session: for SSH, the text currently on the terminal screen; for RDP, a screenshot (use its pixel "
      "coordinates with the rdp_* tools).",
      schema({{"session_id", session_id}}));
  // Built by hand because string_property() has no way to list allowed values.
  Value button = object();
  button["type"] = "string";
  button["enum"] = Value::array({"left", "right", "middle"});
  button["description"] = "Default left.";
  add("rdp_click", "Move the mouse to (x, y) on the latest RDP screenshot and click.",
      schema({{"session_id", session_id},
              {"x", x},
              {"y", y},
              {"button", std::move(button)},
              {"double", boolean_property("Double-click. Default false.")}},
             {"x", "y"}));
  add("rdp_move", "Move the mouse to (x, y) on the latest RDP screenshot without clicking (e.g. to hover).",
      schema({{"session_id", session_id}, {"x", x}, {"y", y}}, {"x", "y"}));
  // The sign carries the direction, so the range runs from -20 to 20 and the amount is required,
  // unlike the button of a click, which has a default.
  add("rdp_scroll", "Scroll the mouse wheel at (x, y) on the latest RDP screenshot. Positive amount scrolls up.",
      schema({{"session_id", session_id}, {"x", x}, {"y", y}, {"amount", integer_property(-20, 20, "Wheel notches.")}},
             {"x", "y", "amount"}));
  // The doubled backslash puts a backslash and the letter n into the description, so the model
  // reads the escape itself and not a line break.
  add("rdp_type", "Type text into the focused field of an RDP session (layout independent). \\n presses Enter.",
      schema({{"session_id", session_id}, {"text", string_property()}}, {"text"}));
  add("rdp_keys",
      "Press a key or shortcut in an RDP session, e.g. \"enter\", \"esc\", \"ctrl+c\", \"alt+f4\", \"win+r\", "
      "\"ctrl+alt+del\", \"ctrl+shift+esc\".",
      schema({{"session_id", session_id}, {"keys", string_property()}}, {"keys"}));
  return tools;
}

}  // namespace hal::agent
