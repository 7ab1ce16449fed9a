#pragma once
// What libvterm 0.1.4's state leaves behind after `vterm_set_size`, put right: it keeps a scroll region (DECSTBM),
// left/right margins (DECSLRM) and a saved cursor (DECSC, CSI ?1049h, CSI s) that lie outside a smaller screen,
// and then moves its line table by a negative size when the region scrolls, or writes outside it once the
// saved cursor is restored. The screen mirror and the tests' libvterm screen model both use it.

struct VTerm;

namespace hal::ssh {

// Makes the scroll region and the margins the whole screen and moves the saved cursor to the nearest cell of the
// screen; the cursor stays where it is (a pending wrap at the last column is dropped) and the text is not
// touched. The pen and the cursor's look become the saved ones. It writes control sequences to `vt`, so the
// parser must be in its ground state. The terminal's replies are discarded: the output callback is left set to
// one that discards them.
void settle_after_resize(VTerm* vt);

}  // namespace hal::ssh
