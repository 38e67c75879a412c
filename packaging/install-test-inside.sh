#!/usr/bin/env bash
# The steps of install-test.sh that run inside the fresh Debian 12 root, as
# root, with the package, run-as-unit.sh and the relay's CA in /root.
#
# usage: install-test-inside.sh install URL
#   No systemd runs: install the package with apt-get, configure the relay set
#   (URL) and its CA in /etc/default/tavrinnode, and run the system unit once
#   as systemd would (run-as-unit.sh) until the node has done a cycle.
# usage: install-test-inside.sh booted URL
#   systemd runs the root: the unit is up after boot; a participant runs the
#   user unit with lingering on; then remove, purge and install again, each
#   with systemd stopping or starting the service.
# usage: install-test-inside.sh remove
#   No systemd runs, after `install`: remove and purge.
set -euo pipefail

deb=$(echo /root/tavrinnode_*.deb)
key=/var/lib/tavrinnode/tavrin-node-key.json
status=/var/lib/tavrinnode/tavrin-node-status.json
export DEBIAN_FRONTEND=noninteractive
t0=$SECONDS

fail() { echo "install-test: FAILED: $*" >&2; exit 1; }
step() { echo "=== $1 ($((SECONDS - t0)) s)" >&2; }
apt() { apt-get "$@" >/root/apt.log 2>&1 || { cat /root/apt.log >&2; fail "apt-get $*"; }; }
modes() { stat -c "%a %U:%G" "$1"; }
# Polls CMD until it succeeds, for what has no event to wait on here.
wait_for() {
  local what=$1 limit=$2 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "no $what within $limit s"
    sleep 0.2
  done
}

install_unpacked() {
  local url=$1
  step "apt-get install ./$(basename "$deb")"
  apt update -qq
  apt install -y -qq "$deb"
  # A desktop has it; the user manager of a participant needs it (XDG_RUNTIME_DIR).
  apt install -y -qq --no-install-recommends libpam-systemd
  getent passwd tavrinnode | grep -q ":/var/lib/tavrinnode:/usr/sbin/nologin$" ||
    fail "no account tavrinnode with its home in /var/lib/tavrinnode"
  [ "$(modes /var/lib/tavrinnode)" = "700 tavrinnode:tavrinnode" ] ||
    fail "/var/lib/tavrinnode is $(modes /var/lib/tavrinnode)"
  [ -L /etc/systemd/system/multi-user.target.wants/tavrinnode.service ] ||
    fail "the unit is not enabled"

  step "configure the relay set and its CA in /etc/default/tavrinnode"
  install -d /etc/tavrinnode
  install -m 0644 /root/relay-ca.crt /etc/tavrinnode/relay-ca.crt
  printf "KELDRAN_RELAY_URLS=%s\nSSL_CERT_FILE=/etc/tavrinnode/relay-ca.crt\n" "$url" \
    >>/etc/default/tavrinnode

  step "run the system unit once as systemd would"
  coproc NODE { exec bash /root/run-as-unit.sh /lib/systemd/system/tavrinnode.service 2>&1; }
  local node=$NODE_PID node_out line rc=0 seen=0 deadline=$((SECONDS + 60))
  exec {node_out}<&"${NODE[0]}"
  while [ $seen -eq 0 ] && [ $SECONDS -lt $deadline ] &&
        IFS= read -r -t $((deadline - SECONDS)) line <&$node_out; do
    echo "$line" >>/root/node.log
    case $line in *"mailbox poll via"*) seen=1 ;; esac
  done
  [ $seen -eq 1 ] || { cat /root/node.log >&2; fail "the node did not finish a cycle"; }
  kill -TERM $node
  cat <&$node_out >>/root/node.log
  wait $node || rc=$?
  cat /root/node.log >&2
  [ $rc -eq 0 ] || fail "the node ended with status $rc"
  tail -n 1 /root/node.log | grep -q "KELDRAN background validator node stopped" ||
    fail "no stop line"
  grep -q "register accepted for .* via $url" /root/node.log || fail "no registration"
  grep -q "heartbeat accepted for .* via $url" /root/node.log || fail "no heartbeat"
  [ "$(stat -c "%a %U" $key)" = "600 tavrinnode" ] || fail "key file is $(stat -c "%a %U" $key)"
  [ "$(stat -c %U $status)" = tavrinnode ] || fail "no status file of the account's"
  grep -q "\"$(node_id /root/node.log)\"" $status || fail "the status file names another node"
}

