# Draws two frames of a small full-screen program with curses and leaves the
# second one on the alternate screen (no endwin), so a capture ends mid-frame.
import curses
import os
import time

screen = curses.initscr()
curses.start_color()
curses.init_pair(1, curses.COLOR_YELLOW, curses.COLOR_BLUE)
curses.init_pair(2, curses.COLOR_GREEN, curses.COLOR_BLACK)
curses.noecho()
screen.erase()
screen.border()
screen.addstr(0, 3, " build monitor ", curses.color_pair(1) | curses.A_BOLD)
for i in range(1, 15):
    screen.addstr(i + 1, 2, "job %02d  queued" % i)
screen.refresh()
time.sleep(0.05)
win = curses.newwin(8, 40, 5, 20)
win.box()
win.addstr(0, 2, " details ", curses.A_REVERSE)
win.addstr(2, 2, "state: running", curses.color_pair(2))
win.addstr(3, 2, "progress: [#######.....] 58%")
win.addstr(5, 2, "press q to quit")
win.refresh()
for i in range(1, 15, 3):
    screen.addstr(i + 1, 10, "done  ", curses.A_BOLD)
screen.move(22, 2)
screen.clrtoeol()
screen.addstr(22, 2, "12 of 14 finished")
screen.refresh()
os._exit(0)
