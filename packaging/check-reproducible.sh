#!/usr/bin/env bash
# Checks that the package is reproducible: dist/tavrinnode_<version>_<arch>.deb,
# built here by `make deb ARCH=...`, must be byte for byte the package that a
# clone of this checkout builds in another folder, later, with another umask, time
# zone and locale. When the two differ, diffoscope (installed then) shows where.
# The clone is of the last commit, so the working tree must have no change that
# git sees.
#
# usage: packaging/check-reproducible.sh [ARCH]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/arch.sh" "${1:-}"
version=$(sed -n 's/^project(tavrinnode VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
name=tavrinnode_${version}_$arch.deb
[ -f "$top/dist/$name" ] || { echo "check-reproducible: no dist/$name (make deb ARCH=$arch)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$top/scripts/rebuild-elsewhere.sh" "$work" bash -c "bash packaging/build-deb.sh $arch >/dev/null"
clone=$work/elsewhere/a-longer-folder-name/tavrinnode-clone

a=$top/dist/$name b=$clone/dist/$name
sha256sum "$a" "$b"
if cmp -s "$a" "$b"; then
  echo "check-reproducible: $name is the same, byte for byte"
  exit 0
fi
echo "check-reproducible: FAILED: the two builds of $name differ" >&2
bash "$top/scripts/setup.sh" diffoscope-minimal
diffoscope --text - --max-text-report-size 1048576 "$a" "$b" || true
exit 1
