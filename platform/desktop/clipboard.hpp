#pragma once
// Secret texts on the clipboard: the window offers the text on the CLIPBOARD selection for as long as it owns
// it, and gives the selection up after a delay unless another program (or a later copy) has taken it since.
// The text lives only in our own wiped buffer: it is never handed to a clipboard manager for keeping.

#include "core/model/secret.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace hal::desktop {

// The delay after which a copied secret is taken off the clipboard, unless the caller names another.
inline constexpr std::chrono::milliseconds kSecretClipboardDelay{30000};

// Main thread (GTK). Puts `secret` on the CLIPBOARD selection. After `clear_after`, when the selection still
// holds this copy, it is cleared, so that no program can read the secret any more. When another program or a
// later copy takes the selection first, its content stays. Our copy of the text is wiped as soon as the
// selection is lost or cleared. The error is a plain text (the display has refused the selection).
std::expected<void, std::string> copy_secret(SecretString secret, std::chrono::milliseconds clear_after);

}  // namespace hal::desktop
