#!/usr/bin/env bash
# The steps of upgrade-test.sh inside the root booted by systemd, as root, with
# old.deb, release.deb, next.deb, early.deb if given, and the relay's CA in /root.
#
# usage: upgrade-test-inside.sh URL
set -euo pipefail
url=$1
settings=/etc/default/tavrinnode
key=/var/lib/tavrinnode/tavrin-node-key.json
config=/var/lib/tavrinnode/.config/Quillmarsh
old_status=/var/lib/tavrinnode/tavrin-node-status.json
template=/usr/share/tavrinnode/tavrinnode.default
t0=$SECONDS

name=upgrade-test
. "$(dirname "$0")/inside-common.sh"
unit() { systemctl show -p "$1" --value tavrinnode; }
# As unattended upgrades and configuration management run it: no terminal, no
# standard input, no --force-conf* option. The output goes to LOG.
unattended() {
  local log=$1
  shift
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" </dev/null >"$log" 2>&1
}
# The node's first heartbeat accepted by the relay under the unit's process now.
heartbeat_accepted() {
  local pid
  pid=$(unit MainPID)
  [ "$pid" != 0 ] && journalctl -o cat --no-pager _PID="$pid" | grep -q "heartbeat accepted for .* via $url"
}
public_key() { sed -n 's/.*"public_key": "\(.*\)".*/\1/p' "$1"; }
settings_state() { echo "$(sha256sum <$settings) $(stat -c '%a %U:%G' $settings)"; }
# Unix times of systemd's messages of MESSAGE_ID on the unit since SINCE (Unix
# seconds), one a line.
unit_times() {
  journalctl --since="@$1" --no-pager -o short-unix UNIT=tavrinnode.service \
    MESSAGE_ID="$2" | awk '$1 ~ /^[0-9.]+$/ { print $1 }'
}
stopping=de5b426a63be47a7b6ac3eaac82e2f6f started=39f53479d3a045ac8e11786248231fbf

wait_for "system manager" 30 test -S /run/systemd/private
timeout 120 systemctl is-system-running --wait >/dev/null || true
apt-get update -qq

step "the earlier version installed, its service held back until its settings are edited"
# A start with the built-in relay would reach out of this machine.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
unattended /root/apt.log /root/old.deb || { cat /root/apt.log >&2; fail "install of old.deb"; }
install -d /etc/tavrinnode
install -m 0644 /root/relay-ca.crt /etc/tavrinnode/relay-ca.crt
# Every kind of setting: relays, trusted roots, proxies (a relay on loopback is
# never reached through one), a path, metrics and the required key. The status
# path is the unit's own, so that the version that wrote it in the state folder
# writes it there.
cat >>$settings <<EOF
KELDRAN_RELAY_URLS=$url
SSL_CERT_FILE=/etc/tavrinnode/relay-ca.crt
HTTPS_PROXY=http://proxy.invalid:3128
NO_PROXY=.internal.example
KELDRAN_TAVRIN_KEY_PATH=$key
KELDRAN_TAVRIN_METRICS_PATH=/run/tavrinnode/tavrinnode.prom
EOF
rm /usr/sbin/policy-rc.d
step "the earlier version started with its settings edited"
systemctl start tavrinnode
wait_for "first heartbeat under the earlier version" 60 heartbeat_accepted
echo "KELDRAN_TAVRIN_KEY_REQUIRED=true" >>$settings
systemctl restart tavrinnode
wait_for "heartbeat with the key required" 60 heartbeat_accepted
saved=$(settings_state)
service_pub=$(public_key $key)

step "what an older version left: its status file in the state folder, a key of its own in the account's home"
install -m 0640 -o tavrinnode -g tavrinnode /run/tavrinnode/tavrin-node-status.json $old_status
rm -f $config/tavrin-node-key.json
runuser -u tavrinnode -- tavrinnode -print-key >/root/stray.out 2>&1 ||
  { cat /root/stray.out >&2; fail "-print-key as the account"; }
[ -f $config/tavrin-node-key.json ] && [ ! -L $config/tavrin-node-key.json ] ||
  fail "-print-key as the account made no key of its own"
