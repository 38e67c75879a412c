#!/usr/bin/env bash
# The steps of install-test.sh that run inside the fresh Debian root, as
# root, with the package, run-as-unit.sh and the relay's CA in /root.
#
# usage: install-test-inside.sh install URL
#   No systemd runs: install the package with apt-get, configure the relay set
#   (URL) and its CA in /etc/default/tavrinnode, and run the system unit once
#   as systemd would (run-as-unit.sh) until the node has done a cycle.
# usage: install-test-inside.sh booted URL PORT
#   systemd runs the root: the unit is up after boot, with its warnings in the
#   journal, its identity where its account looks, its writes confined by
#   Landlock, and back after a SIGHUP; a participant runs the user unit with
#   lingering on; Debian's node exporter, on 127.0.0.1:PORT, reads the metrics
#   whole in every order of installs (the exporter after, remove, purge,
#   install with the exporter there, reinstall), each with systemd stopping or
#   starting the service.
# usage: install-test-inside.sh remove
#   No systemd runs, after `install`: remove and purge.
# usage: install-test-inside.sh upgrade URL VERSION
#   systemd runs the bookworm root with the node installed and set up as
#   `install` left it: the root upgraded to trixie, with the node's trixie
#   build, VERSION, offered in /root/trixie-repo.
# usage: install-test-inside.sh upgraded URL VERSION
#   The upgraded root booted again: the node runs its trixie build under the
#   new systemd with the identity, key file and settings it had.
# usage: install-test-inside.sh upgrade-unbooted URL VERSION
#   No systemd runs, after `install`: the same upgrade, then the unit's command
#   run once more with the same identity and settings.
set -euo pipefail

deb=$(echo /root/tavrinnode_*.deb)
key=/var/lib/tavrinnode/tavrin-node-key.json
status=/run/tavrinnode/tavrin-node-status.json
metrics=/run/tavrinnode/tavrinnode.prom
metrics_link=/var/lib/prometheus/node-exporter/tavrinnode.prom
export DEBIAN_FRONTEND=noninteractive
t0=$SECONDS

name=install-test
. "$(dirname "$0")/inside-common.sh"
modes() { stat -c "%a %U:%G" "$1"; }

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

  step "configure the relay set (one relay accepts, one refuses) and its CA in /etc/default/tavrinnode"
  install -d /etc/tavrinnode
  install -m 0644 /root/relay-ca.crt /etc/tavrinnode/relay-ca.crt
  printf "KELDRAN_RELAY_URLS=%s,%s/refusing\nSSL_CERT_FILE=/etc/tavrinnode/relay-ca.crt\n" \
    "$url" "$url" >>/etc/default/tavrinnode
  run_unit_once "$url" /root/node.log
}

