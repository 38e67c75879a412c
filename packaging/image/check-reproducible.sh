#!/usr/bin/env bash
# Checks that the image is reproducible: localhost/tavrinnode:<version>-ARCH, built here by
# `make image ARCH=...`, must be the image that a clone of this checkout builds from its own
# package, in another folder, later, with another umask, time zone and locale, into a podman
# store of its own: the same ID (the digest of its configuration), the same digest of its
# manifest as stored, and the same digest once pushed as a registry would get it (an OCI
# layout, its layer compressed). When they differ, diffoscope (installed then) shows where.
# The clone is of the last commit, so the working tree must have no change that git sees.
#
# usage: packaging/image/check-reproducible.sh [ARCH]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/arch.sh" "${1:-}"
export CONTAINERS_CONF=$top/packaging/image/containers.conf
version=$(sed -n 's/^project(tavrinnode VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
name=localhost/tavrinnode:$version-$arch
podman image exists "$name" ||
  { echo "check-reproducible: no $name (make image ARCH=$arch)" >&2; exit 2; }
work=$(mktemp -d)
store=(podman --root "$work/storage" --runroot "$work/run")
cleanup() {
  "${store[@]}" system reset --force >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$top/scripts/rebuild-elsewhere.sh" "$work" bash -c \
  "bash packaging/build-deb.sh $arch >/dev/null && PODMAN='${store[*]}' bash packaging/image/build-image.sh $arch"

# What a store holds under the name, and the manifest a registry would be sent: describe
# LABEL PODMAN...
describe() {
  local out=$work/pushed-$1
  shift
  "$@" push --quiet "$name" "oci:$out:image" >/dev/null
  printf 'ID %s\nmanifest %s\npushed %s\n' \
    "$("$@" image inspect --format '{{.Id}}' "$name")" \
    "$("$@" image inspect --format '{{.Digest}}' "$name")" \
    "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' \
      "$out/index.json")"
}
here=$(describe here podman)
there=$(describe clone "${store[@]}")
paste <(sed 's/^/here:  /' <<<"$here") <(sed 's/^/clone: /' <<<"$there") | column -t
if [ "$here" = "$there" ]; then
  echo "check-reproducible: $name is the same image, by ID and by digest"
  exit 0
fi
echo "check-reproducible: FAILED: the two builds of $name differ" >&2
podman save --quiet --format docker-archive -o "$work/here.tar" "$name"
"${store[@]}" save --quiet --format docker-archive -o "$work/there.tar" "$name"
bash "$top/scripts/setup.sh" diffoscope-minimal
diffoscope --text - --max-text-report-size 1048576 "$work/here.tar" "$work/there.tar" || true
exit 1
