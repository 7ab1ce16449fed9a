#pragma once
// What an area may open: its own namespace, nested ones of it, hal itself and a namespace that names no area.
// A comment naming namespace hal::high, and a line such as
//   namespace hal::high {
// inside it, open nothing.

namespace hal::low {
struct Low;
}  // namespace hal::low
namespace hal::low::detail {
struct Inner;
}  // namespace hal::low::detail
namespace hal {
struct Base;
}  // namespace hal
namespace hal::rt {
struct Runtime;
}  // namespace hal::rt
