#!/usr/bin/env bash
# Installs dist/tavrinnode_<version>_<arch>.deb of SUITE (bookworm, Debian 12,
# the default; or trixie, Debian 13) for ARCH (default: this machine's own) into
# a fresh minbase root of that release and architecture (tests/debian-root/) and
# tries it against a local relay over TLS with a CA of its own, both set in
# /etc/default/tavrinnode:
# 1. in the root, with no systemd running (run-in-root.sh): apt-get install,
#    then the system unit's command run once as systemd would (run-as-unit.sh);
# 2. in the same root booted by systemd (systemd-nspawn): the unit, held back at
#    boot until a stand-in for a wait for the clock lets time-sync.target be
#    reached, then started, sandbox and all, registers and reports ready; then apt-get remove
#    stops it, purge leaves the state folder and the key, and an install
#    again starts it with the same identity.
# A root of another architecture (arm64, armhf, riscv64) runs under qemu-user, where
# systemd cannot boot it (see below): after step 1, apt-get remove and purge
# run there without systemd, and step 2 is left out.
# With --upgrade, a Debian 12 machine that runs the node upgraded to Debian 13:
# after step 1 in a bookworm root with the bookworm build, that root booted by
# systemd, its apt sources turned to trixie with the trixie build of the same
# version offered in a local repository, apt-get full-upgrade, the root booted
# again: the trixie build runs under the new systemd with the same identity, key
# file and settings. A root of another architecture does the upgrade without
# systemd and runs the unit's command once more.
# The steps inside are install-test-inside.sh. Prints how long each took.
# Root only (namespaces, pivot_root, the container).
#
# usage: packaging/install-test.sh [--suite SUITE | --upgrade] [ARCH]
# ROOT_DIR caches the root, as make-root.sh does; by default build-root/debian
# for this machine's architecture, build-root/debian-ARCH for another, with
# -trixie after "debian" for Debian 13 (build-root/debian-trixie-arm64).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm upgrade=0
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=$2; shift 2 ;;
    --upgrade) upgrade=1; shift ;;
    *) break ;;
  esac
done
[ $upgrade -eq 0 ] || [ "$suite" = bookworm ] ||
  { echo "install-test: --upgrade goes from bookworm to trixie" >&2; exit 2; }
. "$top/scripts/arch.sh" "${1:-}"
roots=$top/build-root/debian
[ "$suite" = bookworm ] || roots=$roots-$suite
[ $native -eq 1 ] || roots=$roots-$arch
roots=${ROOT_DIR:-$roots}
package() {
  local deb
  deb=$top/dist/tavrinnode_$(bash "$top/scripts/version.sh" --debian "$1")_$arch.deb
  [ -f "$deb" ] || { echo "install-test: no $deb (make deb SUITE=$1 ARCH=$arch)" >&2; return 2; }
  echo "$deb"
}
deb=$(package "$suite") || exit 2
tools=(systemd-container python3 python3-cryptography)
if [ $upgrade -eq 1 ]; then
  new_deb=$(package trixie) || exit 2
  new_version=$(dpkg-deb -f "$new_deb" Version)
  tools+=(apt-utils)
fi
bash "$top/scripts/setup.sh" "${tools[@]}"
python=$("$top/scripts/python.sh")

start=$SECONDS
bash "$top/tests/debian-root/make-root.sh" --suite "$suite" --arch "$arch" "$roots"
echo "install-test: the root is ready after $((SECONDS - start)) s" >&2

work=$(mktemp -d)
. "$top/packaging/booted-root.sh"
trap stop_all EXIT
relay_certs "Install Test CA"
# Below URL/refusing it refuses registrations: the journal's warnings.
start_relay --tls "$work/relay.crt" "$work/relay.key" --reject /refusing/api/nodes/register ||
  exit 1
url=$relay_url

rc=0
copies=(--copy "$deb" "/root/$(basename "$deb")"
        --copy "$top/packaging/run-as-unit.sh" /root/run-as-unit.sh
        --copy "$top/packaging/install-test-inside.sh" /root/install-test-inside.sh
        --copy "$top/packaging/inside-common.sh" /root/inside-common.sh
        --copy "$work/ca.crt" /root/relay-ca.crt)
