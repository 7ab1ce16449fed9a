#pragma once
// The key derivation the vault tests use: the smallest the format takes, so that a test spends no time on it.

#include "core/vault/format.hpp"

namespace halcyra_test {

inline constexpr hal::vault::KdfParams kCheap{64, 1, 1};

}  // namespace halcyra_test
