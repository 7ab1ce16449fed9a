#pragma once
// Links nothing, yet includes the area above it.
#include "core/high/high.hpp"
