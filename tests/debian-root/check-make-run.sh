#!/usr/bin/env bash
# Checks `make run` in the checkout at DIR (default: here) as a user at a
# terminal sees it: it starts, the local relay accepts the node's registration
# and a signed heartbeat and the node says so, and SIGINT to the whole process
# group, as Ctrl-C sends it, stops the node and the relay. Fails after SECONDS
# (default 600; the first run builds) without those lines.
# usage: check-make-run.sh [DIR [SECONDS]]
set -euo pipefail
cd "${1:-.}"
deadline=$((SECONDS + ${2:-600}))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/out"
# Job control puts `make run` in a process group of its own, with SIGINT not
# ignored as it would be for a background job of a script without it.
set -m
make run >"$work/out" 2>&1 &
group=$!
set +m
exec {out}<"$work/out"

fail() {
  echo "check-make-run: $*; make run said:" >&2
  sed 's/^/  /' "$work/log" >&2
  kill -KILL -- -"$group" 2>/dev/null || true
  exit 1
}

# Both sides must say so: the relay that it checked the signature, the node that
# the relay accepted.
relay_reg=0 relay_hb=0 node_reg=0 node_hb=0
until [ $((relay_reg & relay_hb & node_reg & node_hb)) -eq 1 ]; do
  left=$((deadline - SECONDS))
  [ $left -gt 0 ] || fail "no accepted registration and heartbeat in time"
  IFS= read -r -t "$left" -u "$out" line || fail "make run ended or went quiet"
  printf '%s\n' "$line" >>"$work/log"
  case $line in
    "relay: register "*": accepted") relay_reg=1 ;;
    "relay: heartbeat "*": signature verified") relay_hb=1 ;;
    *" register accepted for "*) node_reg=1 ;;
    *" heartbeat accepted for "*) node_hb=1 ;;
  esac
done

kill -INT -- -"$group"
# Every process of the group holds the pipe: its end is the end of them all.
while :; do
  rc=0
  IFS= read -r -t 20 -u "$out" line || rc=$?
  [ $rc -le 128 ] || fail "part of make run still held its output 20 s after SIGINT"
  [ $rc -ne 0 ] && [ -z "$line" ] && break
  printf '%s\n' "$line" >>"$work/log"
  [ $rc -eq 0 ] || break
done
status=0
wait "$group" || status=$?
# An ending process lets go of its memory, and so of its command line, before
# its files: with the pipe at its end, a member of the group that still has a
# command line is one that closed its output and runs on.
for stat in /proc/[0-9]*/stat; do
  { IFS= read -r fields <"$stat"; } 2>/dev/null || continue
  pid=${fields%% *}
  set -- ${fields##*) }
  [ "$3" = "$group" ] || continue
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
  [ -z "$cmdline" ] || fail "process $pid ($cmdline) is still running"
done
grep -q 'KELDRAN background validator node stopped$' "$work/log" ||
  fail "the node did not say it stopped"
echo "check-make-run: registered, heartbeat verified, SIGINT stopped the node and the relay" \
  "(make run ended with status $status)"
