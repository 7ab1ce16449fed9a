#pragma once
// sed's script syntax, read far enough to tell whether a script only prints.

#include <string_view>

namespace hal::agent {

// Whether a sed script has none of the commands and flags that run programs or write files, no command letter
// that is not known here, and reads the same way with and without BSD sed's bracket expressions.
[[nodiscard]] bool sed_script_safe(std::string_view script);

}  // namespace hal::agent
