#pragma once
// Internal: the names and sizes that the app and our web-process extension share (ring.hpp describes the
// messages). No WebKit header here: the extension is built against the web-process interface.

#include <cstddef>

namespace hal::desktop::detail {

inline constexpr const char* kRingMessage = "halcyra-ring";
inline constexpr const char* kRingReady = "halcyra-ring-ready";
inline constexpr const char* kRingFailed = "halcyra-ring-failed";
inline constexpr const char* kBatchMessage = "halcyra-batch";
inline constexpr const char* kReleased = "halcyra-released";
inline constexpr const char* kExtensionFile = "libhalcyra-web-extension.so";

// The ring's size. Frames are the largest records (a 1920 x 1080 RGBA frame is 8 MiB), and the extension
// copies each part out as soon as its message arrives, so the ring only holds what is on its way to the web
// process: 32 MiB keeps four such frames in flight. The memory is touched only as data passes through it.
inline constexpr std::size_t kRingSize = std::size_t{32} << 20;

// How long the ring stays empty and unwritten before its pages go back to the system: after a flood or an RDP
// session, up to the whole ring would otherwise stay resident in both processes until the page's next load.
inline constexpr unsigned kRingTrimAfterMs = 1000;

}  // namespace hal::desktop::detail
