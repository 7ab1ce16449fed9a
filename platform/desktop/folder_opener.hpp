#pragma once
// Shows a local folder with the desktop's default handler for folders (GIO), without a shell or a command line.

#include <expected>
#include <filesystem>
#include <string>

namespace hal::desktop {

// `folder` must be absolute. The failure is GIO's text.
[[nodiscard]] std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace hal::desktop
