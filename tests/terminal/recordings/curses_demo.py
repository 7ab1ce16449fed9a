# A small curses program for the recordings: a box with a title, coloured and reversed text, a scrolled window,
# a wide character and line drawing, then it leaves the alternate screen.
import curses
import time


def main(screen):
    curses.start_color()
    curses.init_pair(1, curses.COLOR_YELLOW, curses.COLOR_BLUE)
    screen.box()
    screen.addstr(0, 2, " status ")
    screen.addstr(2, 2, "coloured", curses.color_pair(1))
    screen.addstr(3, 2, "reversed", curses.A_REVERSE)
    screen.addstr(4, 2, "wide: \u4e00\u4e8c", curses.A_BOLD)
    win = curses.newwin(6, 30, 8, 4)
    win.scrollok(True)
    for i in range(12):
        win.addstr(f"line {i}\n")
        win.refresh()
    screen.hline(15, 1, curses.ACS_HLINE, 40)
    screen.refresh()
    time.sleep(0.5)
    screen.addstr(16, 2, "done")
    screen.refresh()
    time.sleep(0.3)


curses.wrapper(main)
