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

# The base is the minbase root with systemd, as an installed machine has it: the
# package's Depends would otherwise bring it in, and with it files that systemd makes
# and leaves (/root/.ssh, /var/lib/private...), which piuparts would lay at our door.
# Gzipped, the one compression piuparts unpacks.
base=$roots/bookworm-systemd.tgz
if [ ! "$base" -nt "$roots/bookworm-minbase.tar.zst" ]; then
  bash "$top/tests/debian-root/run-in-root.sh" --keep "$roots" bash -c \
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd >/root/apt.log 2>&1 &&
     apt-get clean && rm -f /root/apt.log' 2>"$roots/piuparts-base.err" ||
    { cat "$roots/piuparts-base.err" >&2; exit 1; }
  tree=$(sed -n 's/^run-in-root: the copy stays in //p' "$roots/piuparts-base.err")
  tar -C "$tree" --numeric-owner -c . | gzip -1 >"$base.new"
  rm -rf --one-file-system "$tree"
  mv "$base.new" "$base"
fi

logs=$top/build-piuparts
mkdir -p "$logs"
rm -f "$logs/piuparts.log"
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
grep -E ' (FAIL|PASS|WARN): ' "$logs/piuparts.log" | tail -n 20 >&2 || true
if [ $rc -ne 0 ]; then
  echo "piuparts-test: FAILED (status $rc); the log is $logs/piuparts.log" >&2
fi
echo "piuparts-test: status $rc after $((SECONDS - start)) s" >&2
exit $rc
