#!/usr/bin/env bash
# Checks that the package is reproducible: dist/tavrinnode_<version>_<arch>.deb,
# built here by `make deb ARCH=...`, must be byte for byte the package that a
# clone of this checkout builds in another folder, later, with another umask, time
# zone and locale (scripts/rebuild-elsewhere.sh). With --image, the image too:
# localhost/tavrinnode:<version>-ARCH, built here by `make image ARCH=...`, must be
# the image that the clone builds from its own package into a podman store of its
# own: the same ID (the digest of its configuration), the same digest of its
# manifest as stored, and the same digest once pushed as a registry would get it
# (an OCI layout, its layer compressed). One clone serves both. When two builds
# differ, diffoscope (installed then) shows where. The clone is of the last commit,
# so the working tree must have no change that git sees.
#
# usage: packaging/check-reproducible.sh [ARCH] [--image]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
image=0
args=()
for a in "$@"; do
  if [ "$a" = --image ]; then image=1; else args+=("$a"); fi
done
. "$top/scripts/arch.sh" "${args[0]:-}"
export CONTAINERS_CONF=$top/packaging/image/containers.conf
deb=tavrinnode_$(bash "$top/scripts/version.sh" --debian)_$arch.deb
tag=localhost/tavrinnode:$(bash "$top/scripts/version.sh" --tag)-$arch
[ -f "$top/dist/$deb" ] || { echo "check-reproducible: no dist/$deb (make deb ARCH=$arch)" >&2; exit 2; }
[ $image -eq 0 ] || podman image exists "$tag" ||
  { echo "check-reproducible: no $tag (make image ARCH=$arch)" >&2; exit 2; }
work=$(mktemp -d)
store=(podman --root "$work/storage" --runroot "$work/run")
cleanup() {
  [ $image -eq 0 ] || "${store[@]}" system reset --force >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
build="bash packaging/build-deb.sh $arch >/dev/null"
[ $image -eq 0 ] || build+=" && PODMAN='${store[*]}' bash packaging/image/build-image.sh $arch"
bash "$top/scripts/rebuild-elsewhere.sh" "$work" bash -c "$build"
clone=$work/elsewhere/a-longer-folder-name/tavrinnode-clone

# Shows where the files HERE and THERE differ.
show_difference() {
  bash "$top/scripts/setup.sh" diffoscope-minimal
  diffoscope --text - --max-text-report-size 1048576 "$1" "$2" || true
}

status=0
sha256sum "$top/dist/$deb" "$clone/dist/$deb"
if cmp -s "$top/dist/$deb" "$clone/dist/$deb"; then
  echo "check-reproducible: $deb is the same, byte for byte"
else
  echo "check-reproducible: FAILED: the two builds of $deb differ" >&2
  show_difference "$top/dist/$deb" "$clone/dist/$deb"
  status=1
fi
[ $image -eq 1 ] || exit $status

# What a store holds under the tag, and the manifest a registry would be sent:
# describe LABEL PODMAN...
describe() {
  local out=$work/pushed-$1
  shift
  "$@" push --quiet "$tag" "oci:$out:image" >/dev/null
  printf 'ID %s\nmanifest %s\npushed %s\n' \
    "$("$@" image inspect --format '{{.Id}}' "$tag")" \
    "$("$@" image inspect --format '{{.Digest}}' "$tag")" \
    "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' \
      "$out/index.json")"
}
here=$(describe here podman)
there=$(describe clone "${store[@]}")
paste <(sed 's/^/here:  /' <<<"$here") <(sed 's/^/clone: /' <<<"$there") | column -t
if [ "$here" = "$there" ]; then
  echo "check-reproducible: $tag is the same image, by ID and by digest"
  exit $status
fi
echo "check-reproducible: FAILED: the two builds of $tag differ" >&2
podman save --quiet --format docker-archive -o "$work/here.tar" "$tag"
"${store[@]}" save --quiet --format docker-archive -o "$work/there.tar" "$tag"
show_difference "$work/here.tar" "$work/there.tar"
exit 1
