#include "app/rdp_client.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace hal::app {

std::expected<rdp::RdpConnectFn, Error> rdp_client() {
  // Loaded once and never unloaded (sessions keep running its code until the process ends).
  static const std::expected<rdp::RdpConnectFn, std::string> loaded =
      []() -> std::expected<rdp::RdpConnectFn, std::string> {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("the executable's path: " + error.message());
    // Only the file next to the executable, never a search of the library path.
    const auto path = exe.parent_path() / rdp::kRdpModuleFile;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      return std::unexpected(path.string() + ": " + (why != nullptr ? why : "cannot be loaded"));
    }
    using Entry = rdp::RdpConnectFn (*)();
    auto* entry = reinterpret_cast<Entry>(dlsym(module, rdp::kRdpModuleEntry));
    if (entry == nullptr) return std::unexpected(path.string() + ": no " + rdp::kRdpModuleEntry);
    return entry();
  }();
  if (!loaded) return std::unexpected(Error::message("the RDP client cannot be loaded: " + loaded.error()));
  return *loaded;
}

}  // namespace hal::app