# apt-get remove and purge keep the key, whose sha256sum line is SUM, and purge
# keeps its folder and account too.
remove() {
  apt remove -y -qq tavrinnode
  [ ! -e /usr/bin/tavrinnode ] || fail "remove left /usr/bin/tavrinnode"
  [ -f /etc/default/tavrinnode ] || fail "remove took the conffile"
  [ "$(sha256sum $key)" = "$1" ] || fail "remove changed or took the key"
}
purge() {
  apt purge -y -qq tavrinnode
  grep -q "/var/lib/tavrinnode (the node's identity) is kept" /root/apt.log ||
    fail "purge said nothing of the key"
  [ ! -e /etc/default/tavrinnode ] || fail "purge left the conffile"
  [ "$(sha256sum $key)" = "$1" ] || fail "purge changed or took the key"
  [ "$(modes /var/lib/tavrinnode)" = "700 tavrinnode:tavrinnode" ] ||
    fail "purge changed /var/lib/tavrinnode"
  getent passwd tavrinnode >/dev/null || fail "purge took the account"
}

# Where no systemd can run (a root of another architecture under qemu-user).
remove_unbooted() {
  local sum
  sum=$(sha256sum $key)
  step "apt-get remove, with no systemd running"
  remove "$sum"
  step "apt-get purge"
  purge "$sum"
  step "done"
}

node_id() { sed -n 's/.*Node identity: //p' "$1" | tail -n 1; }
as_participant() {
  runuser -u participant -- env XDG_RUNTIME_DIR="/run/user/$(id -u participant)" "$@"
}
unit() { systemctl show -p "$1" --value tavrinnode; }
# Whether the start of time-sync.target holds back the unit's, as systemd lists its jobs: a
# job's line, then a line for each job it blocks.
held_back() {
  systemctl list-jobs --after --no-legend | awk '$1 ~ /^[0-9]+$/ { unit = $2 }
    unit == "time-sync.target" && /\(tavrinnode\.service\/start\)/ { found = 1 }
    END { exit !found }'
}
held_back_or_started() { held_back || systemctl is-active -q tavrinnode; }

