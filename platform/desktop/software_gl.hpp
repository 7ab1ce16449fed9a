#pragma once
// How the web view paints where GL is drawn by the CPU (no GPU, or Mesa told to draw in software).

#include <filesystem>

namespace hal::desktop {

// True when GL here is Mesa's software rasterizer: `dri` (normally "/dev/dri") holds no GPU render node, or
// `always_software` (the value of LIBGL_ALWAYS_SOFTWARE, null when unset) asks for software drawing.
bool gl_is_software(const std::filesystem::path& dri, const char* always_software);

// Called before GTK starts any thread. Where GL is software, the web view paints its page with the CPU
// (WebKit's WEBKIT_SKIA_ENABLE_CPU_RENDERING, which its web process inherits), unless that is already set.
void paint_with_the_cpu_where_gl_is_software();

}  // namespace hal::desktop
