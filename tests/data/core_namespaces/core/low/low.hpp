#pragma once
// Links nothing and includes nothing, yet declares a type of the area above it.

namespace hal::high {
class High;
}  // namespace hal::high