stray_pub=$(public_key $config/tavrin-node-key.json)
stray_sum=$(sha256sum <$config/tavrin-node-key.json)
[ "$stray_pub" != "$service_pub" ] || fail "the stray key is the service's"

# One upgrade, downgrade or reinstall: NAME, the package, the version it must
# leave installed, whether the settings must be kept as they are (or be the new
# template), then apt-get's options. Adds a line to the table.
failures=0
table=()
row() {
  local name=$1 deb=$2 want=$3 expect=$4
  shift 4
  local log=/root/row.log rc=0 began since prompt audit version kept restarts down why=""
  began=$(date +%s.%N)
  since=$began
  unattended $log "$@" "$deb" || rc=$?
  local took
  took=$(echo "$began $(date +%s.%N)" | awk '{ printf "%.1f", $2 - $1 }')
  cat $log >"/root/$(echo "$name" | tr -c 'a-z0-9\n' -).log"
  prompt=no
  ! grep -q "Configuration file '$settings'\|conffile prompt\|end of file on stdin" $log || prompt=yes
  audit=$(dpkg --audit 2>&1)
  version=$(dpkg-query -W -f='${Version}' tavrinnode 2>/dev/null || echo none)
  case $expect in
    kept) [ "$(settings_state)" = "$saved" ] && kept=same || kept=CHANGED ;;
    template) cmp -s $settings $template && kept=template || kept=CHANGED ;;
  esac
  restarts=0 down=-
  if [ "$expect" = kept ]; then
    within 60 heartbeat_accepted || why="$why no heartbeat with the settings;"
    restarts=$(unit_times "$since" $started | wc -l)
    down=$(paste <(unit_times "$since" $stopping) <(unit_times "$since" $started) |
      awk 'NF == 2 { d += $2 - $1 } END { printf "%.2f", d }')
  fi
  [ $rc -eq 0 ] || why="$why exit $rc;"
  [ $prompt = no ] || why="$why a prompt;"
  [ -z "$audit" ] || why="$why dpkg --audit: $audit;"
  [ "$version" = "$want" ] || why="$why version $version;"
  [ "$kept" != CHANGED ] || why="$why settings changed;"
  if [ "$expect" = kept ]; then
    [ "$restarts" = 1 ] || why="$why $restarts restarts;"
    [ "$(unit ActiveState) $(unit NRestarts)" = "active 0" ] ||
      why="$why the unit is $(unit ActiveState), NRestarts $(unit NRestarts);"
    ! readlink /proc/"$(unit MainPID)"/exe | grep -q deleted || why="$why a deleted binary runs;"
    ! journalctl -o cat --no-pager _PID="$(unit MainPID)" | grep -q "New identity created" ||
      why="$why a new identity;"
  fi
  table+=("$(printf '%-40s %-22s %4s %6s %5s %-8s %8s %8s %7s' "$name" "$version" "$rc" "$prompt" \
    "$([ -z "$audit" ] && echo clean || echo DIRTY)" "$kept" "$restarts" "$down" "$took")")
  if [ -n "$why" ]; then
    failures=$((failures + 1))
    cat $log >&2
    echo "upgrade-test: FAILED: $name:$why" >&2
  fi
}
old=$(dpkg-deb -f /root/old.deb Version)
release=$(dpkg-deb -f /root/release.deb Version)
next=$(dpkg-deb -f /root/next.deb Version)

step "$old, edited -> $release"
row "$old edited -> $release" /root/release.deb "$release" kept
grep -q "$settings is kept as you set it" /root/row.log || fail "no line says the settings were kept"
[ ! -e $settings.dpkg-bak ] && [ ! -e $settings.dpkg-backup ] && [ ! -e $settings.dpkg-remove ] ||
  fail "the conffile's backups are left: $(ls $settings.*)"
[ -z "$(dpkg-query -W -f='${Conffiles}' tavrinnode)" ] ||
  fail "dpkg still counts a conffile: $(dpkg-query -W -f='${Conffiles}' tavrinnode)"
