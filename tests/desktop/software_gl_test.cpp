// Where GL is drawn by the CPU, the page is painted by the CPU too (platform/desktop/software_gl.hpp).

#include "platform/desktop/software_gl.hpp"
#include "fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(SoftwareGl, AGpuRenderNodeMeansHardwareUnlessMesaIsToldOtherwise) {
  hal::testing::TempDir none;
  hal::testing::TempDir card_only;
  std::ofstream(card_only.path() / "card0").put('\n');
  hal::testing::TempDir render;
  std::ofstream(render.path() / "card0").put('\n');
  std::ofstream(render.path() / "renderD128").put('\n');
  struct Case {
    std::filesystem::path dri;
    const char* always_software;
    bool software;
  };
  const Case cases[] = {
      {none.path() / "missing", nullptr, true},  // no /dev/dri at all (a VM, a container)
      {none.path(), nullptr, true},
      {card_only.path(), nullptr, true},  // a display device without a render node
      {render.path(), nullptr, false},
      {render.path(), "0", false},
      {render.path(), "", false},
      {render.path(), "1", true},
      {render.path(), "true", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hal::desktop::gl_is_software(c.dri, c.always_software), c.software)
        << c.dri << " LIBGL_ALWAYS_SOFTWARE=" << (c.always_software ? c.always_software : "(unset)");
  }
}

std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using SoftwareGlWindow = hal::testing::WindowTest;

// The web process is the one that paints: it inherits the setting from the program.
TEST_F(SoftwareGlWindow, TheWebProcessPaintsWithTheCpuWhereGlIsSoftware) {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") != nullptr) GTEST_SKIP() << "the test's own setting";
  open();
  const pid_t app = desktop->app_pid();
  ASSERT_GT(app, 0);
  std::vector<pid_t> web;
  ASSERT_TRUE(hal::testing::eventually([&] {
    web = hal::testing::children_named(app, "WebKitWebProcess");
    return !web.empty();
  }));
  const bool software = hal::desktop::gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  const std::string entry = std::string("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1") + '\0';
  EXPECT_EQ(('\0' + environment_of(web.front())).find('\0' + entry) != std::string::npos, software)
      << (software ? "software GL here" : "a GPU here");
}

}  // namespace
