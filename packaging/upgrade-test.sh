#!/usr/bin/env bash
# The upgrade table: in a fresh Debian 12 root booted by systemd, as the
# install test boots one (tests/debian-root/), the package of an earlier
# version (OLD, which shipped /etc/default/tavrinnode as a conffile) is
# installed, its settings edited (a relay on 127.0.0.1 over TLS with a CA of
# its own, proxies, the metrics path, the required key) and then each of:
# OLD -> RELEASE, RELEASE -> NEXT, NEXT -> RELEASE, RELEASE again, RELEASE ->
# OLD, OLD -> RELEASE, and an unedited OLD -> RELEASE, installed as unattended
# upgrades do it: DEBIAN_FRONTEND=noninteractive apt-get install -y, no
# standard input. Each must end with status 0, ask nothing, leave dpkg --audit
# clean, keep the settings byte for byte and restart the node once with them;
# it prints a line per row with the restarts and the time the node was down.
# The steps inside are upgrade-test-inside.sh. Root only.
#
# With EARLY, a version whose unit wrote the status file in the state folder,
# also RELEASE -> EARLY and back: nothing it does not write is left frozen in
# /run/tavrinnode, and its status file in the state folder goes on the way up.
#
# usage: packaging/upgrade-test.sh [OLD.deb RELEASE.deb NEXT.deb [EARLY.deb]]
#        packaging/upgrade-test.sh --build
# Without packages: RELEASE is this tree's package in dist/ (make deb), OLD is
# built from OLD_COMMIT (default: the last commit that shipped the settings
# as a conffile), EARLY from the last commit whose unit wrote the status in
# the state folder, and NEXT from this tree's last commit with the patch
# version after RELEASE's, each in a clone of its own in build-upgrade/,
# unless --build made them there already; --build makes them, names them in
# build-upgrade/built (OLD NEXT RELEASE EARLY) and stops.
# ROOT_DIR (default build-root/debian) caches the root, as make-root.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Builds the package of COMMIT as VERSION (empty: the commit's own) in a clone
# in build-upgrade/NAME, and prints its path.
build_at() {
  local name=$1 commit=$2 version=$3 dir=$top/build-upgrade/$1
  rm -rf "$dir"
  git clone -q --no-checkout "$top" "$dir"
  git -C "$dir" checkout -q "$commit"
  if [ -n "$version" ] && ! grep -q version.sh "$dir/packaging/build-deb.sh"; then
    # A tree whose package takes its version from the CMake project.
    sed -i "s/^project(tavrinnode VERSION [0-9.]*/project(tavrinnode VERSION $version/" \
      "$dir/CMakeLists.txt"
    git -C "$dir" -c user.name=upgrade-test -c user.email=upgrade-test@localhost \
      commit -q -am "$version"
  fi
  TAVRIN_VERSION=$version bash "$dir/packaging/build-deb.sh" >"$top/build-upgrade/$name.log" 2>&1 ||
    { cat "$top/build-upgrade/$name.log" >&2; return 1; }
  ls "$dir"/dist/tavrinnode_*.deb
}
if [ $# -eq 0 ] || [ "$1" = --build ]; then
  # This machine's architecture, for Debian 12 where dist/ holds packages for more releases.
  arch=$(dpkg --print-architecture)
  release=$(ls -t "$top"/dist/tavrinnode_*+deb12_"$arch".deb 2>/dev/null | head -n 1) ||
    true
  [ -n "$release" ] || release=$(ls -t "$top"/dist/tavrinnode_*_"$arch".deb 2>/dev/null | head -n 1) ||
    true
  [ -n "$release" ] || { echo "upgrade-test: no package in dist/ (make deb)" >&2; exit 2; }
  built=$top/build-upgrade/built
  if [ "${1:-}" = --build ] || [ ! -f "$built" ]; then
    removed=$(git -C "$top" log -1 --format=%H --no-renames --diff-filter=D -- \
      packaging/debian/tavrinnode.default)
    mkdir -p "$top/build-upgrade"
    rm -f "$built"
    start=$SECONDS
    old=$(build_at old "${OLD_COMMIT:-$removed^}" "")
    moved=$(git -C "$top" log -1 --format=%H -S'KELDRAN_TAVRIN_STATUS_PATH=/var/lib/' -- \
      packaging/debian/tavrinnode.service)
    early=$(build_at early "$moved^" "")
    # X.Y.Z~dev.N+gHASH+deb12 or X.Y.Z+deb12: the next is X.Y.(Z+1).
    upstream=$(dpkg-deb -f "$release" Version | sed 's/[~+].*//')
    next=$(build_at next "$(git -C "$top" rev-parse HEAD)" "${upstream%.*}.$((${upstream##*.} + 1))")
    echo "$old $next $release $early" >"$built"
    echo "upgrade-test: built the earlier, the earliest and the next package in $((SECONDS - start)) s" >&2
  fi
  [ "${1:-}" != --build ] || exit 0
  read -r old next _ early <"$built"
  set -- "$old" "$release" "$next" "$early"
fi
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: $0 [OLD.deb RELEASE.deb NEXT.deb [EARLY.deb]]" >&2; exit 2; }
debs=()
for deb in "$@"; do
  [ -f "$deb" ] || { echo "upgrade-test: no $deb" >&2; exit 2; }
  debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")")
done
roots=${ROOT_DIR:-$top/build-root/debian}
bash "$top/scripts/setup.sh" systemd-container python3 python3-cryptography
python=$("$top/scripts/python.sh")

start=$SECONDS
bash "$top/tests/debian-root/make-root.sh" "$roots"

work=$(mktemp -d)
. "$top/packaging/booted-root.sh"
trap stop_all EXIT
relay_certs "Upgrade Test CA"
start_relay --tls "$work/relay.crt" "$work/relay.key" || exit 1

# systemd first, without booting, so that the root can be booted; every
# package is installed later, under systemd.
echo "=== upgrade-test: systemd in a fresh root" >&2
bash "$top/tests/debian-root/run-in-root.sh" --keep \
  --copy "${debs[0]}" /root/old.deb --copy "${debs[1]}" /root/release.deb \
  --copy "${debs[2]}" /root/next.deb ${debs[3]:+--copy "${debs[3]}" /root/early.deb} \
  --copy "$top/packaging/upgrade-test-inside.sh" /root/upgrade-test-inside.sh \
  --copy "$top/packaging/inside-common.sh" /root/inside-common.sh \
  --copy "$work/ca.crt" /root/relay-ca.crt "$roots" bash -c \
  'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd >/root/apt.log 2>&1 ||
   { cat /root/apt.log; exit 1; }' 2> >(tee "$work/prepare.err" >&2)
tree=$(sed -n 's/^run-in-root: the copy stays in //p' "$work/prepare.err")

echo "=== upgrade-test: the root booted by systemd ($((SECONDS - start)) s)" >&2
boot_root "$tree" || { echo "upgrade-test: FAILED: the root did not boot" >&2; exit 1; }
rc=0
in_root bash /root/upgrade-test-inside.sh "$relay_url" </dev/null || rc=$?
[ $rc -eq 0 ] || show_relay_log
echo "upgrade-test: status $rc after $((SECONDS - start)) s" >&2
exit $rc
