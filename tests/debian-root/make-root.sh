#!/usr/bin/env bash
# Makes DIR hold a fresh Debian root, `debootstrap --variant=minbase SUITE` as
# it comes (SUITE bookworm, Debian 12, by default, or trixie, Debian 13), cached
# as DIR/SUITE-minbase.tar.zst; run-in-root.sh starts each run from a new copy of
# it. The root gets only what an installed machine has beyond that: a host name,
# /etc/hosts, and apt sources copied from this machine, with this machine's
# release turned into SUITE. Once made, DIR is kept unless --force is given.
#
# With --arch ARCH of another architecture (arm64, armhf, riscv64), debootstrap
# fetches and unpacks the root here (--foreign) and its second stage, which runs
# the root's own programs, runs under qemu-user in namespaces of its own
# (scripts/binfmt-ns.sh). DIR/.debian-root names the root's architecture and
# suite ("ARCH SUITE"); a DIR made for one refuses to be made for another.
#
# usage: make-root.sh [--force] [--arch ARCH] [--suite SUITE] DIR
# DEBIAN_MIRROR (default http://deb.debian.org/debian) is where debootstrap
# fetches from.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

die() { echo "make-root: $*" >&2; exit 2; }

force=0 want_arch="" suite=bookworm
while [ $# -gt 1 ]; do
  case $1 in
    --force) force=1; shift ;;
    --arch) want_arch=$2; shift 2 ;;
    --suite) suite=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || die "usage: $0 [--force] [--arch ARCH] [--suite SUITE] DIR"
case $suite in
  bookworm|trixie) ;;
  *) die "unknown suite $suite: bookworm or trixie" ;;
esac
[ "$(id -u)" -eq 0 ] || die "needs root, for debootstrap"
. "$top/scripts/arch.sh" "$want_arch"
# Debian 12 has no riscv64; its first release with one is 13.
[ "$arch" != riscv64 ] || [ "$suite" != bookworm ] || die "bookworm has no riscv64: use --suite trixie"
mkdir -p "$1"
dir=$(cd "$1" && pwd)
tarball=$dir/$suite-minbase.tar.zst
# A marker from before roots had an architecture is empty: this machine's; one from
# before they had a suite names the architecture alone: bookworm.
made_arch="" made_suite=""
[ ! -f "$dir/.debian-root" ] || read -r made_arch made_suite <"$dir/.debian-root" || true
made_arch=${made_arch:-$(dpkg --print-architecture)} made_suite=${made_suite:-bookworm}
[ ! -f "$dir/.debian-root" ] || [ "$made_arch" = "$arch" ] ||
  die "$dir holds a root for $made_arch, not $arch"
[ ! -f "$dir/.debian-root" ] || [ "$made_suite" = "$suite" ] ||
  die "$dir holds a root of $made_suite, not $suite"
if [ -f "$dir/.debian-root" ] && [ -f "$tarball" ] && [ $force -eq 0 ]; then
  echo "make-root: $tarball is already made" >&2
  exit 0
fi
[ -f "$dir/.debian-root" ] || [ -z "$(ls -A "$dir")" ] || die "$dir is neither empty nor a root"
echo "$arch $suite" >"$dir/.debian-root"

tools=(debootstrap zstd)
[ $native -eq 1 ] || tools+=(qemu-user-static)
bash "$top/scripts/setup.sh" "${tools[@]}"

tree=$(mktemp -d "$dir/make.XXXXXX")
trap 'rm -rf --one-file-system "$tree"' EXIT
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
log=$dir/debootstrap.log
echo "make-root: debootstrap of $suite for $arch from $mirror (log in $log)" >&2
if [ $native -eq 1 ]; then
  debootstrap --variant=minbase "$suite" "$tree" "$mirror" >"$log" 2>&1 ||
    { tail -20 "$log" >&2; die "debootstrap failed"; }
else
  debootstrap --variant=minbase --arch="$arch" --foreign "$suite" "$tree" "$mirror" >"$log" 2>&1 ||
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
# updates suites; others would need keys the root does not have. Where this
# machine runs another release, its name in them (bookworm, bookworm-updates,
# bookworm-security) becomes the root's.
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
copied=0
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^[^#]*debian' "$f" || continue
  keys_ok=1
  for key in $(sed -n 's/.*[Ss]igned-[Bb]y[:=] *\([^] ]*\).*/\1/p' "$f"); do
    [ -f "$tree$key" ] || keys_ok=0
  done
  [ $keys_ok -eq 1 ] || continue
  mkdir -p "$tree$(dirname "$f")"
  if [ -n "$host_suite" ] && [ "$host_suite" != "$suite" ]; then
    sed "s/\b$host_suite\b/$suite/g" "$f" >"$tree$f"
  else
    cp "$f" "$tree$f"
  fi
  copied=1
done
if [ $copied -eq 1 ] && [ ! -f /etc/apt/sources.list ]; then
  rm -f "$tree/etc/apt/sources.list"
fi

(cd "$tree" && tar -c --numeric-owner --xattrs --xattrs-include='*' .) |
  zstd -q -T2 -3 -o "$tarball.new"
mv "$tarball.new" "$tarball"
echo "make-root: made $tarball" >&2
