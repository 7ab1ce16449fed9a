#pragma once
// Internal: the script injected at document start into the top frame of app://localhost pages. It defines
// window.__HALCYRA_IPC__ {invoke, Channel, listen, unlisten}; the back-end hands it message batches through
// the hidden __deliver(page, batch) (see wire.hpp).

#include <string_view>

namespace hal::desktop::detail {

extern const std::string_view kIpcScript;
// Injected beside it only when the window runs under WebDriver (--automation): from the document's start it
// records every content-security-policy violation of the page, and window.__HALCYRA_POLICY_VIOLATIONS__()
// returns them, each {directive, blocked, sample, source, line}.
extern const std::string_view kPolicyWatchScript;
// The function body run in the page for each batch, with the arguments p (page id) and m (batch).
extern const std::string_view kDeliverBody;

}  // namespace hal::desktop::detail
