#!/bin/sh
# Regenerates the expected screens of the resize comparison: each *.in is
# replayed through tmux on an 80x24 pane, the window is then made 40 columns
# wide and afterwards 120 columns wide, and after each step tmux's capture of
# the pane is kept: *.40.screen / *.40.history and *.120.screen /
# *.120.history (history, then visible lines), and the cursor as "column
# row" in *.40.cursor and *.120.cursor.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'set -g status off\nset -g history-limit 10000\n' > "$conf"
for input in "$here"/*.in; do
    name=${input%.in}
    sock=pemu-resize-$$-$(basename "$name")
    tmux -L "$sock" -f "$conf" new-session -d -s ref -x 80 -y 24 \
        "stty raw -echo -opost; cat '$input'; tmux -L '$sock' wait-for -S done; sleep 60"
    tmux -L "$sock" wait-for done
    sleep 1
    for width in 40 120; do
        tmux -L "$sock" resize-window -t ref -x "$width" -y 24
        sleep 1
        tmux -L "$sock" capture-pane -p -t ref > "$name.$width.screen"
        tmux -L "$sock" capture-pane -p -S - -E - -t ref > "$name.$width.history"
        tmux -L "$sock" display-message -p -t ref '#{cursor_x} #{cursor_y}' > "$name.$width.cursor"
    done
    tmux -L "$sock" kill-server
done
