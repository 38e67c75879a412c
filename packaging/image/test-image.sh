#!/usr/bin/env bash
# Tests the image localhost/tavrinnode:<version>-ARCH that build-image.sh made (ARCH: this
# machine's own by default) as its users run it (tests/image/test_image.py): under podman
# with the hardening flags against a local relay, twice on one volume, its health check,
# the compose file under podman-compose, the fleet manifest's pod under podman kube play.
# Root only. Installs what it needs, as scripts/setup.sh does; the escape probe of the
# native build in BUILD (default: build; make build) is bind-mounted into one container.
#
# An image of another architecture runs its programs under qemu-user (qemu-user-static),
# bind-mounted into each container as its entry point, with the image's own loader and
# libraries: podman cannot run containers in a user namespace of the test's own, where
# binfmt_misc could run them directly (scripts/binfmt-ns.sh), and nothing is registered
# for the whole machine. The compose file and the manifest are tried natively only.
#
# usage: packaging/image/test-image.sh [ARCH] [TEST...]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/arch.sh" "${1:-}"
shift || true
[ "$(id -u)" -eq 0 ] || { echo "test-image: run it as root (podman's containers)" >&2; exit 2; }
tools=(podman runc catatonit podman-compose python3-yaml python3-cryptography binutils iproute2)
[ $native -eq 1 ] || tools+=(qemu-user-static)
bash "$top/scripts/setup.sh" "${tools[@]}"
version=$(bash "$top/scripts/version.sh" --tag)
export CONTAINERS_CONF=$top/packaging/image/containers.conf
export TAVRIN_IMAGE=localhost/tavrinnode:$version-$arch TAVRIN_IMAGE_ARCH=$arch
export TAVRIN_DEB=$top/dist/tavrinnode_$(bash "$top/scripts/version.sh" --debian)_$arch.deb
export TAVRIN_ESCAPE_PROBE=$top/${BUILD:-build}/tests/escape_probe/libescape_probe.so
export TAVRIN_IMAGE_QEMU=
[ $native -eq 1 ] || TAVRIN_IMAGE_QEMU=$(command -v "$qemu")
export PYTHONPATH=$top/tests PYTHONDONTWRITEBYTECODE=1
podman image exists "$TAVRIN_IMAGE" ||
  { echo "test-image: no $TAVRIN_IMAGE (make image ARCH=$arch)" >&2; exit 2; }
cd "$top/tests/image"
python=$(bash "$top/scripts/python.sh")
start=$SECONDS
status=0
"$python" -m unittest -v "${@:-test_image}" || status=$?
echo "test-image: $TAVRIN_IMAGE tested in $((SECONDS - start)) s" >&2
exit $status
