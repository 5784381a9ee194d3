#!/bin/sh
# Regenerates the expected screens of the reference comparison: each *.in
# (program output captured with script(1) on an 80x24 terminal) is replayed
# through tmux, and tmux's capture of the pane is kept as *.screen (visible
# lines) and *.history (history, then visible lines).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'set -g status off\nset -g history-limit 10000\n' > "$conf"
for input in "$here"/*.in; do
    name=${input%.in}
    # A server of its own for each input: a new server on a socket that was
    # just killed may not start.
    sock=pemu-reference-$$-$(basename "$name")
    tmux -L "$sock" -f "$conf" new-session -d -s ref -x 80 -y 24 \
        "stty raw -echo -opost; cat '$input'; tmux -L '$sock' wait-for -S done; sleep 60"
    tmux -L "$sock" wait-for done
    sleep 1
    tmux -L "$sock" capture-pane -p -t ref > "$name.screen"
    tmux -L "$sock" capture-pane -p -S - -E - -t ref > "$name.history"
    tmux -L "$sock" kill-server
done
