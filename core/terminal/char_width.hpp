#pragma once
// Columns a character takes on the screen: the widths remote programs count with (glibc's wcwidth, where emoji of
// Unicode 11 and later take two columns); the terminal widget of the tabs is set to the same table.

namespace hal::terminal {

// 0 for combining and other zero-width characters, 2 for wide ones, else 1. Controls below U+00A0 count as 1;
// the parser never prints them.
int char_width(char32_t c);

}  // namespace hal::terminal