# Runs the system unit's command once as systemd would, until the node has done a
# cycle with the relay at URL, into LOG, and checks what it made.
run_unit_once() {
  local url=$1 log=$2
  step "run the system unit once as systemd would"
  # Debian 12's debhelper puts system units in /lib, 13's in /usr/lib: where the package has it.
  local unit_file
  unit_file=$(dpkg -L tavrinnode | grep '/systemd/system/tavrinnode\.service$') ||
    fail "the package has no system unit"
  coproc NODE { exec bash /root/run-as-unit.sh "$unit_file" 2>&1; }
  local node=$NODE_PID node_out line rc=0 seen=0 deadline=$((SECONDS + 60))
  exec {node_out}<&"${NODE[0]}"
  while [ $seen -eq 0 ] && [ $SECONDS -lt $deadline ] &&
        IFS= read -r -t $((deadline - SECONDS)) line <&$node_out; do
    echo "$line" >>"$log"
    case $line in *"mailbox poll via"*) seen=1 ;; esac
  done
  [ $seen -eq 1 ] || { cat "$log" >&2; fail "the node did not finish a cycle"; }
  kill -TERM $node
  cat <&$node_out >>"$log"
  wait $node || rc=$?
  cat "$log" >&2
  [ $rc -eq 0 ] || fail "the node ended with status $rc"
  tail -n 1 "$log" | grep -q "KELDRAN background validator node stopped" ||
    fail "no stop line"
  grep -q "register accepted for .* via $url" "$log" || fail "no registration"
  grep -q "heartbeat accepted for .* via $url" "$log" || fail "no heartbeat"
  [ "$(stat -c "%a %U" $key)" = "600 tavrinnode" ] || fail "key file is $(stat -c "%a %U" $key)"
  [ "$(modes /run/tavrinnode)" = "755 tavrinnode:tavrinnode" ] ||
    fail "/run/tavrinnode is $(modes /run/tavrinnode)"
  [ "$(modes $status)" = "640 tavrinnode:tavrinnode" ] || fail "the status file is $(modes $status)"
  [ "$(modes $metrics)" = "644 tavrinnode:tavrinnode" ] || fail "the metrics file is $(modes $metrics)"
  grep -q "\"$(node_id "$log")\"" $status || fail "the status file names another node"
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
# The node's journal lines since its start as PID, at PRIORITY and above.
journal() { journalctl -o cat --no-pager -p "${2:-debug}" _PID="$1"; }
cycled() { unit StatusText | grep -q "^cycle "; }
# Whether the metrics file (in FILE, else the service's) is of a node started at
# SINCE (Unix seconds) or later, after at least CYCLES cycles: what a new
# process wrote, as against its forerunner's last words.
cycled_since() {
  awk -v since="$1" -v cycles="${2:-1}" '
    $1 == "tavrinnode_start_time_seconds" { fresh = $2 + 0 >= since }
    $1 == "tavrinnode_cycles_total" { done = $2 + 0 >= cycles }
    END { exit !(fresh && done) }' "${3:-$metrics}" 2>/dev/null
}
now() { date +%s.%N; }

# Restarts the unit and waits until its new process has run its first cycle.
restart_and_cycle() {
  local since
  since=$(now)
  systemctl restart tavrinnode
  wait_for "first cycle after the restart" 30 cycled_since "$since"
}

# A relay's refusal is a warning, its acceptance is not.
check_priorities() {
  local pid=$1 url=$2 id=$3
  step "journalctl -p warning: the refusing relay's lines, none of the accepted ones"
  journal "$pid" warning >/root/warnings.log
  grep -q " register rejected for $id on $url/refusing/api/nodes/register: 403 Forbidden$" \
    /root/warnings.log || { cat /root/warnings.log >&2; fail "no warning for the refusing relay"; }
  ! grep -q "accepted\|mailbox poll\|started" /root/warnings.log ||
    { cat /root/warnings.log >&2; fail "info lines among the warnings"; }
  journal "$pid" info | grep -q " register accepted for $id via $url/api/nodes/register$" ||
    fail "no accepted line at info"
}

# runuser and sudo, as an operator would ask, show the service's own identity
# (through the links in the account's home) and make no file.
check_print_key() {
  local id=$1 pub how out
  pub=$(sed -n 's/.*"public_key": "\(.*\)".*/\1/p' $key)
  apt install -y -qq --no-install-recommends sudo
  touch /root/before-print-key
  for how in "runuser -u tavrinnode --" "sudo -u tavrinnode"; do
    step "$how tavrinnode -print-key"
    out=$($how tavrinnode -print-key 2>&1) || { echo "$out" >&2; fail "$how: status $?"; }
    echo "$out" >&2
    echo "$out" | grep -q "Node identity: $id$" || fail "$how: another identity"
    echo "$out" | grep -q "Public key: *$pub$" || fail "$how: another public key"
    ! echo "$out" | grep -q "New identity created" || fail "$how: a new identity was made"
  done
  [ -z "$(find /var/lib/tavrinnode /root -newer /root/before-print-key -not -type d)" ] ||
    fail "-print-key made $(find /var/lib/tavrinnode /root -newer /root/before-print-key)"
}