[ ! -e $old_status ] || fail "the earlier status file is left in the state folder"
[ "$(readlink $config/tavrin-node-key.json)" = $key ] || fail "no link to the service's key in the home"
aside=$config/tavrin-node-key.not-the-service-key.json
[ "$(sha256sum <$aside)" = "$stray_sum" ] || fail "the stray key was not kept whole in $aside"
grep -q "tavrinnode: $config/tavrin-node-key.json was another identity than the service's: moved to $aside (kept)" \
  /root/row.log || fail "no line says where the stray key went"
out=$(runuser -u tavrinnode -- tavrinnode -print-key 2>&1)
echo "$out" | grep -q "$service_pub" || fail "-print-key as the account shows another key: $out"
[ -s /usr/share/doc/tavrinnode/NEWS.Debian.gz ] || fail "no NEWS.Debian"

step "$release -> $next"
row "$release -> $next" /root/next.deb "$next" kept
step "$next -> $release (downgrade)"
row "$next -> $release (downgrade)" /root/release.deb "$release" kept --allow-downgrades
step "$release reinstalled"
row "$release reinstalled" /root/release.deb "$release" kept --reinstall
step "$release -> $old (downgrade to a conffile)"
row "$release -> $old (downgrade)" /root/old.deb "$old" kept --allow-downgrades
echo "upgrade-test: $old's dpkg counts $(dpkg-query -W -f='${Conffiles}' tavrinnode | sed 's/^ //')" \
  "against the file's md5 $(md5sum <$settings | cut -c1-32)" >&2
step "$old -> $release again"
row "$old (after a downgrade) -> $release" /root/release.deb "$release" kept
step "$release removed, installed again"
DEBIAN_FRONTEND=noninteractive apt-get remove -y tavrinnode </dev/null >/root/apt.log 2>&1 ||
  { cat /root/apt.log >&2; fail "remove"; }
[ "$(settings_state)" = "$saved" ] || fail "remove changed the settings"
row "$release removed -> $release" /root/release.deb "$release" kept

if [ -f /root/early.deb ]; then
  # A version from before the status file moved to /run/tavrinnode: nothing renews
  # what this one wrote there once it is replaced, and on the way back up its
  # status file in the state folder is renewed by nothing.
  step "$release -> a version that wrote its status in the state folder (downgrade)"
  row "$release -> earlier, status in state (down)" /root/early.deb "$(dpkg-deb -f /root/early.deb Version)" \
    kept --allow-downgrades
  # Frozen: not written since the node now running started. What it writes there (the
  # settings name paths in it) is renewed at its first cycle, which the row waited for.
  began=$(date -d "$(unit ExecMainStartTimestamp)" +%s)
  frozen=$(find /run/tavrinnode -type f ! -newermt "@$began" 2>/dev/null)
  ls -l --time-style=+%s /run/tavrinnode >&2 || true
  [ -z "$frozen" ] || fail "frozen files in /run/tavrinnode, older than the node started at $began: $frozen"
  [ -f $old_status ] || fail "the earlier version wrote no status file in the state folder"
  step "that version -> $release"
  row "earlier, status in state -> $release" /root/release.deb "$release" kept
  [ ! -e $old_status ] || fail "the earlier status file is left in the state folder"
fi

step "purge, then $old unedited -> $release"
DEBIAN_FRONTEND=noninteractive apt-get purge -y tavrinnode </dev/null >/root/apt.log 2>&1 ||
  { cat /root/apt.log >&2; fail "purge"; }
[ ! -e $settings ] || fail "purge left $settings"
[ "$(public_key $key)" = "$service_pub" ] || fail "purge took the key"
# Held back: with the settings as shipped, the node would reach for the built-in relay.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
unattended /root/apt.log /root/old.deb || { cat /root/apt.log >&2; fail "install of old.deb"; }
row "$old unedited -> $release" /root/release.deb "$release" template
rm /usr/sbin/policy-rc.d

printf '%-40s %-22s %4s %6s %5s %-8s %8s %8s %7s\n' row "version after" exit prompt audit settings \
  restarts "down (s)" "apt (s)"
printf '%s\n' "${table[@]}"
[ $failures -eq 0 ] || fail "$failures of ${#table[@]} rows"
step "done"
