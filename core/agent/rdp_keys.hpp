#pragma once
// Key names for the rdp_keys tool: the names a model may use for the keys of a PC keyboard, as scan codes
// of set 1 (an extended key written 0xE0 and its code byte), and the key records of a shortcut.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/rdp_input.hpp"

namespace hal::agent {

// The scan code of a key name, looked up without the white space at its ends and with ASCII capitals as
// small letters; none for a name the table does not hold.
[[nodiscard]] std::optional<std::uint16_t> rdp_key_code(std::string_view name) noexcept;

// The records of "+"-joined key names: every key pressed in the order written, then released in reverse.
// The first piece that is no key name (an empty piece included) gives "agent.unknownKey" {key: the piece
// without its outer white space, as written}.
[[nodiscard]] std::expected<std::vector<model::RdpInput>, Error> rdp_key_inputs(std::string_view keys);

}  // namespace hal::agent