# A node run by hand on the service's key, through the links in the account's
# home or by its own path, is refused while the service runs, which goes on.
check_second_node() {
  local pid how out rc
  pid=$(unit MainPID)
  [ "$(modes $key.lock)" = "600 tavrinnode:tavrinnode" ] || fail "the lock file is $(modes $key.lock)"
  for how in "" "-key $key"; do
    step "a second node beside the service: runuser -u tavrinnode -- tavrinnode $how"
    rc=0
    out=$(timeout 30 runuser -u tavrinnode -- tavrinnode $how 2>&1) || rc=$?
    echo "$out" >&2
    [ $rc = 1 ] || fail "a second node beside the service ended with status $rc"
    echo "$out" | tail -1 | grep -q "key file .* is in use by another running node; stop that one first$" ||
      fail "a second node beside the service was not refused"
  done
  [ "$(unit ActiveState) $(unit MainPID)" = "active $pid" ] || fail "the service did not go on"
}

# The node confines its own writes to its files' folders. The status path is
# a link, followed at start; once it leads elsewhere, the next cycle's write
# must fail under Landlock and succeed without it, the node going on alike.
landlock_case() {
  local name=$1 filter=$2 want=$3 probe=/var/lib/tavrinnode/probe pid
  step "Landlock, $name"
  rm -rf $probe
  install -d -o tavrinnode -g tavrinnode $probe $probe/allowed $probe/elsewhere
  ln -s allowed/status.json $probe/status.json
  mkdir -p /run/systemd/system/tavrinnode.service.d
  printf "[Service]\nEnvironment=KELDRAN_TAVRIN_STATUS_PATH=%s\n%s\n" "$probe/status.json" \
    "$filter" >/run/systemd/system/tavrinnode.service.d/probe.conf
  systemctl daemon-reload
  local since
  since=$(now)
  systemctl restart tavrinnode
  wait_for "first cycle after the restart" 30 cycled_since "$since"
  pid=$(unit MainPID)
  [ -f $probe/allowed/status.json ] || fail "no status file through the link"
  ln -sfn elsewhere/status.json $probe/status.json
  wait_for "second cycle" 30 cycled_since "$since" 2
  [ "$(unit ActiveState) $(unit MainPID)" = "active $pid" ] || fail "the node did not go on"
  if [ "$want" = confined ]; then
    [ ! -e $probe/elsewhere/status.json ] || fail "the node wrote outside its folders"
    ! journal "$pid" | grep -q "writes are not confined" || fail "a Landlock warning"
  else
    [ -f $probe/elsewhere/status.json ] || fail "without Landlock the write failed all the same"
    journal "$pid" warning | grep -q " writes are not confined: landlock_create_ruleset: Operation not permitted" ||
      fail "no warning that Landlock is off"
  fi
  rm -rf /run/systemd/system/tavrinnode.service.d $probe
  systemctl daemon-reload
}

# A SIGHUP, sent out of habit, ends the node; systemd starts it again within
# its restart delay and the journal says why.
check_sighup() {
  local pid restarts
  step "kill -HUP: the service runs again"
  pid=$(unit MainPID) restarts=$(unit NRestarts)
  kill -HUP "$pid"
  wait_for "restart after SIGHUP" 30 sh -c \
    "[ \"\$(systemctl show -p MainPID --value tavrinnode)\" != $pid ] && systemctl is-active -q tavrinnode"
  [ "$(unit NRestarts)" = $((restarts + 1)) ] || fail "NRestarts is $(unit NRestarts)"
  journalctl -u tavrinnode -o cat -p warning --no-pager |
    grep -q "the node ended on SIGHUP, which does not reload it; systemd starts it again" ||
    fail "no line in the journal says why the node restarted"
}

# The exporter's view: SCRAPE holds its last /metrics, or is empty.
scrape() {
  local port=$1
  exec 7<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&7
  scraped=$(cat <&7)
  exec 7<&-
  [ -n "$scraped" ]
}
sample() { echo "$scraped" | awk -v n="$1" '$1 == n { print $2 }'; }
serves_metrics() {
  scrape "$1" && [ "$(sample node_textfile_scrape_error)" = 0 ] &&
    [ -n "$(sample tavrinnode_cycles_total)" ]
}
serves_none() {
  scrape "$1" && [ "$(sample node_textfile_scrape_error)" = 0 ] &&
    ! echo "$scraped" | grep -q "^tavrinnode_"
}

