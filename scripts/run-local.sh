#!/usr/bin/env bash
# Runs the node against a local relay on 127.0.0.1, with its key and status
# files under .run/ of the checkout. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
python=$("$root/scripts/python.sh")
mkdir -p "$root/.run"

coproc RELAY { exec "$python" -u "$root/tests/support/relay.py" --serve 2>&1; }
relay=$RELAY_PID
node=""
stop() {
  trap - EXIT INT TERM
  [ -n "$node" ] && kill -TERM "$node" 2>/dev/null || true
  kill -TERM "$relay" 2>/dev/null || true
  wait 2>/dev/null
  exit 0
}
trap stop EXIT INT TERM

# Bash keeps a coprocess's descriptors from its subshells: take a copy.
exec {relay_out}<&"${RELAY[0]}"
IFS= read -r first <&"$relay_out" || { echo "the local relay did not start" >&2; exit 1; }
url=${first#relay listening on }
echo "Local relay at $url; its lines start with 'relay:'. Ctrl-C stops both." >&2
sed -u 's/^/relay: /' <&"$relay_out" >&2 &

"$build/cmd/tavrinnode/tavrinnode" -relay "$url" \
  -key "$root/.run/tavrin-node-key.json" -status "$root/.run/tavrin-node-status.json" &
node=$!
wait "$node" || true
