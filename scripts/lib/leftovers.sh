#!/usr/bin/env bash
# leftovers.sh <build-tree>...: lists every process whose executable or
# command line lies in one of the build trees, prints its pid and command
# line, ends it by pid, and exits 1 when it found any. A test that leaves a
# daemon, a holder or a stand-in running would otherwise go unseen until it
# disturbs another run.
set -uo pipefail
trees=()
for tree in "$@"; do
  [ -d "$tree" ] && trees+=("$(cd "$tree" && pwd -P)")
done
[ ${#trees[@]} -eq 0 ] && exit 0

self=$$
found=()
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [ "$pid" = "$self" ] && continue
  exe=$(readlink "$proc/exe" 2>/dev/null) || exe=""
  exe=${exe% (deleted)}
  args=$( { tr '\0' ' ' < "$proc/cmdline"; } 2>/dev/null) || args=""
  [ -z "$exe" ] && [ -z "$args" ] && continue
  for tree in "${trees[@]}"; do
    if [[ $exe == "$tree"/* || $args == *"$tree/"* ]]; then
      found+=("$pid")
      echo "leftover process $pid: ${args:-$exe}" >&2
      break
    fi
  done
done
[ ${#found[@]} -eq 0 ] && exit 0
for pid in "${found[@]}"; do
  kill -KILL "$pid" 2>/dev/null
done
echo "leftovers: ${#found[@]} process(es) of the build tree were still running; ended them" >&2
exit 1