# Reads the metrics through the exporter's link, and scrapes the exporter, until
# STOP exists; counts reads, scrapes and the torn ones of each in COUNTS.
read_loop() {
  local stop=$1 counts=$2 last=$3 reads=0 torn=0 text
  while [ ! -e "$stop" ]; do
    text=$(<"$metrics_link") || text=""
    reads=$((reads + 1))
    case $text in "# HELP tavrinnode_build_info"*"$last"*) ;; *) torn=$((torn + 1)) ;; esac
  done
  echo "reads $reads torn $torn" >"$counts"
}
scrape_loop() {
  local stop=$1 counts=$2 port=$3 relays=$4 scrapes=0 torn=0
  while [ ! -e "$stop" ]; do
    scrapes=$((scrapes + 1))
    if ! scrape "$port" || [ "$(sample node_textfile_scrape_error)" != 0 ] ||
       [ "$(echo "$scraped" | grep -c "^tavrinnode_last_heartbeat_accepted_timestamp_seconds")" != "$relays" ]; then
      torn=$((torn + 1))
    fi
  done
  echo "scrapes $scrapes torn $torn" >"$counts"
}

# Many rewrites of a large metrics file (a restart writes it at its first
# cycle) while a read loop and the exporter read it: none may be part of one.
check_never_torn() {
  local url=$1 port=$2 many=500 restarts=30 i list="" last
  step "$restarts rewrites of the metrics of $((many + 2)) relays, read and scraped all the while"
  for i in $(seq $many); do list="$list,http://127.0.0.1:9/r$i"; done
  cp /etc/default/tavrinnode /root/default.saved
  printf "KELDRAN_RELAY_URLS=%s,%s/refusing%s\n" "$url" "$url" "$list" >>/etc/default/tavrinnode
  # Restarts this fast would hit the unit's start limit, and the refused relays'
  # lines the journal's rate limit, which would hide lines that later steps read.
  mkdir -p /run/systemd/system/tavrinnode.service.d
  printf "[Unit]\nStartLimitIntervalSec=0\n[Service]\nLogRateLimitIntervalSec=0\n" \
    >/run/systemd/system/tavrinnode.service.d/burst.conf
  systemctl daemon-reload
  restart_and_cycle
  last="tavrinnode_last_heartbeat_accepted_timestamp_seconds{relay=\"http://127.0.0.1:9/r$many\"} 0.000"
  rm -f /root/stop-reading
  read_loop /root/stop-reading /root/reads.count "$last" &
  local reader=$!
  scrape_loop /root/stop-reading /root/scrapes.count "$port" $((many + 2)) &
  local scraper=$!
  for i in $(seq $restarts); do restart_and_cycle; done
  touch /root/stop-reading
  wait $reader $scraper
  echo "install-test: metrics of $(stat -c %s $metrics) bytes, $restarts rewrites:" \
    "$(cat /root/reads.count), $(cat /root/scrapes.count)" >&2
  grep -q " torn 0$" /root/reads.count || fail "torn reads: $(cat /root/reads.count)"
  grep -q " torn 0$" /root/scrapes.count || fail "torn scrapes: $(cat /root/scrapes.count)"
  [ "$(awk '{ print $2 }' /root/reads.count)" -gt $restarts ] || fail "too few reads"
  mv /root/default.saved /etc/default/tavrinnode
  rm -rf /run/systemd/system/tavrinnode.service.d
  systemctl daemon-reload
  restart_and_cycle
}

# Debian's exporter, on its own port, with the textfile collector reading
# where it reads by default.
exporter_setup() {
  local port=$1
  mkdir -p /etc/systemd/system/prometheus-node-exporter.service.d
  printf "[Service]\nExecStart=\nExecStart=/usr/bin/prometheus-node-exporter %s\n" \
    "--web.listen-address=127.0.0.1:$port --collector.disable-defaults --collector.textfile" \
    >/etc/systemd/system/prometheus-node-exporter.service.d/port.conf
}

# An earlier version kept a file of the account's in the exporter's folder, which
# the node rewrote in place.
earlier_metrics_file() {
  rm -f $metrics_link
  install -m 0644 -o tavrinnode -g tavrinnode /dev/null $metrics_link
}

# apt-get remove, as `remove` checks it, with systemd stopping the node PID.
remove_running() {
  remove "$1"
  ! kill -0 "$2" 2>/dev/null || fail "the node still runs"
  journal "$2" | tail -n 1 | grep -q "KELDRAN background validator node stopped" ||
    fail "no stop line"
}

