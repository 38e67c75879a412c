#!/usr/bin/env bash
# Makes the manifest list localhost/tavrinnode:<version> of the three images that
# build-image.sh made (localhost/tavrinnode:<version>-amd64, -arm64 and -armhf), so that one
# name serves every architecture: podman, or a registry's client once the list is pushed,
# takes the machine's own. The name is taken over from this machine's image, which
# build-image.sh tags with it, or from an earlier list.
# usage: packaging/image/make-manifest.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
export CONTAINERS_CONF=$top/packaging/image/containers.conf
version=$(bash "$top/scripts/version.sh" --tag)
list=localhost/tavrinnode:$version

if podman manifest inspect "$list" >/dev/null 2>&1; then
  podman manifest rm "$list" >/dev/null
elif podman image exists "$list"; then
  podman untag "$list" "$list"
fi
podman manifest create "$list" >/dev/null
for platform in amd64:amd64: arm64:arm64: armhf:arm:v7; do
  IFS=: read -r arch goarch variant <<<"$platform"
  podman manifest add --arch "$goarch" ${variant:+--variant "$variant"} "$list" \
    "containers-storage:localhost/tavrinnode:$version-$arch" >/dev/null
done
podman manifest inspect "$list" |
  python3 -c 'import json, sys
for m in json.load(sys.stdin)["manifests"]:
    p = m["platform"]
    print("make-manifest: %s/%s%s %s" % (p["os"], p["architecture"],
          "/" + p["variant"] if p.get("variant") else "", m["digest"]))'
