#!/usr/bin/env bash
# Runs COMMAND as another builder would: in a clone of the last commit of this checkout, in
# a folder of another name and depth (WORK/elsewhere/a-longer-folder-name/tavrinnode-clone),
# later, with another umask, time zone and locale. For the checks that a build is
# reproducible. Refuses, with status 2, when the working tree has changes that git sees: the
# clone would build the last commit, not them.
# usage: scripts/rebuild-elsewhere.sh WORK COMMAND [ARG...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 WORK COMMAND [ARG...]" >&2; exit 2; }
work=$1
shift
if [ -n "$(git -C "$top" status --porcelain)" ]; then
  git -C "$top" status --short >&2
  echo "rebuild-elsewhere: the clone would build the last commit, not these changes:" \
    "commit them first" >&2
  exit 2
fi
clone=$work/elsewhere/a-longer-folder-name/tavrinnode-clone
git clone --quiet --no-hardlinks "$top" "$clone"
start=$SECONDS
(cd "$clone" && umask 0002 && export TZ=Pacific/Chatham LC_ALL=C.UTF-8 LANG=C.UTF-8 && "$@")
echo "rebuild-elsewhere: $* took $((SECONDS - start)) s in $clone"
