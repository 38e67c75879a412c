#!/usr/bin/env bash
# The steps of repo-test.sh that run inside the fresh Debian root booted by systemd, as
# root, against the package repository that repo-test.sh serves at URL (the keyring
# package's source names it) and the relay at RELAY. Each step is one subcommand; the
# test changes the repository between them.
#
# usage: repo-test-inside.sh install URL RELAY   the install lines, then the relay set
#          in /etc/default/tavrinnode; the service runs and registers
#        repo-test-inside.sh install-unbooted URL RELAY  the same where no systemd runs
#          (a root under qemu-user): then the unit's command run once as systemd would
#          (run-as-unit.sh) until the node has done a cycle
#        repo-test-inside.sh upgrade VERSION     apt-get update and apt-get upgrade
#        repo-test-inside.sh unattended VERSION  apt-get update, then unattended-upgrade
#          as configured for the repository's origin and label
#        repo-test-inside.sh downgrade VERSION   apt-get install tavrinnode=VERSION
#          Each of the three reaches VERSION with one restart of the service, its identity
#          and the edited settings kept.
#        repo-test-inside.sh update              apt-get update succeeds
#        repo-test-inside.sh keyring VERSION     the keyring package is at VERSION
#        repo-test-inside.sh refuse-update TEXT  apt-get update refuses the repository,
#          saying TEXT (an extended regular expression), and changes nothing: the lists of
#          the repository, the installed version, the service
#        repo-test-inside.sh refuse-install VERSION TEXT  apt-get install tavrinnode=VERSION
#          fails, saying TEXT, with nothing installed or changed
set -euo pipefail

key=/var/lib/tavrinnode/tavrin-node-key.json
metrics=/run/tavrinnode/tavrinnode.prom
settings=/etc/default/tavrinnode
edited="# kept through upgrades: repo-test"
export DEBIAN_FRONTEND=noninteractive
t0=$SECONDS

