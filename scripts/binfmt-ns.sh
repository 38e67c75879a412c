#!/usr/bin/env bash
# Runs COMMAND where the binaries of ARCH run under qemu-user as if they were this
# machine's own, and nowhere else: in a new user and mount namespace whose binfmt_misc
# (Linux 6.7 and later give each user namespace one of its own) has qemu registered from
# qemu-user-static's own registration (binfmt.d), with the P flag (a program keeps its
# argv[0]) and the F flag (qemu is opened now, so that it also runs in another root).
# Namespaces made below it inherit the registration; the machine sees none.
#
# Run by root, every user and group ID maps to itself, so that COMMAND is root for every
# file as before (it can chown, and dpkg and nginx can switch accounts), with the
# namespace's capabilities only. Run by another user, COMMAND runs as that user again,
# in a namespace below the one that registered qemu.
#
# usage: binfmt-ns.sh ARCH COMMAND [ARG...]
# Exits with status 3, running nothing, where the kernel gives a user namespace no
# binfmt_misc of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 ARCH COMMAND [ARG...]" >&2; exit 2; }
. "$here/arch.sh" "$1"
shift
[ $native -eq 0 ] || exec "$@"
[ -f "$binfmt" ] || { echo "binfmt-ns: no $binfmt: install qemu-user-static" >&2; exit 1; }

if ! unshare --user --map-root-user --mount \
       mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
  echo "binfmt-ns: this kernel ($(uname -r)) gives a user namespace no binfmt_misc of its own" >&2
  exit 3
fi

# As root of the new namespaces: the binfmt_misc mounted at its usual place is the
# namespace's own, and it stays mounted for as long as the namespace lives (unmounting
# it would drop the registration).
inside='
set -euo pipefail
registration=$1 uid=$2 gid=$3
shift 3
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
cat "$registration" >/proc/sys/fs/binfmt_misc/register
[ "$uid" -eq 0 ] || exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
exec "$@"
'
uid=$(id -u) gid=$(id -g)
if [ "$uid" -ne 0 ]; then
  exec unshare --user --map-root-user --mount --propagation private \
    bash -c "$inside" bash "$binfmt" "$uid" "$gid" "$@"
fi

# Only a process outside may write a map of more than its own ID, and only once the
# namespace exists: a helper in the background waits for this process to make it, then
# maps every ID to itself and lets it go on.
sync=$(mktemp -d)
mkfifo "$sync/made" "$sync/mapped"
(
  IFS= read -r _ <"$sync/made"
  echo "0 0 4294967295" >/proc/$$/uid_map
  echo "0 0 4294967295" >/proc/$$/gid_map
  echo >"$sync/mapped"
  rm -rf "$sync"
) &
exec unshare --user --mount --propagation private -- bash -c '
  echo >"$1/made"
  IFS= read -r _ <"$1/mapped"
  shift
  exec bash -c "$@"' bash "$sync" "$inside" bash "$binfmt" 0 0 "$@"
