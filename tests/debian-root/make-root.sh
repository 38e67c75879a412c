#!/usr/bin/env bash
# Makes DIR hold a fresh Debian 12 root, `debootstrap --variant=minbase
# bookworm` as it comes, cached as DIR/bookworm-minbase.tar.zst; run-in-root.sh
# starts each run from a new copy of it. The root gets only what an installed
# machine has beyond that: a host name, /etc/hosts, and apt sources copied from
# this machine. Once made, DIR is kept unless --force is given.
#
# usage: make-root.sh [--force] DIR
# DEBIAN_MIRROR (default http://deb.debian.org/debian) is where debootstrap
# fetches from.
set -euo pipefail

die() { echo "make-root: $*" >&2; exit 2; }

force=0
[ "${1:-}" = --force ] && { force=1; shift; }
[ $# -eq 1 ] || die "usage: $0 [--force] DIR"
[ "$(id -u)" -eq 0 ] || die "needs root, for debootstrap"
mkdir -p "$1"
dir=$(cd "$1" && pwd)
tarball=$dir/bookworm-minbase.tar.zst
if [ -f "$dir/.debian-root" ] && [ -f "$tarball" ] && [ $force -eq 0 ]; then
  echo "make-root: $tarball is already made" >&2
  exit 0
fi
[ -f "$dir/.debian-root" ] || [ -z "$(ls -A "$dir")" ] || die "$dir is neither empty nor a root"
touch "$dir/.debian-root"

missing=()
for tool in debootstrap zstd; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

tree=$(mktemp -d "$dir/make.XXXXXX")
trap 'rm -rf --one-file-system "$tree"' EXIT
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
echo "make-root: debootstrap from $mirror (log in $dir/debootstrap.log)" >&2
debootstrap --variant=minbase bookworm "$tree" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
  { tail -20 "$dir/debootstrap.log" >&2; die "debootstrap failed"; }

echo debian-root >"$tree/etc/hostname"
cat >"$tree/etc/hosts" <<'HOSTS'
127.0.0.1	localhost
127.0.1.1	debian-root

::1	localhost ip6-localhost ip6-loopback
ff02::1	ip6-allnodes
ff02::2	ip6-allrouters
HOSTS

# This machine's Debian sources, for their mirror and their security and
# updates suites; others would need keys the root does not have.
copied=0
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^[^#]*debian' "$f" || continue
  keys_ok=1
  for key in $(sed -n 's/.*[Ss]igned-[Bb]y[:=] *\([^] ]*\).*/\1/p' "$f"); do
    [ -f "$tree$key" ] || keys_ok=0
  done
  [ $keys_ok -eq 1 ] || continue
  mkdir -p "$tree$(dirname "$f")"
  cp "$f" "$tree$f"
  copied=1
done
if [ $copied -eq 1 ] && [ ! -f /etc/apt/sources.list ]; then
  rm -f "$tree/etc/apt/sources.list"
fi

(cd "$tree" && tar -c --numeric-owner --xattrs --xattrs-include='*' .) |
  zstd -q -T2 -3 -o "$tarball.new"
mv "$tarball.new" "$tarball"
echo "make-root: made $tarball" >&2
