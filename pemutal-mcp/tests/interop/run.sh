#!/usr/bin/env bash
# Serves the MCP HTTP endpoint (mcp-http-probe) in front of a real daemon and
# drives it with the official MCP client, curl and nc.
# run.sh <pemutald-svc> <mcp-http-probe>
set -euo pipefail
daemon_program=$1
probe_program=$2
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: run scripts/setup" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "the official MCP client is missing: run scripts/setup" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/pemu-interop-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/home" "$root/as"
HOME="$root/home" PEMUTAL_APP_SUPPORT="$root/as" PEMU_TELEMETRY=off \
  "$daemon_program" >"$root/daemon.err" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 600); do
  grep -q "serving " "$root/daemon.err" && break
  sleep 0.1
done
grep -q "serving " "$root/daemon.err" || { cat "$root/daemon.err" >&2; exit 1; }

token=interop-token
"$probe_program" --socket "$root/as/daemon.sock" --token "$token=s_interop" >"$root/probe.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  [ -s "$root/probe.out" ] && break
  sleep 0.1
done
port=$(head -n1 "$root/probe.out")
[ -n "$port" ] || { echo "the probe printed no port" >&2; exit 1; }

(cd "$here" && node client.mjs "$port" "$token")

# initialize by hand echoes each revision the server knows.
for version in 2024-11-05 2025-03-26 2025-06-18; do
  body='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"'$version'","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}}'
  answer=$(curl -sS -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "$body" "http://127.0.0.1:$port/mcp")
  case "$answer" in
    *'"protocolVersion":"'$version'"'*) ;;
    *) echo "initialize with $version answered: $answer" >&2; exit 1 ;;
  esac
done

head=$(printf 'POST /mcp HTTP/2\r\n\r\n' | nc -q1 127.0.0.1 "$port" | head -n1 | tr -d '\r')
[ "$head" = "HTTP/1.1 505 HTTP Version Not Supported" ] || { echo "HTTP/2 answered: $head" >&2; exit 1; }
echo "interop: curl and nc answers as expected"
