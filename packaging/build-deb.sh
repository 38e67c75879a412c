#!/usr/bin/env bash
# Builds dist/tavrinnode_<debian version>_<arch>.deb for one Debian release (SUITE:
# bookworm or trixie, default this machine's own) and ARCH (amd64, arm64, armhf, or riscv64
# for trixie; default this machine's own) as Debian builds it: dpkg-buildpackage -b
# --host-arch=ARCH in a clean root of that release (packaging/build-root.sh), whose build
# dependencies for ARCH are installed by apt from debian/control, a foreign ARCH cross-built
# with that release's cross compiler. Nothing of this machine's own libraries goes in: the
# package's Depends name the libraries of its release, as dpkg-shlibdeps finds them there.
#
# A Release build without tests, from a copy of the sources laid out in
# build-deb/SUITE-ARCH/, seen in the root as /build: the same folder in every build, which
# with the same root gives the same bytes wherever and whenever it is built
# (packaging/check-reproducible.sh checks it). The other release's packages in dist/ are
# kept; only older builds of this release and architecture go.
# usage: packaging/build-deb.sh [--suite SUITE] [ARCH]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/packaging/suite.sh"
parse_suite_arch "$@"
work=$root/build-deb/$suite-$arch
dist=$root/dist

# debian/changelog for VERSION and SUITE from CHANGELOG.md, dated by the last commit (or, in
# sources without git, by their VERSION file, which the release's tarball dates so), so
# that the same sources give the same package: write_changelog TREE VERSION SUITE
write_changelog() {
  bash "$root/packaging/write-changelog.sh" "$2" "$3" \
    "$(sed -n 's/^Maintainer: //p' "$1/debian/control")" \
    "$(git -C "$root" log -1 --format=%aD 2>/dev/null || date -R -r "$root/VERSION")" \
    >"$1/debian/changelog"
}

# dpkg-buildpackage works on a tree with debian/ at its top, which the sources keep in
# packaging/debian, and debhelper wants the sources inside that tree: it is laid out here,
# with a copy of the sources (those git knows of, or else all but the build folders) in
# src/, and their version in src/VERSION, as a tree without git has it.
rm -rf "$work"
tree=$work/tavrinnode-$upstream
bash "$root/scripts/copy-sources.sh" "$root" "$tree/src"
bash "$root/scripts/version.sh" --stamp >"$tree/src/VERSION"
cp -r "$root/packaging/debian" "$tree/debian"
# Each NEWS entry names the release as this build's changelog does, with the Debian release
# after it (1.1.0+deb12): apt-listchanges shows an entry newer than what is installed, and
# lintian wants the version to be one of the changelog's.
sed -i -E "s/^tavrinnode \(([0-9]+\.[0-9]+\.[0-9]+)\) [a-z]+;/tavrinnode (\1+$(suite_tag "$suite")) $suite;/" \
  "$tree/debian/tavrinnode.NEWS"
write_changelog "$tree" "$version" "$suite"

tarball=$(bash "$root/packaging/build-root.sh" make build "$suite" "$arch")
log=$work/build.log
start=$SECONDS
if ! bash "$root/packaging/build-root.sh" run "$tarball" "$work" bash -c \
     "cd /build/tavrinnode-$upstream && dpkg-buildpackage -b -uc -us -nc -j2 --host-arch=$arch" \
     >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-deb: dpkg-buildpackage failed in the $suite root; the whole log is $log" >&2
  exit 1
fi
echo "build-deb: built in the $suite root in $((SECONDS - start)) s" >&2

mkdir -p "$dist"
rm -f "$dist"/tavrinnode_*"+$(suite_tag "$suite")_$arch.deb"
cp "$work/tavrinnode_${version}_$arch.deb" "$dist"/
ls "$deb"
