/*
 * Decodes a JSON list into typed remote-desktop inputs through the mapping templates.
 */
#include "core/model/rdp_input.hpp"

namespace hal::model {

json::ReadResult<std::vector<RdpInput>> read_rdp_inputs(const json::Value& inputs) {
  return json::from_value<std::vector<RdpInput>>(inputs);
}

}  // namespace hal::model
