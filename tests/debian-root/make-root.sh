#!/usr/bin/env bash
# Makes DIR hold a fresh Debian 12 root, `debootstrap --variant=minbase
# bookworm` as it comes, cached as DIR/bookworm-minbase.tar.zst; run-in-root.sh
# starts each run from a new copy of it. The root gets only what an installed
# machine has beyond that: a host name, /etc/hosts, and apt sources copied from
# this machine. Once made, DIR is kept unless --force is given.
#
# With --arch ARCH of another architecture (arm64, armhf), debootstrap fetches
# and unpacks the root here (--foreign) and its second stage, which runs the
# root's own programs, runs under qemu-user in namespaces of its own
# (scripts/binfmt-ns.sh). DIR/.debian-root names the root's architecture.
#
# usage: make-root.sh [--force] [--arch ARCH] DIR
# DEBIAN_MIRROR (default http://deb.debian.org/debian) is where debootstrap
# fetches from.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

die() { echo "make-root: $*" >&2; exit 2; }

force=0 want_arch=""
while [ $# -gt 1 ]; do
  case $1 in
    --force) force=1; shift ;;
    --arch) want_arch=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || die "usage: $0 [--force] [--arch ARCH] DIR"
[ "$(id -u)" -eq 0 ] || die "needs root, for debootstrap"
. "$top/scripts/arch.sh" "$want_arch"
mkdir -p "$1"
dir=$(cd "$1" && pwd)
tarball=$dir/bookworm-minbase.tar.zst
# A marker from before roots had an architecture is empty: this machine's.
made_arch=$(cat "$dir/.debian-root" 2>/dev/null) || made_arch=""
[ ! -f "$dir/.debian-root" ] || [ "${made_arch:-$(dpkg --print-architecture)}" = "$arch" ] ||
  die "$dir holds a root for $made_arch, not $arch"
if [ -f "$dir/.debian-root" ] && [ -f "$tarball" ] && [ $force -eq 0 ]; then
  echo "make-root: $tarball is already made" >&2
  exit 0
fi
[ -f "$dir/.debian-root" ] || [ -z "$(ls -A "$dir")" ] || die "$dir is neither empty nor a root"
echo "$arch" >"$dir/.debian-root"

tools=(debootstrap zstd)
[ $native -eq 1 ] || tools+=(qemu-user-static)
bash "$top/scripts/setup.sh" "${tools[@]}"

tree=$(mktemp -d "$dir/make.XXXXXX")
trap 'rm -rf --one-file-system "$tree"' EXIT
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
log=$dir/debootstrap.log
echo "make-root: debootstrap of $arch from $mirror (log in $log)" >&2
if [ $native -eq 1 ]; then
  debootstrap --variant=minbase bookworm "$tree" "$mirror" >"$log" 2>&1 ||
    { tail -20 "$log" >&2; die "debootstrap failed"; }
else
  debootstrap --variant=minbase --arch="$arch" --foreign bookworm "$tree" "$mirror" >"$log" 2>&1 ||
    { tail -20 "$log" >&2; die "debootstrap --foreign failed"; }
  # A PID namespace of its own, so that the second stage may mount a /proc. A user
  # namespace may not make device nodes (the first stage made them), which debootstrap
  # checks unless it is told that it runs in an LXC container, where the same holds.
  bash "$top/scripts/binfmt-ns.sh" "$arch" unshare --pid --fork --kill-child \
    env container=lxc chroot "$tree" /debootstrap/debootstrap --second-stage >>"$log" 2>&1 ||
    { tail -20 "$log" >&2; die "debootstrap --second-stage failed"; }
fi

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
