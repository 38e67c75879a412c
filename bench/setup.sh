#!/usr/bin/env bash
# Installs what the benchmark needs beyond the build: the relay (nginx), the
# CA tools, the curl tool, the plotter, and valgrind and strace for the
# instruction counts and the count of CA file opens. As root it runs apt-get itself;
# otherwise it prints the one line to run.
set -euo pipefail

missing=()
for p in nginx openssl curl gnuplot-nox python3 valgrind strace; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages for the benchmark. Run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The benchmark starts its own nginx; the packaged service is not wanted.
systemctl disable --now nginx >/dev/null 2>&1 || true
