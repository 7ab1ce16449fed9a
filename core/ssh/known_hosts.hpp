#pragma once
// The host-key check of every hop against the known-hosts trust store ("known_hosts.json").

#include "core/runtime/locked.hpp"
#include "core/ssh/hop.hpp"
#include "core/store/trust_store.hpp"

namespace hal::ssh {

// Under the store's lock for the whole step: a stored fingerprint that matches is trusted; none stored is
// remembered (the file rewritten; its write failure, "file.write" {path}, refuses the key: the entry stays in
// memory, so a later connect in this run finds it); a different one is reported with the stored text. The
// store must outlive every connect that uses the verifier.
[[nodiscard]] HostKeyVerifier known_hosts_verifier(Locked<store::TrustStore>& known_hosts);

}  // namespace hal::ssh
