#!/usr/bin/env bash
# main-job.sh <build-tree>: what ./scripts/daemon does, checked from a build
# tree of the same configuration: install into a prefix inside the tree,
# start the installed daemon with a state folder of its own, ask it `hello`
# over its socket and stop it. Fails when any step does, so the road a new
# user takes is never left untried.
set -euo pipefail
tree=$(cd "$1" && pwd -P)
work="$tree/main-job"
rm -rf "$work"
mkdir -p "$work/support" "$work/home"
chmod 700 "$work/support" "$work/home"
cmake --install "$tree" --prefix "$work/prefix" >/dev/null

socket="$work/support/daemon.sock"
env -i PATH="$PATH" HOME="$work/home" PEMUTAL_APP_SUPPORT="$work/support" \
  XDG_RUNTIME_DIR="$work/support" \
  "$work/prefix/bin/pemutald-svc" 2>"$work/daemon.err" &
daemon=$!
stop() {
  kill -TERM "$daemon" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
trap stop EXIT

for _ in $(seq 1 300); do
  grep -q "serving $socket" "$work/daemon.err" 2>/dev/null && break
  kill -0 "$daemon" 2>/dev/null || { cat "$work/daemon.err" >&2; echo "main job: the installed daemon exited" >&2; exit 1; }
  sleep 0.1
done
if ! grep -q "serving $socket" "$work/daemon.err"; then
  cat "$work/daemon.err" >&2
  echo "main job: the installed daemon printed no serving line within 30 s" >&2
  exit 1
fi
answer=$(printf '{"id":1,"method":"hello"}\n' | socat -t 10 - "UNIX-CONNECT:$socket")
case $answer in
  '{"id":1,"ok":{'*'"engineKind":'*) ;;
  *) echo "main job: hello answered: ${answer:-nothing}" >&2; exit 1 ;;
esac
echo "main job: the installed daemon answered hello"
