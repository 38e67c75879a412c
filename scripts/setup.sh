#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or the packages
# named on the command line instead, when missing. A name may carry a foreign
# architecture (libsodium-dev:arm64, for cross-building): that architecture is
# added to dpkg first. As root it runs apt-get itself; otherwise it prints the
# lines to run.
#
# usage: setup.sh [--arch ARCH] | setup.sh PACKAGE...
#   --arch ARCH  for a build for ARCH (default: this machine's own) and its tests:
#                for another architecture, its cross compiler, its development
#                packages and qemu-user to run what is built
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libcurl4-openssl-dev libssl-dev libsodium-dev
          libseccomp-dev ca-certificates python3 python3-cryptography nginx caddy openssl curl
          strace iproute2 nftables prometheus prometheus-node-exporter faketime git)
if [ "${1:-}" = --arch ]; then
  . "$(dirname "$0")/arch.sh" "${2:-}"
  if [ $native -eq 0 ]; then
    packages+=(crossbuild-essential-"$arch" qemu-user-static pkg-config:"$arch"
               libgtest-dev:"$arch" libcurl4-openssl-dev:"$arch" libssl-dev:"$arch"
               libsodium-dev:"$arch" libseccomp-dev:"$arch")
    # The wrong-clock test fakes the node's clock with it; Debian 12's armhf one fakes none
    # of the 64-bit time calls of a 32-bit build, so that test is skipped there.
    [ "$arch" = armhf ] || packages+=(libfaketime:"$arch")
  fi
elif [ $# -gt 0 ]; then
  packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ') "
new_arches=()
for p in "${missing[@]}"; do
  [[ $p == *:* ]] || continue
  a=${p##*:}
  [[ $known == *" $a "* || " ${new_arches[*]} " == *" $a "* ]] || new_arches+=("$a")
done

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  for a in "${new_arches[@]}"; do dpkg --add-architecture "$a"; done
  # Other installs may hold dpkg's lock for a while: wait for it rather than fail.
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests start their servers themselves; the packaged services are not wanted.
  systemctl disable --now nginx caddy prometheus prometheus-node-exporter >/dev/null 2>&1 || true
else
  echo "Missing packages. Run this once, then try again:" >&2
  for a in "${new_arches[@]}"; do echo "  sudo dpkg --add-architecture $a" >&2; done
  [ ${#new_arches[@]} -eq 0 ] || echo "  sudo apt-get update" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