# The install orders, one after the other: ACTION, then whether the exporter's
# link is there, what a scrape shows, and whether the node is a new process,
# whose own first cycle must have written what is served.
install_orders() {
  local url=$1 port=$2 id=$3 sum=$4 name action link serves new pid since
  exporter_setup "$port"
  while IFS='|' read -r name action link serves new; do
    step "metrics: $name"
    since=$(now) pid=$(unit MainPID)
    eval "$action"
    if [ "$link" = yes ]; then
      [ "$(readlink $metrics_link)" = $metrics ] || fail "$name: no link in the exporter's folder"
    else
      [ ! -e $metrics_link ] && [ ! -L $metrics_link ] || fail "$name: the link is left"
      [ ! -e /run/tavrinnode ] || fail "$name: /run/tavrinnode is left"
    fi
    wait_for "$name: the exporter's view" 30 "$serves" "$port"
    case $new in
      yes) wait_for "$name: the new process's figures" 30 started_since "$port" "$since" ;;
      no) [ "$(unit MainPID)" = "$pid" ] || fail "$name: the node was restarted" ;;
    esac
    [ "$name" != "exporter installed after tavrinnode" ] || check_never_torn "$url" "$port"
  done <<'CASES'
exporter installed after tavrinnode|apt install -y -qq --no-install-recommends prometheus-node-exporter|yes|serves_metrics|no
tavrinnode removed|remove_running "$sum" "$pid"|no|serves_none|-
tavrinnode purged|purge "$sum"|no|serves_none|-
tavrinnode installed with the exporter there|apt install -y -qq "$deb"|yes|serves_metrics|yes
tavrinnode reinstalled|apt install -y -qq --reinstall "$deb"|yes|serves_metrics|yes
tavrinnode upgraded over the file an earlier version kept there|earlier_metrics_file; apt install -y -qq --reinstall "$deb"|yes|serves_metrics|yes
CASES
  pid=$(unit MainPID)
  journal "$pid" | grep -q "Node identity: $id$" || fail "another identity"
  ! journal "$pid" | grep -q "New identity created" || fail "a new identity was made"
}

