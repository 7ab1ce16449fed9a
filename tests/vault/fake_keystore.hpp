/*
 * The test and the keystore share one entry through a shared pointer, so a test can seed the bytes
 * before handing the keystore over and read them back later. An empty optional means nothing is
 * stored, which reading reports as a success without a secret, distinct from an error. While the
 * failure flag is set, reading, writing and removing all return the same error and leave the
 * stored bytes untouched.
 */
#pragma once
// An in-memory credential-store entry whose operations can be made to fail.

#include "core/vault/keystore.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace halcyra_test {

struct FakeEntry {
  std::optional<std::vector<std::uint8_t>> bytes;
  bool fail = false;
  int gets = 0;
};

class FakeKeystore final : public hal::vault::Keystore {
 public:
  explicit FakeKeystore(std::shared_ptr<FakeEntry> entry) : entry_(std::move(entry)) {}
  std::expected<std::optional<hal::vault::StoredSecret>, hal::Error> get() override {
    // Counted before the failure check, so a read that fails counts too.
    ++entry_->gets;
    if (entry_->fail) return std::unexpected(failure());
    if (!entry_->bytes) return std::optional<hal::vault::StoredSecret>{};
    return std::optional<hal::vault::StoredSecret>(hal::vault::StoredSecret(*entry_->bytes));
  }
  std::expected<void, hal::Error> set(std::span<const std::uint8_t> bytes) override {
    if (entry_->fail) return std::unexpected(failure());
    entry_->bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, hal::Error> remove() override {
    if (entry_->fail) return std::unexpected(failure());
    entry_->bytes.reset();
    return {};
  }

 private:
  static hal::Error failure() {
    return hal::UserError("keystore.failed").with_source(hal::Error::platform("the store is out of order"));
  }
  std::shared_ptr<FakeEntry> entry_;
};

}  // namespace halcyra_test
