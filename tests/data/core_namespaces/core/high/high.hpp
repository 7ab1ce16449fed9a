#pragma once
#include "core/low/low.hpp"

// A block of an area it links.
namespace hal::low {
struct FromHigh;
}  // namespace hal::low
