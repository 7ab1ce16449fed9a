#include "platform/desktop/software_gl.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace hal::desktop {

bool gl_is_software(const std::filesystem::path& dri, const char* always_software) {
  // Mesa reads the variable as a boolean.
  if (always_software != nullptr) {
    const std::string_view v(always_software);
    if (v == "1" || v == "true" || v == "yes" || v == "y") return true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void paint_with_the_cpu_where_gl_is_software() {
  // WebKit's web process paints through GL on several threads at once, each with a context of its own (the
  // painting workers, the compositor, the main thread). Debian 12's llvmpipe walks the drawing queues of every
  // context of the process unlocked whenever one context uses a texture, and now and then that race kills the
  // web process (a fault in lp_scene_is_resource_referenced) while a page is first painted. Painting with the
  // CPU leaves the compositor as the only context, and on a software rasterizer GL painting saves nothing.
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") != nullptr) return;
  if (!gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return;
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace hal::desktop
