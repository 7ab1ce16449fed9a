// Time of one vault change (vault_set_secret, the command's body with its state snapshot) on a vault of about
// 35 MB, in two shapes: 35,000 secrets of 1,000 bytes and 35 secrets of 1 MiB; beside it, in the same run, its
// steps one by one (the contents written as JSON, encrypted, the file written by write_file_atomic) and, as the
// floor, write_file_atomic of as many bytes. Goal: a change on a 35 MB vault well under a second, growing
// linearly with the vault's size.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model/mapping.hpp"
#include "core/model/vault_records.hpp"
#include "core/runtime/file_io.hpp"
#include "core/store/commands.hpp"
#include "core/vault/commands.hpp"
#include "core/vault/format.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hal::vault::SharedVault;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Printable text of the given length (secrets need no escaping, as most saved passwords).
std::string text_of(std::size_t n, std::size_t seed) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 31 + seed * 7) % 90);
  std::replace(s.begin(), s.end(), '"', '#');
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

template <class F>
double median_ms(int rounds, F&& step) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    step(r);
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void run(const fs::path& dir, std::size_t count, std::size_t size) {
  const fs::path path = dir / ("vault-" + std::to_string(count) + ".bin");
  SharedVault vault(hal::vault::Vault::open(path, std::string("none"), hal::vault::KdfParams{64, 1, 1}));
  if (!vault.create("benchmark password", false)) std::abort();
  std::vector<hal::Uuid> ids;
  {
    auto v = vault.lock();
    auto unlocked = v->unlocked();
    if (!unlocked) std::abort();
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(hal::Uuid::random());
      (*unlocked)->secrets().insert_or_assign(ids.back(), hal::SecretString(text_of(size, i)));
    }
    if (!(*unlocked)->save()) std::abort();
  }
  const auto file_bytes = fs::file_size(path);
  hal::store::SharedStore store(dir / "connections.json", hal::model::Tree{});
  const int rounds = 5;

  const double change_ms = median_ms(rounds, [&](int r) {
    auto snap = hal::vault::vault_set_secret(vault, store, ids[static_cast<std::size_t>(r) % ids.size()],
                                             hal::SecretString(text_of(size, 1000 + static_cast<std::size_t>(r))));
    if (!snap) std::abort();
  });

  // The steps of a save, one by one.
  auto v = vault.lock();
  auto* unlocked = *v->unlocked();
  const double save_ms = median_ms(rounds, [&](int) {
    if (!unlocked->save()) std::abort();
  });
  const hal::model::VaultData data{unlocked->secrets(), unlocked->keys()};
  // As the save does it: JSON behind the header's room in a buffer sized beforehand, encrypted in place.
  std::string sealed;
  std::size_t json_size = 0;
  const double json_ms = median_ms(rounds, [&](int) {
    sealed = std::string();
    sealed.reserve(hal::vault::kPayloadOffset + json_size + json_size / 16 + hal::vault::kTagSize + 4096);
    sealed.assign(hal::vault::kPayloadOffset, '\0');
    hal::json::Writer w(sealed, false, hal::json::Writer::Growth::Wiping);
    hal::json::Codec<hal::model::VaultData>::write(w, data);
    w.reserve(hal::vault::kTagSize);
    json_size = sealed.size() - hal::vault::kPayloadOffset;
  });
  const std::string plaintext = sealed;
  std::vector<double> seal_times;
  for (int r = 0; r < rounds; ++r) {
    sealed.clear();
    sealed.reserve(plaintext.size() + hal::vault::kTagSize);
    sealed.append(plaintext);
    const auto t = Clock::now();
    if (!hal::vault::seal_vault_file(hal::vault::kVaultMagic, unlocked->header(), unlocked->data_key(), sealed)) {
      std::abort();
    }
    seal_times.push_back(ms_since(t));
  }
  std::sort(seal_times.begin(), seal_times.end());
  const double encrypt_ms = seal_times[seal_times.size() / 2];
  const fs::path plain = dir / "plain.bin";
  const double write_ms = median_ms(rounds, [&](int) {
    if (!hal::write_file_atomic(plain, sealed)) std::abort();
  });

  std::printf(
      "%6zu secrets of %7zu bytes, file %5.1f MB: change %7.1f ms, save %7.1f ms | JSON %6.1f ms, encrypt %6.1f ms, "
      "write_file_atomic %6.1f ms (the floor)\n",
      count, size, static_cast<double>(file_bytes) / 1e6, change_ms, save_ms, json_ms, encrypt_ms, write_ms);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/halcyra-bench-vault-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  run(dir, 3500, 1000);
  run(dir, 35000, 1000);
  run(dir, 35, std::size_t{1} << 20);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
