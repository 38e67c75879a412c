#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or the packages
# named on the command line instead, when missing. As root it runs apt-get
# itself; otherwise it prints the one line to run.
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libcurl4-openssl-dev libssl-dev libsodium-dev
          libseccomp-dev ca-certificates python3 python3-cryptography nginx caddy openssl curl
          strace iproute2 nftables prometheus prometheus-node-exporter)
[ $# -eq 0 ] || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests start their servers themselves; the packaged services are not wanted.
  systemctl disable --now nginx caddy prometheus prometheus-node-exporter >/dev/null 2>&1 || true
else
  echo "Missing packages. Run this once, then try again:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
