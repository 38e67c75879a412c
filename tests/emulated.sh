#!/usr/bin/env bash
# Runs COMMAND (an end-to-end test module of a cross build) with the binaries of ARCH
# running under qemu-user: CTest starts every e2e test through this script when the build
# has CMAKE_CROSSCOMPILING_EMULATOR (cmake/<arch>.cmake).
#
# Where the kernel allows it, COMMAND runs in namespaces of its own where qemu is
# registered in binfmt_misc (scripts/binfmt-ns.sh): the tests start the foreign binaries
# directly, as they start this machine's, in namespaces they make themselves too.
# Elsewhere the binaries the tests are given (TAVRIN_NODE, TAVRIN_DRIVER...) are
# replaced by small scripts that start each through EMULATOR, with its own path as
# argv[0] (TAVRIN_NODE_ARGV0).
#
# usage: emulated.sh ARCH EMULATOR... -- COMMAND [ARG...]
# ARCH is a Debian architecture (arm64, armhf); empty, the second way is taken.
# TAVRIN_BINFMT=0 takes the second way even where the first one works.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binfmt_ns=$here/../scripts/binfmt-ns.sh

arch=${1:-}
shift || true
emulator=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do emulator+=("$1"); shift; done
if [ ${#emulator[@]} -eq 0 ] || [ $# -lt 2 ]; then
  echo "usage: $0 ARCH EMULATOR... -- COMMAND [ARG...]" >&2
  exit 2
fi
shift

if [ -n "$arch" ] && [ "${TAVRIN_BINFMT:-1}" != 0 ] && bash "$binfmt_ns" "$arch" true 2>/dev/null; then
  exec bash "$binfmt_ns" "$arch" "$@"
fi

echo "emulated: the binaries run through ${emulator[*]}" >&2
qemu=$(command -v "${emulator[0]}") || { echo "emulated: no ${emulator[0]}" >&2; exit 1; }
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT
# Some cases start the node as another account.
chmod 755 "$wrappers"
wrap() {
  local out=$wrappers/$(basename "$1")
  printf '#!/bin/sh\nexec %s -0 %q %q "$@"\n' "$(printf '%q ' "$qemu" "${emulator[@]:1}")" \
    "$1" "$1" >"$out"
  chmod +x "$out"
  echo "$out"
}
if [ -n "${TAVRIN_NODE:-}" ]; then
  export TAVRIN_NODE_ARGV0=$TAVRIN_NODE
  TAVRIN_NODE=$(wrap "$TAVRIN_NODE")
fi
[ -z "${TAVRIN_DRIVER:-}" ] || TAVRIN_DRIVER=$(wrap "$TAVRIN_DRIVER")
[ -z "${TAVRIN_HEALTHCHECK:-}" ] || TAVRIN_HEALTHCHECK=$(wrap "$TAVRIN_HEALTHCHECK")
[ -z "${TAVRIN_PREPARE_STATE:-}" ] || TAVRIN_PREPARE_STATE=$(wrap "$TAVRIN_PREPARE_STATE")
"$@"
