#!/usr/bin/env bash
# The clean Debian roots the package is built and checked in, one release at a time, as
# Debian's own builders do: never against this machine's libraries. All of them are roots of
# this machine's architecture (amd64 here, arm64 on an ARM builder); a package for another
# one is cross-built in it with that release's cross compiler and its libraries for that
# architecture (multiarch).
#
#   base   mmdebstrap --variant=buildd SUITE: build-essential and apt, as it comes
#   build  base, and for a foreign ARCH that release's crossbuild-essential-ARCH, with the
#          package's build dependencies for ARCH (apt-get build-dep -a ARCH on
#          packaging/debian/control)
#   check  base, with that release's lintian, systemd (systemd-analyze) and man-db: the
#          package is checked by the tools of its own release (one for every ARCH)
#
# Each is cached as a tarball in the cache folder, so that only the first build of a
# release waits for it (build-root/deb, or TAVRIN_ROOT_CACHE: a clone that checks
# reproducibility builds in the same roots). A build root is made again when
# packaging/debian/control changes, or its base does, a check root when its base does, and a
# base when it is a week old; --force makes the named one again.
# Making one needs the network (Debian's mirror) and root.
#
# usage: packaging/build-root.sh [--force] make base|build|check SUITE [ARCH]
#          prints the tarball's path
#        packaging/build-root.sh run TARBALL DIR COMMAND [ARG...]
#          runs COMMAND as root in a new copy of the root TARBALL, with DIR at /build,
#          without network, and removes the copy
# DEBIAN_MIRROR (default http://deb.debian.org/debian) is where the roots come from.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
die() { echo "build-root: $*" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || die "needs root, for mmdebstrap and chroot"
cache=${TAVRIN_ROOT_CACHE:-$top/build-root/deb}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
builder=$(dpkg --print-architecture)

# Runs COMMAND in the unpacked root ROOT, with DIR (if not empty) at /build, in a mount and
# PID namespace of its own, so that its mounts and processes go with it; NET=0 also gives it
# a network namespace with nothing in it.
# in_root ROOT DIR NET COMMAND [ARG...]
in_root() {
  local root=$1 dir=$2 net=$3
  shift 3
  local flags=(--mount --pid --fork --kill-child)
  [ "$net" -eq 1 ] || flags+=(--net)
  [ -z "$dir" ] || mkdir -p "$root/build"
  [ "$net" -eq 0 ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
  unshare "${flags[@]}" bash -c '
    set -e
    root=$1 dir=$2
    shift 2
    mount --make-rprivate /
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount -t tmpfs tmpfs "$root/tmp"
    [ -z "$dir" ] || mount --bind "$dir" "$root/build"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  ' in-root "$root" "$dir" "$@"
}

# A new copy of the root in TARBALL, in a folder of the cache: unpack TARBALL
unpack() {
  local root
  root=$(mktemp -d "$cache/root.XXXXXX")
  zstd -q -d -c "$1" | tar -C "$root" --numeric-owner -xf -
  echo "$root"
}

# The root in ROOT as the tarball OUT, replaced whole: pack ROOT OUT
pack() {
  rm -f "$1/etc/resolv.conf"
  (cd "$1" && tar -c --numeric-owner --sort=name --xattrs --xattrs-include='*' .) |
    zstd -q -f -T2 -3 -o "$2.new"  # -f: a run cut short may have left one (we hold the lock)
  mv "$2.new" "$2"
}

suite_ok() {
  case $1 in
    bookworm | trixie) ;;
    *) die "unknown release $1: bookworm (Debian 12) or trixie (Debian 13)" ;;
  esac
}

# What a root was made from, for the one made from it: its base's key, control's contents,
# the tools it got.
key_of() { cat "$@" | sha256sum | cut -d' ' -f1; }

# One maker at a time for each tarball: a second waits for the first, then finds it made.
lock() {
  local fd
  exec {fd}>"$1.lock"
  flock "$fd"
}

make_base() {
  local suite=$1 out=$cache/$1-base.tar.zst
  lock "$out"
  # A week old, it is made again: the release's updates and security fixes since go in.
  if [ -n "$(find "$out" -mtime -7 2>/dev/null)" ] && [ "$force" -eq 0 ]; then
    echo "$out"
    return
  fi
  bash "$top/scripts/setup.sh" mmdebstrap zstd debian-archive-keyring >&2
  local mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian} start=$SECONDS
  local security=${mirror%/debian}/debian-security
  echo "build-root: mmdebstrap --variant=buildd $suite from $mirror" >&2
  rm -f "$out.new.tar.zst"  # left by a run cut short
  # Its updates and its security fixes too, as an installed machine of that release has.
  mmdebstrap --quiet --variant=buildd --mode=root --architectures="$builder" \
    --aptopt='Acquire::Languages "none"' \
    "$suite" "$out.new.tar.zst" \
    "deb $mirror $suite main" "deb $mirror $suite-updates main" \
    "deb $security $suite-security main" >&2 || die "mmdebstrap of $suite failed"
  mv "$out.new.tar.zst" "$out"
  sha256sum "$out" | cut -d' ' -f1 >"$out.key"
  echo "build-root: made $out in $((SECONDS - start)) s" >&2
  echo "$out"
}

