#!/usr/bin/env bash
# Debian's piuparts on the package RELEASE, in the fresh Debian 12 minbase root
# of tests/debian-root/: its install and purge leave the root as they found it,
# and so does its upgrade from OLD (given to apt in a repository of its own, as
# the earlier release in the archive would be) followed by a purge. Prints
# piuparts' verdict and how long it took; its log is kept in build-piuparts/.
# Root only.
#
# usage: packaging/piuparts-test.sh OLD.deb RELEASE.deb
# ROOT_DIR (default build-root/debian) caches the root, as make-root.sh does;
# DEBIAN_MIRROR (default http://deb.debian.org/debian) is where piuparts' apt fetches.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] && [ -f "$1" ] && [ -f "$2" ] || { echo "usage: $0 OLD.deb RELEASE.deb" >&2; exit 2; }
old=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
release=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
roots=${ROOT_DIR:-$top/build-root/debian}
bash "$top/scripts/setup.sh" piuparts dpkg-dev zstd
start=$SECONDS
bash "$top/tests/debian-root/make-root.sh" "$roots"

# piuparts unpacks its base with gzip only.
base=$roots/bookworm-minbase.tgz
if [ ! "$base" -nt "$roots/bookworm-minbase.tar.zst" ]; then
  zstd -q -d -c "$roots/bookworm-minbase.tar.zst" | gzip -1 >"$base.new"
  mv "$base.new" "$base"
fi

logs=$top/build-piuparts
mkdir -p "$logs"
repo=$(mktemp -d /tmp/tavrinnode-piuparts.XXXXXX)
trap 'rm -rf "$repo"' EXIT
cp "$old" "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
chmod -R a+rX "$repo"

rc=0
piuparts --basetgz="$base" --distribution=bookworm \
  --mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}" \
  --bindmount="$repo" --extra-repo="deb [trusted=yes] file://$repo ./" \
  --log-file="$logs/piuparts.log" "$release" >/dev/null 2>&1 || rc=$?
grep -E '^[0-9:m.s ]*(FAIL|ERROR|PASS)' "$logs/piuparts.log" | tail -n 20 >&2 || true
if [ $rc -ne 0 ]; then
  echo "piuparts-test: FAILED (status $rc); the log is $logs/piuparts.log" >&2
fi
echo "piuparts-test: status $rc after $((SECONDS - start)) s" >&2
exit $rc