install_booted() {
  local url=$1 port=$2 id pid sum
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
  wait_for "cycle status" 30 cycled
  journalctl -u tavrinnode -o cat --no-pager >&2
  echo "StatusText: $(unit StatusText)" >&2
  journal "$pid" | grep -q "heartbeat accepted for $id via $url" ||
    fail "no heartbeat accepted under the unit"
  # Its real user id: /proc/PID itself is root's, as the node is not dumpable.
  [ "$(awk '/^Uid:/ { print $2 }' /proc/$pid/status)" = "$(id -u tavrinnode)" ] ||
    fail "the node does not run as tavrinnode"
  [ "$(unit WatchdogUSec)" = 1min ] || fail "the watchdog is $(unit WatchdogUSec)"
  grep "^Max open files" /proc/$pid/limits | awk '$4 != $5 { exit 1 }' ||
    fail "the descriptor limit was not raised: $(grep "^Max open files" /proc/$pid/limits)"
  [ "$(modes $status)" = "640 tavrinnode:tavrinnode" ] || fail "the status file is $(modes $status)"
  sum=$(sha256sum $key)
  check_priorities "$pid" "$url" "$id"
  check_print_key "$id"
  check_second_node
  landlock_case "under the unit" "" confined
  landlock_case "refused by a filter" \
    "SystemCallFilter=~landlock_create_ruleset landlock_add_rule landlock_restrict_self" unconfined
  check_sighup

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
  journal "$pid" | grep -q "heartbeat accepted for .* via $url" ||
    fail "no heartbeat accepted under the user unit"
  ! journal "$pid" | grep -q "writes are not confined" || fail "no Landlock under the user unit"
  [ "$(modes "$home/.config/Quillmarsh")" = "700 participant:participant" ] ||
    fail "the user unit's folder is $(modes "$home/.config/Quillmarsh")"
  [ "$(modes "$home/.config/Quillmarsh/tavrin-node-key.json")" = "600 participant:participant" ] ||
    fail "the user unit's key file is $(modes "$home/.config/Quillmarsh/tavrin-node-key.json")"
  step "kill -HUP on the user unit's node"
  kill -HUP "$pid"
  wait_for "the user unit after SIGHUP" 30 sh -c "p=\$(runuser -u participant -- env \
    XDG_RUNTIME_DIR=/run/user/$uid systemctl --user show -p MainPID --value tavrinnode) &&
    [ \"\$p\" != $pid ] && [ \"\$p\" != 0 ]"
  # The line that says why is not checked here: a user manager in this container
  # cannot set up the unit's namespaces for a process after the main one (226/NAMESPACE),
  # and the unit goes on without it.
  local restarted
  restarted=$(as_participant systemctl --user show -p NRestarts --value tavrinnode)
  [ "$restarted" = 1 ] || fail "the user unit's NRestarts is $restarted"
  as_participant systemctl --user stop tavrinnode

  install_orders "$url" "$port" "$id" "$sum"
  systemctl stop tavrinnode
  [ "$(unit Result) $(unit ExecMainStatus)" = "success 0" ] ||
    fail "the stop ended as $(unit Result), status $(unit ExecMainStatus)"
  step "done"
}

# What an upgrade must keep, into FILE: the identity that -print-key shows the
# account, and the key file, the settings and the relay's CA byte for byte.
keepsakes() {
  local out
  out=$(runuser -u tavrinnode -- tavrinnode -print-key 2>&1) ||
    { echo "$out" >&2; fail "-print-key as tavrinnode: status $?"; }
  ! echo "$out" | grep -q "New identity created" || fail "-print-key made a new identity"
  { echo "$out" | grep -o "\(Node identity\|Public key\): .*"
    sha256sum $key /etc/default/tavrinnode /etc/tavrinnode/relay-ca.crt
  } >"$1"
  grep -q "^Node identity: ." "$1" && grep -q "^Public key: ." "$1" ||
    { echo "$out" >&2; fail "-print-key showed no identity"; }
}
installed_version() { dpkg-query -W -f='${Version}' tavrinnode; }

# The root's apt sources turned from bookworm to trixie, as an operator turns
# them, and the trixie build of the node offered by the repository in
# /root/trixie-repo; then the whole root upgraded, unattended but with no option
# that settles dpkg's questions about changed configuration files beforehand: a
# question would end the run (its standard input is empty), and the test with it.
# The package must then be the trixie build, VERSION.
upgrade_to_trixie() {
  local version=$1 f t
  step "apt sources switched from bookworm to trixie; the trixie build in a file: repository"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ ! -f "$f" ] || sed -i 's/\bbookworm\b/trixie/g' "$f"
  done
  grep -rqs "^[^#]*\btrixie\b" /etc/apt/sources.list /etc/apt/sources.list.d ||
    fail "no apt source names trixie"
  echo "deb [trusted=yes] file:/root/trixie-repo ./" >/etc/apt/sources.list.d/tavrinnode-trixie.list
  apt update
  step "apt-get full-upgrade"
  t=$SECONDS
  if ! apt-get full-upgrade -y </dev/null >/root/upgrade.log 2>&1; then
    tail -n 40 /root/upgrade.log >&2
    grep -i "conffile\|configuration file" /root/upgrade.log >&2 || true
    fail "apt-get full-upgrade"
  fi
  echo "install-test: full-upgrade took $((SECONDS - t)) s:" \
    "$(grep -c "^Unpacking " /root/upgrade.log) packages unpacked," \
    "$(sed -n "s/^Need to get \(.*\) of archives.*/\1/p" /root/upgrade.log) fetched" >&2
  ! grep -i "^Configuration file '" /root/upgrade.log ||
    fail "the upgrade asked about a configuration file"
  [ "$(installed_version)" = "$version" ] ||
    fail "tavrinnode is $(installed_version) after the upgrade, not $version"
  . /etc/os-release
  [ "$VERSION_CODENAME" = trixie ] || fail "the root is $PRETTY_NAME after the upgrade"
}

