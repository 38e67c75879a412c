#!/usr/bin/env bash
# Builds dist/tavrinnode_<version>_<arch>.deb with debhelper: a Release build
# without tests, in its own folder (build-deb/<arch>/), for ARCH (default: this
# machine's own; arm64 and armhf are cross-built with Debian's cross compiler).
# The version is scripts/version.sh's for this machine's release. Installs what it needs, as
# scripts/setup.sh does. The same sources give the same bytes, wherever and
# whenever they are built (packaging/check-reproducible.sh checks it).
# Usage: packaging/build-deb.sh [ARCH]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/arch.sh" "${1:-}"
work=$root/build-deb/$arch
dist=$root/dist

if [ $native -eq 1 ]; then
  bash "$root/scripts/setup.sh" g++ make cmake pkg-config libcurl4-openssl-dev libsodium-dev \
    libseccomp-dev libssl-dev debhelper dpkg-dev
else
  # dpkg-shlibdeps finds the target's libstdc++ and C library only through their
  # development packages for that architecture.
  bash "$root/scripts/setup.sh" build-essential make cmake debhelper dpkg-dev \
    crossbuild-essential-"$arch" pkg-config:"$arch" libc6-dev:"$arch" libstdc++-12-dev:"$arch" \
    libcurl4-openssl-dev:"$arch" libsodium-dev:"$arch" libseccomp-dev:"$arch" libssl-dev:"$arch"
fi

version=$(bash "$root/scripts/version.sh" --debian)

# dpkg-buildpackage works on a tree with debian/ at its top, which the sources
# keep in packaging/debian, and debhelper wants the sources inside that tree:
# it is laid out here, with a copy of the sources (those git knows of, or else
# all but the build folders) in src/.
rm -rf "$work"
tree=$work/tavrinnode-$version
mkdir -p "$tree/src"
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --no-recursion -T - -cf - | tar -C "$tree/src" -xf -
else
  tar -C "$root" --anchored --exclude='./build*' --exclude=./dist -cf - . | tar -C "$tree/src" -xf -
fi
bash "$root/scripts/version.sh" --stamp >"$tree/src/VERSION"
cp -r "$root/packaging/debian" "$tree/debian"

# The changelog is written from the project version, dated by the last commit,
# so that the same sources give the same package.
maintainer=$(sed -n 's/^Maintainer: //p' "$tree/debian/control")
date=$(git -C "$root" log -1 --format=%aD 2>/dev/null || date -R)
cat >"$tree/debian/changelog" <<EOF
tavrinnode ($version) unstable; urgency=medium

  * Release $version; the changes are in the project's history.

 -- $maintainer  $date
EOF

log=$work/build.log
if ! (cd "$tree" && dpkg-buildpackage -b -uc -us -nc -j2 --host-arch="$arch") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $log" >&2
  exit 1
fi

mkdir -p "$dist"
rm -f "$dist"/tavrinnode_*_"$arch".deb
cp "$work/tavrinnode_${version}_$arch.deb" "$dist"/
ls "$dist/tavrinnode_${version}_$arch.deb"