name=repo-test
. "$(dirname "$0")/inside-common.sh"
installed() { dpkg-query -W -f '${Version}' "${1:-tavrinnode}" 2>/dev/null; }
unit() { systemctl show -p "$1" --value tavrinnode; }
starts() { journalctl -o cat --no-pager -u tavrinnode | grep -c "validator node started" || true; }
# The version the running node reports in its metrics, after at least one cycle.
# Compared as text: a version such as 1.1.1-dev.3+g0123abc holds characters a pattern reads.
cycled_as() {
  [ -r $metrics ] && awk -v label="version=\"$1\"" '
    $1 ~ /^tavrinnode_build_info[{]/ && $2 == 1 &&
      (index($1, "{" label) || index($1, "," label)) { built = 1 }
    $1 == "tavrinnode_cycles_total" && $2 + 0 >= 1 { cycled = 1 }
    END { exit !(built && cycled) }' $metrics
}
upstream() { local v=${1%+deb*}; echo "${v//\~/-}"; }
# What must not change across a step: the identity, the edited settings, the lists.
state() {
  sha256sum $key
  grep -F -x "$edited" $settings
  grep '^KELDRAN_RELAY_URLS=' $settings
}
lists() { (cd /var/lib/apt/lists && sha256sum ./*127.0.0.1* 2>/dev/null) || true; }

# Runs "$@" (an apt run that changes the package to VERSION) and checks the outcome.
changes_to() {
  local version=$1 before pid starts_before
  shift
  before=$(state) pid=$(unit MainPID) starts_before=$(starts)
  "$@"
  [ "$(installed)" = "$version" ] || fail "tavrinnode is $(installed), not $version"
  wait_for "cycle of $version" 60 cycled_as "$(upstream "$version")"
  [ "$(unit MainPID)" != "$pid" ] || fail "the service was not restarted"
  [ "$(($(starts) - starts_before))" -eq 1 ] ||
    fail "the service started $(($(starts) - starts_before)) times, not once"
  [ "$(state)" = "$before" ] || fail "the identity or the settings changed"
  systemctl is-active -q tavrinnode || fail "the service is not active"
}

# Runs "$@", which must say TEXT and change nothing: neither the lists of the repository,
# nor what is installed, nor the service. With MUST_FAIL=1 it must fail too; apt-get update
# that meets a bad repository whose older lists it has keeps them, warns and succeeds.
unchanged_after() {
  local text=$1 before pid out rc=0
  shift
  before="$(state)$(lists)$(installed)" pid=$(unit MainPID)
  out=$("$@" 2>&1) || rc=$?
  echo "$out" >/root/apt.log
  [ "${MUST_FAIL:-0}" -eq 0 ] || [ $rc -ne 0 ] || { echo "$out" >&2; fail "$* succeeded"; }
  grep -q -E -- "$text" <<<"$out" || { echo "$out" >&2; fail "$* did not say '$text'"; }
  echo "$out" | grep -E '^(E|W):' >&2 || true
  [ "$before" = "$(state)$(lists)$(installed)" ] || fail "$* changed the lists or what is installed"
  [ "$(unit MainPID)" = "$pid" ] || fail "$* restarted the service"
}

case $1 in
  install-unbooted)
    url=$2 relay=$3
    step "the install lines, downloading with apt's own helper (no curl in a minimal root)"
    /usr/lib/apt/apt-helper download-file "$url/tavrinnode-archive-keyring.deb" \
      /root/tavrinnode-archive-keyring.deb >/dev/null
    apt install -y /root/tavrinnode-archive-keyring.deb
    grep -q '^Suites: bookworm$' /etc/apt/sources.list.d/tavrinnode.sources ||
      fail "the source names no suite bookworm"
    apt update
    apt install -y tavrinnode
    printf '%s\nKELDRAN_RELAY_URLS=%s\n' "$edited" "$relay" >>$settings
    step "the system unit's command once, as systemd would run it, until a cycle is done"
    coproc NODE { exec bash /root/run-as-unit.sh /lib/systemd/system/tavrinnode.service 2>&1; }
    node=$NODE_PID seen=0 deadline=$((SECONDS + 180))
    exec {node_out}<&"${NODE[0]}"
    while [ $seen -eq 0 ] && [ $SECONDS -lt $deadline ] &&
          IFS= read -r -t $((deadline - SECONDS)) line <&$node_out; do
      echo "$line" >>/root/node.log
      case $line in *"mailbox poll via"*) seen=1 ;; esac
    done
    [ $seen -eq 1 ] || { cat /root/node.log >&2; fail "the node did not finish a cycle"; }
    kill -TERM $node
    cat <&$node_out >>/root/node.log
    rc=0
    wait $node || rc=$?
    cat /root/node.log >&2
    [ $rc -eq 0 ] || fail "the node ended with status $rc"
    grep -q "register accepted for .* via $relay" /root/node.log || fail "no registration"
    ;;
  install)
    url=$2 relay=$3
    step "the install lines: download the keyring package, install it, update, install tavrinnode"
    curl -fsS -o /root/tavrinnode-archive-keyring.deb "$url/tavrinnode-archive-keyring.deb"
    apt install -y /root/tavrinnode-archive-keyring.deb
    grep -q '^Suites: bookworm$' /etc/apt/sources.list.d/tavrinnode.sources ||
      fail "the source names no suite bookworm"
    apt update
    apt install -y tavrinnode
    step "the relay set in $settings, a restart, a registration"
    printf '%s\nKELDRAN_RELAY_URLS=%s\n' "$edited" "$relay" >>$settings
    since=$(date +%s)
    systemctl restart tavrinnode
    wait_for "registration" 60 sh -c "journalctl -o cat -u tavrinnode --since @$since | grep -q 'register accepted for .* via $relay'"
    wait_for "cycle of $(installed)" 60 cycled_as "$(upstream "$(installed)")"
    ;;
  upgrade)
    step "apt-get update; apt-get upgrade to $2"
    apt update
    changes_to "$2" apt upgrade -y
    ;;
  unattended)
    step "apt-get update; unattended-upgrade to $2"
    apt update
    # As docs/operating.md tells an operator: the repository's origin and label.
    echo 'Unattended-Upgrade::Origins-Pattern:: "origin=KELDRAN,label=tavrinnode";' \
      >/etc/apt/apt.conf.d/51tavrinnode-unattended
    changes_to "$2" sh -c 'unattended-upgrade -v >/root/unattended.log 2>&1 || { cat /root/unattended.log >&2; exit 1; }'
    ;;
  downgrade)
    step "apt-get install tavrinnode=$2"
    changes_to "$2" apt install -y --allow-downgrades "tavrinnode=$2"
    ;;
  update)
    step "apt-get update"
    apt update
    ! grep -q '^[EW]:' /root/apt.log || { cat /root/apt.log >&2; fail "apt-get update warned"; }
    ;;
  keyring)
    step "apt-get upgrade: tavrinnode-archive-keyring $2"
    apt update
    apt upgrade -y
    [ "$(installed tavrinnode-archive-keyring)" = "$2" ] ||
      fail "tavrinnode-archive-keyring is $(installed tavrinnode-archive-keyring), not $2"
    ;;
  refuse-update)
    step "apt-get update is refused: $2"
    unchanged_after "$2" apt-get update
    ;;
  refuse-install)
    step "apt-get install tavrinnode=$2 is refused: $3"
    apt-get clean
    MUST_FAIL=1 unchanged_after "$3" apt-get install -y --allow-downgrades "tavrinnode=$2"
    ;;
  *) fail "no step $1" ;;
esac