install_booted() {
  local url=$1 id pid sum
  id=$(node_id /root/node.log)
  step "the unit waits for the clock to be set"
  wait_for "system manager" 30 test -S /run/systemd/private
  # Until time-sync.target's start job holds back the unit's, or the unit has started.
  wait_for "the unit's start" 60 held_back_or_started
  held_back || fail "the unit did not wait for time-sync.target: $(unit ActiveState)"
  [ "$(unit ActiveState)" = inactive ] || fail "the unit is $(unit ActiveState) before the clock is set"
  [ "$(systemctl show -p ActiveState --value clock-wait-test)" = activating ] ||
    fail "the clock's wait is $(systemctl show -p ActiveState --value clock-wait-test)"
  echo set >/run/clock-set-test

  step "systemd started the unit at boot"
  # The boot is done when every start job is, the unit's with the node's READY=1.
  timeout 120 systemctl is-system-running --wait >/dev/null || true
  if [ "$(unit ActiveState)" != active ]; then
    systemctl status --no-pager tavrinnode >&2 || true
    fail "the unit is $(unit ActiveState) ($(unit Result)) after boot: no READY=1 from the node?"
  fi
  pid=$(unit MainPID)
  wait_for "cycle status" 30 sh -c "systemctl show -p StatusText --value tavrinnode | grep -q ."
  journalctl -u tavrinnode -o cat --no-pager >&2
  echo "StatusText: $(unit StatusText)" >&2
  journalctl -u tavrinnode -o cat _PID=$pid | grep -q "heartbeat accepted for $id via $url" ||
    fail "no heartbeat accepted under the unit"
  # Its real user id: /proc/PID itself is root's, as the node is not dumpable.
  [ "$(awk '/^Uid:/ { print $2 }' /proc/$pid/status)" = "$(id -u tavrinnode)" ] ||
    fail "the node does not run as tavrinnode"
  [ "$(unit WatchdogUSec)" = 1min ] || fail "the watchdog is $(unit WatchdogUSec)"
  grep "^Max open files" /proc/$pid/limits | awk '$4 != $5 { exit 1 }' ||
    fail "the descriptor limit was not raised: $(grep "^Max open files" /proc/$pid/limits)"
  sum=$(sha256sum $key)

  step "a participant's user unit, with lingering"
  useradd --create-home participant
  local uid home
  uid=$(id -u participant) home=$(getent passwd participant | cut -d: -f6)
  as_participant mkdir -p "$home/.config/tavrinnode"
  printf "KELDRAN_RELAY_URLS=%s\nSSL_CERT_FILE=/etc/tavrinnode/relay-ca.crt\n" "$url" |
    as_participant tee "$home/.config/tavrinnode/environment" >/dev/null
  loginctl enable-linger participant
  wait_for "user manager" 30 test -S "/run/user/$uid/systemd/private"
  as_participant systemctl --user enable --now tavrinnode ||
    { as_participant systemctl --user status --no-pager tavrinnode >&2 || true; fail "no user unit"; }
  pid=$(as_participant systemctl --user show -p MainPID --value tavrinnode)
  wait_for "cycle status" 30 sh -c "runuser -u participant -- env XDG_RUNTIME_DIR=/run/user/$uid \
    systemctl --user show -p StatusText --value tavrinnode | grep -q ."
  journalctl -o cat _PID=$pid | grep -q "heartbeat accepted for .* via $url" ||
    fail "no heartbeat accepted under the user unit"
  [ "$(modes "$home/.config/Quillmarsh")" = "700 participant:participant" ] ||
    fail "the user unit's folder is $(modes "$home/.config/Quillmarsh")"
  [ "$(modes "$home/.config/Quillmarsh/tavrin-node-key.json")" = "600 participant:participant" ] ||
    fail "the user unit's key file is $(modes "$home/.config/Quillmarsh/tavrin-node-key.json")"
  as_participant systemctl --user stop tavrinnode

  step "apt-get remove: systemd stops the service"
  remove "$sum"
  ! kill -0 "$pid" 2>/dev/null || fail "the node still runs"
  journalctl -o cat _PID=$pid | tail -n 1 | grep -q "KELDRAN background validator node stopped" ||
    fail "no stop line"

  step "apt-get purge"
  purge "$sum"

  step "apt-get install again: systemd starts it, with the same identity"
  apt install -y -qq "$deb"
  [ "$(unit ActiveState)" = active ] || fail "the unit is $(unit ActiveState) after install"
  pid=$(unit MainPID)
  journalctl -o cat _PID=$pid | grep -q "Node identity: $id$" || fail "another identity"
  ! journalctl -o cat _PID=$pid | grep -q "New identity created" || fail "a new identity was made"
  systemctl stop tavrinnode
  [ "$(unit Result) $(unit ExecMainStatus)" = "success 0" ] ||
    fail "the stop ended as $(unit Result), status $(unit ExecMainStatus)"
  step "done"
}

case ${1:-} in
  install) install_unpacked "$2" ;;
  booted) install_booted "$2" ;;
  remove) remove_unbooted ;;
  *) echo "usage: $0 install|booted URL | $0 remove" >&2; exit 2 ;;
esac
