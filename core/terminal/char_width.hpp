#pragma once
// Columns a character takes on the screen: the table of the tab's terminal widget (xterm.js's unicode11 widths),
// generated from the widget's own ranges by scripts/gen-char-widths.mjs.

namespace hal::terminal {

// 0 for combining and other zero-width characters, 2 for wide ones, else 1. Controls below U+00A0 count as 1;
// the parser never prints them.
int char_width(char32_t c);

}  // namespace hal::terminal
