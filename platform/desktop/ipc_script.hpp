#pragma once
// Internal: the script injected at document start into the top frame of app://localhost pages. It defines
// window.__HALCYRA_IPC__ {invoke, Channel, listen, unlisten}; the back-end hands it message batches through
// the hidden __deliver(page, batch) (see wire.hpp).

#include <string_view>

namespace hal::desktop::detail {

extern const std::string_view kIpcScript;
// The function body run in the page for each batch, with the arguments p (page id) and m (batch).
extern const std::string_view kDeliverBody;

}  // namespace hal::desktop::detail
