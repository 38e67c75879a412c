# Sourced by the package tests that run the node in a root booted by systemd:
# the local relay they register with, and the root's boot, commands and halt.
# The caller sets top, python and work (a folder that goes with the test), calls
# stop_all from its EXIT trap and sets tree to the root's copy it boots.

relay="" relay_url="" container="" leader="" tree=""

# The relay's CA, named NAME, and its certificate and key, in $work.
relay_certs() {
  PYTHONPATH=$top/tests "$python" -c \
    'import sys; from support import certs; certs.write_relay_files(*sys.argv[1:])' "$work" "$1"
}

# Starts tests/support/relay.py --serve with ARGS on 127.0.0.1 (the root shares
# this machine's network); sets relay (its PID) and relay_url; its log goes to
# $work/relay.log.
start_relay() {
  coproc RELAY { exec "$python" -u "$top/tests/support/relay.py" --serve "$@" 2>&1; }
  relay=$RELAY_PID
  # Bash keeps a coprocess's descriptors from its subshells: take a copy.
  exec {relay_out}<&"${RELAY[0]}"
  local first
  IFS= read -r first <&"$relay_out" || { echo "the relay did not start" >&2; return 1; }
  relay_url=${first#relay listening on }
  cat <&"$relay_out" >"$work/relay.log" &
}

# Shows the relay's log, for a test that failed.
show_relay_log() { sed 's/^/relay: /' "$work/relay.log" >&2; }

# Boots the root in TREE with systemd (its console to $work/container.log); sets
# container (nspawn's PID) and leader (the root's PID 1 as this machine sees it).
boot_root() {
  # nspawn's own seccomp filter refuses the Landlock calls the node makes; opened for
  # them, the unit's filter alone decides, as on a machine booted by systemd.
  systemd-nspawn --quiet --directory="$1" --boot --register=no --keep-unit \
    --system-call-filter='landlock_create_ruleset landlock_add_rule landlock_restrict_self' \
    --console=pipe >>"$work/container.log" 2>&1 &
  container=$!
  leader=""
  local _
  for _ in $(seq 100); do
    leader=$(pgrep -P "$container" -x systemd) && return 0
    sleep 0.1
  done
  cat "$work/container.log" >&2
  echo "systemd did not start in the root" >&2
  return 1
}

# Runs a command in the booted root's namespaces with a clean environment.
in_root() {
  nsenter --target="$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Halts the booted root, if it runs.
halt_root() {
  if [ -n "$container" ] && kill -0 "$container" 2>/dev/null; then
    kill -TERM "$container"  # nspawn halts the container on the first one
    timeout 30 tail --pid="$container" -f /dev/null || kill -KILL "$container"
  fi
  container=""
}

# Halts the root, stops the relay, removes the root's copy (tree) and $work.
stop_all() {
  halt_root
  [ -z "$relay" ] || { kill -TERM "$relay" 2>/dev/null; wait "$relay" 2>/dev/null || true; }
  relay=""
  [ -z "$tree" ] || rm -rf --one-file-system "$tree"
  rm -rf "$work"
}