# The root FROM with more installed, as OUT, made again when KEY changes:
# derive FROM OUT KEY ARCH SCRIPT
derive() {
  local from=$1 out=$2 key=$3 arch=$4 script=$5
  lock "$out"
  if [ -f "$out" ] && [ "$(cat "$out.key" 2>/dev/null)" = "$key" ] && [ "$force" -eq 0 ]; then
    echo "$out"
    return
  fi
  local start=$SECONDS root
  echo "build-root: making $(basename "$out") (log in $out.log)" >&2
  root=$(unpack "$from")
  # shellcheck disable=SC2064
  trap "rm -rf --one-file-system '$root'" EXIT
  # debian/control alone, at /build: what apt-get build-dep reads.
  mkdir -p "$root.deps/debian"
  cp "$top/packaging/debian/control" "$root.deps/debian/control"
  in_root "$root" "$root.deps" 1 bash -c "set -e; arch=$arch; $script" >"$out.log" 2>&1 ||
    { tail -n 20 "$out.log" >&2; die "installing into $(basename "$out") failed (log: $out.log)"; }
  rm -rf "$root.deps" "$root/build"
  # apt's downloads and lists would only make the tarball larger.
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*_Packages*
  pack "$root" "$out"
  rm -rf --one-file-system "$root"
  trap - EXIT
  echo "$key" >"$out.key"
  echo "build-root: made $out in $((SECONDS - start)) s" >&2
  echo "$out"
}

apt_get='apt-get -y -q -o APT::Install-Recommends=false -o Dpkg::Use-Pty=false'

make_build() {
  local suite=$1 arch=$2 base
  base=$(make_base "$suite")
  # The build dependencies are resolved for ARCH: the libraries and their headers for it,
  # the tools (cmake, debhelper) for this machine.
  local script="
    if [ \$arch != $builder ]; then dpkg --add-architecture \$arch; fi
    $apt_get update
    # As Debian's cross builders do, the target's C and C++ libraries beside the cross
    # compiler: dpkg-shlibdeps finds libstdc++ for ARCH only there (multiarch), not in the
    # cross compiler's own copy.
    if [ \$arch != $builder ]; then
      $apt_get install crossbuild-essential-\$arch
      gcc=\$(gcc -dumpversion | cut -d. -f1)
      $apt_get install libc6-dev:\$arch libstdc++-\$gcc-dev:\$arch
    fi
    $apt_get build-dep --host-architecture \$arch /build
    $apt_get clean"
  derive "$base" "$cache/$suite-$arch-build.tar.zst" \
    "$(key_of "$base.key" "$top/packaging/debian/control" <(echo "$script"))" "$arch" "$script"
}

make_check() {
  local suite=$1 base
  base=$(make_base "$suite")
  local script="
    $apt_get update
    $apt_get install lintian systemd man-db
    $apt_get clean"
  derive "$base" "$cache/$suite-check.tar.zst" "$(key_of "$base.key" <(echo "$script"))" \
    "$builder" "$script"
}

force=0
if [ "${1:-}" = --force ]; then force=1; shift; fi
case ${1:-} in
  make)
    [ $# -ge 3 ] || die "usage: $0 [--force] make base|build|check SUITE [ARCH]"
    suite_ok "$3"
    . "$top/scripts/arch.sh" "${4:-}"
    case $2 in
      base) make_base "$3" ;;
      build) make_build "$3" "$arch" ;;
      check) make_check "$3" ;;
      *) die "no root $2: base, build or check" ;;
    esac
    ;;
  run)
    [ $# -ge 4 ] || die "usage: $0 run TARBALL DIR COMMAND [ARG...]"
    tarball=$2 dir=$(cd "$3" && pwd)
    shift 3
    root=$(unpack "$tarball")
    trap 'rm -rf --one-file-system "$root"' EXIT
    in_root "$root" "$dir" 0 "$@"
    ;;
  *) die "usage: $0 [--force] make base|build|check SUITE [ARCH] | run TARBALL DIR COMMAND..." ;;
esac
