#pragma once
// The seam between a copilot turn and the agent tools: the tools' definitions as the model is shown them,
// and one call of a tool by name. The agent tools implement it (their approval step and executor); the turn
// hands every tool call the model makes to `call`, in the order the model made them.

#include <memory>
#include <string>
#include <vector>

#include "core/copilot/tool_support.hpp"
#include "core/model/json_reader.hpp"
#include "core/runtime/runtime.hpp"

namespace hal::copilot {

class SharedHost;

struct ToolDef {
  std::string name;
  std::string description;
  json::Value parameters;  // a JSON Schema object
};

struct ToolOutput {
  std::vector<ToolContent> content;
  bool is_error = false;
};

class Toolbox {
 public:
  virtual ~Toolbox() = default;
  [[nodiscard]] virtual std::vector<ToolDef> definitions() const = 0;
  // Runs one call (asking for approval first where the policy says so). A cancelled call (the turn was
  // stopped) returns without emitting a status of its own: the turn's end marks its item denied.
  virtual rt::Task<ToolOutput> call(std::shared_ptr<SharedHost> host, std::string call_id, std::string tool,
                                    json::Value arguments) = 0;
};

}  // namespace hal::copilot