if [ $upgrade -eq 1 ]; then
  # The trixie build offered as an operator's own repository would offer it: a flat one
  # made with Debian's tools, read from a file: source. It is not signed: the root's
  # apt is told to trust it.
  mkdir "$work/repo"
  cp "$new_deb" "$work/repo/"
  (cd "$work/repo" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)
  copies+=(--copy "$work/repo" /root/trixie-repo)
fi
if [ $native -eq 0 ]; then
  # systemd-nspawn must run in the machine's own user namespace (it sets up cgroups,
  # device nodes and the container's namespaces from there), and qemu is registered
  # only in a namespace below it: the root's systemd could not be started.
  echo "=== 1. in the fresh $suite $arch root under $qemu, no systemd running" >&2
  after=(remove)
  [ $upgrade -eq 0 ] || after=(upgrade-unbooted "$url" "$new_version")
  bash "$top/tests/debian-root/run-in-root.sh" "${copies[@]}" "$roots" bash -c \
    'bash /root/install-test-inside.sh install "$1" && shift && bash /root/install-test-inside.sh "$@"' \
    bash "$url" "${after[@]}" || rc=$?
  echo "install-test: step 2 (booted by systemd) is left out for $arch: systemd cannot boot" \
    "a root of another architecture here" >&2
  [ $rc -eq 0 ] || show_relay_log
  echo "install-test: status $rc after $((SECONDS - start)) s" >&2
  exit $rc
fi

echo "=== 1. in the fresh $suite root, no systemd running" >&2
bash "$top/tests/debian-root/run-in-root.sh" --keep "${copies[@]}" \
  "$roots" bash /root/install-test-inside.sh install "$url" 2> >(tee "$work/phase1.err" >&2) || rc=$?
tree=$(sed -n 's/^run-in-root: the copy stays in //p' "$work/phase1.err")

# Runs install-test-inside.sh with ARGS in the booted root.
inside() { in_root bash /root/install-test-inside.sh "$@"; }

if [ $rc -eq 0 ] && [ $upgrade -eq 1 ]; then
  echo "=== 2. the same root booted by systemd, upgraded to trixie ($((SECONDS - start)) s)" >&2
  { boot_root "$tree" && inside upgrade "$url" "$new_version"; } || rc=$?
  halt_root
  if [ $rc -eq 0 ]; then
    echo "=== 3. the upgraded root booted again ($((SECONDS - start)) s)" >&2
    { boot_root "$tree" && inside upgraded "$url" "$new_version"; } || rc=$?
  fi
elif [ $rc -eq 0 ]; then
  # A service that holds time-sync.target back until it is told that the clock is set, as
  # systemd-time-wait-sync.service does on a machine (it does not run in a container): the
  # node must wait for it.
  cat >"$tree/etc/systemd/system/clock-wait-test.service" <<'UNIT'
[Unit]
Description=A wait for the clock to be set, until /run/clock-set-test is written
DefaultDependencies=no
Before=time-sync.target shutdown.target
Wants=time-sync.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStartPre=/usr/bin/mkfifo -m 0600 /run/clock-set-test
ExecStart=/bin/sh -c 'read set </run/clock-set-test'
UNIT
  mkdir -p "$tree/etc/systemd/system/sysinit.target.wants"
  ln -sf ../clock-wait-test.service "$tree/etc/systemd/system/sysinit.target.wants/"
  echo "=== 2. the same root booted by systemd ($((SECONDS - start)) s)" >&2
  if boot_root "$tree"; then
    # The root shares this machine's network: the exporter it runs needs a free port.
    exporter_port=$(PYTHONPATH=$top/tests "$python" -c 'from support.ports import free_port; print(free_port())')
    inside booted "$url" "$exporter_port" || rc=$?
  else
    rc=1
  fi
fi
[ $rc -eq 0 ] || show_relay_log
echo "install-test: status $rc after $((SECONDS - start)) s" >&2
exit $rc