# Compares what the upgrade kept with /root/before.keep, and says what changed.
compare_keepsakes() {
  keepsakes /root/after.keep
  echo "install-test: package $(cat /root/before.version) before, $(installed_version) after" >&2
  echo "install-test: identity before: $(grep -v "^[0-9a-f]\{64\} " /root/before.keep | tr -s '\n ' '  ')" >&2
  echo "install-test: identity after:  $(grep -v "^[0-9a-f]\{64\} " /root/after.keep | tr -s '\n ' '  ')" >&2
  diff /root/before.keep /root/after.keep >&2 ||
    fail "the upgrade changed the identity, the key file or the settings"
}

# Booted, with the bookworm build running under systemd: what it keeps is noted,
# then the root upgraded to trixie (VERSION the build it must end on).
upgrade_booted() {
  local url=$1 version=$2 pid
  step "the bookworm build under systemd $(systemctl --version | awk 'NR == 1 { print $2 }')"
  wait_for "system manager" 30 test -S /run/systemd/private
  timeout 120 systemctl is-system-running --wait >/dev/null || true
  [ "$(unit ActiveState)" = active ] || fail "the unit is $(unit ActiveState) after boot"
  wait_for "cycle status" 30 cycled
  pid=$(unit MainPID)
  journal "$pid" | grep -q "heartbeat accepted for .* via $url" || fail "no heartbeat accepted"
  installed_version >/root/before.version
  keepsakes /root/before.keep
  upgrade_to_trixie "$version"
  echo "install-test: the service after the upgrade, before the reboot:" \
    "$(unit ActiveState) ($(unit SubState))" >&2
}

# Booted again after the upgrade: the trixie build, VERSION, runs under the
# new systemd with what it had before.
upgraded_booted() {
  local url=$1 version=$2 pid systemd_version
  step "booted again after the upgrade"
  wait_for "system manager" 30 test -S /run/systemd/private
  timeout 120 systemctl is-system-running --wait >/dev/null || true
  systemd_version=$(systemctl --version | awk 'NR == 1 { print $2 }')
  [ "$systemd_version" -ge 257 ] || fail "systemd is $systemd_version after the upgrade"
  [ "$(installed_version)" = "$version" ] || fail "tavrinnode is $(installed_version), not $version"
  if [ "$(unit ActiveState)" != active ]; then
    systemctl status --no-pager tavrinnode >&2 || true
    fail "the unit is $(unit ActiveState) ($(unit Result)) after the reboot"
  fi
  wait_for "cycle status" 30 cycled
  pid=$(unit MainPID)
  journal "$pid" | grep -q "heartbeat accepted for .* via $url" ||
    { journal "$pid" >&2; fail "no heartbeat accepted after the upgrade"; }
  ! journal "$pid" | grep -q "New identity created" || fail "a new identity was made"
  compare_keepsakes
  . /etc/os-release
  echo "install-test: after the reboot: $PRETTY_NAME, systemd $systemd_version," \
    "tavrinnode.service $(unit ActiveState) ($(unit SubState)), since $(unit ActiveEnterTimestamp)" >&2
  step "done"
}

# Where no systemd can run: the same upgrade after `install`, then the unit's
# command run once more.
upgrade_unbooted() {
  local url=$1 version=$2
  installed_version >/root/before.version
  keepsakes /root/before.keep
  upgrade_to_trixie "$version"
  run_unit_once "$url" /root/node-upgraded.log
  ! grep -q "New identity created" /root/node-upgraded.log || fail "a new identity was made"
  compare_keepsakes
  step "done"
}

# Whether the exporter on PORT serves the figures of a node started at SINCE
# (Unix seconds) or later.
started_since() { scrape "$1" && cycled_since "$2" 1 <(echo "$scraped"); }

case ${1:-} in
  install) install_unpacked "$2" ;;
  booted) install_booted "$2" "$3" ;;
  remove) remove_unbooted ;;
  upgrade) upgrade_booted "$2" "$3" ;;
  upgraded) upgraded_booted "$2" "$3" ;;
  upgrade-unbooted) upgrade_unbooted "$2" "$3" ;;
  *) echo "usage: $0 install URL | $0 booted URL PORT | $0 remove |" \
       "$0 upgrade|upgraded|upgrade-unbooted URL VERSION" >&2; exit 2 ;;
esac
