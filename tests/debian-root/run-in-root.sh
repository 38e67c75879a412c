#!/usr/bin/env bash
# Runs COMMAND as root in a fresh copy of the Debian root that make-root.sh
# cached in DIR, as on a machine of its own: private mount, PID, UTS and IPC
# namespaces, pivot_root into the copy (not chroot, so that user namespaces
# work inside), fresh /proc, /sys (read-only), /dev, /dev/pts, /dev/shm, /run
# and /tmp, and the host's network and /etc/resolv.conf. Processes left behind
# end with COMMAND. The copy is removed afterwards unless --keep is given.
# A root of another architecture (make-root.sh --arch) runs under qemu-user, in
# a user namespace of its own (scripts/binfmt-ns.sh), where the device nodes and
# /sys are the host's, bound, as a user namespace may not make them.
#
# usage: run-in-root.sh [--keep] [--copy SRC DEST]... DIR COMMAND [ARG...]
#   --copy SRC DEST  copy the host file or folder SRC to DEST in the root first
#   --keep           leave the copy in DIR/run.* and print its path
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

die() { echo "run-in-root: $*" >&2; exit 2; }

keep=0
copies=()
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1; shift ;;
    --copy) [ $# -ge 3 ] || die "--copy needs SRC and DEST"
            copies+=("$2" "$3"); shift 3 ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || die "usage: $0 [--keep] [--copy SRC DEST]... DIR COMMAND [ARG...]"
[ "$(id -u)" -eq 0 ] || die "needs root, for the mounts and pivot_root"
dir=$(cd "$1" && pwd)
shift
# "ARCH SUITE"; a marker from before roots had a suite names the architecture alone.
made_arch="" suite=""
[ ! -f "$dir/.debian-root" ] || read -r made_arch suite <"$dir/.debian-root" || true
suite=${suite:-bookworm}
tarball=$dir/$suite-minbase.tar.zst
[ -f "$dir/.debian-root" ] && [ -f "$tarball" ] || die "$dir holds no root: run make-root.sh $dir"
. "$top/scripts/arch.sh" "$made_arch"
launcher=()
[ $native -eq 1 ] || launcher=(bash "$top/scripts/binfmt-ns.sh" "$arch")

tree=$(mktemp -d "$dir/run.XXXXXX")
cleanup() { [ $keep -eq 1 ] || rm -rf --one-file-system "$tree"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
zstd -q -d -c "$tarball" | tar -x -C "$tree" --numeric-owner --xattrs --xattrs-include='*'
chmod 755 "$tree"
for ((i = 0; i < ${#copies[@]}; i += 2)); do
  dest=$tree/${copies[i + 1]#/}
  mkdir -p "$(dirname "$dest")"
  cp -a "${copies[i]}" "$dest"
done
cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
[ $keep -eq 0 ] || echo "run-in-root: the copy stays in $tree" >&2

# Runs as PID 1 of the new namespaces, with the host's tools until the pivot.
setup='
set -euo pipefail
root=$1 foreign=$2
shift 2
mount --bind "$root" "$root"
cd "$root"
mount -t proc -o nosuid,nodev,noexec proc proc
# The namespace'"'"'s binfmt_misc, where qemu is registered, mounted again in the new
# /proc: the registration lives only as long as it is mounted somewhere, and the
# old root goes below.
[ "$foreign" -eq 0 ] || mount -t binfmt_misc binfmt_misc proc/sys/fs/binfmt_misc
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs sys 2>/dev/null ||
  mount --rbind -o ro,nosuid,nodev,noexec /sys sys
mount -t tmpfs -o nosuid,mode=755,size=64m tmpfs dev
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  if ! mknod -m 666 "dev/$name" c "$major" "$minor" 2>/dev/null; then
    touch "dev/$name"
    mount --bind "/dev/$name" "dev/$name"
  fi
done
mkdir -m 755 dev/pts
mkdir -m 1777 dev/shm
mount -t devpts -o newinstance,nosuid,noexec,gid=5,mode=620,ptmxmode=666 devpts dev/pts
ln -s pts/ptmx dev/ptmx
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs dev/shm
ln -s /proc/self/fd dev/fd
ln -s /proc/self/fd/0 dev/stdin
ln -s /proc/self/fd/1 dev/stdout
ln -s /proc/self/fd/2 dev/stderr
mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs run
mkdir -m 1777 run/lock
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs tmp
hostname "$(cat etc/hostname)"
# The old root ends up stacked under the new one; detaching it leaves no
# way back out, which is what lets the kernel allow user namespaces inside.
pivot_root . .
umount -l .
cd /
# PID 1 must reap orphans; bash does, for a command it runs in the foreground.
exec /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM="${TERM:-dumb}" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c "cd /root && \"\$@\"; rc=\$?; exit \$rc" bash "$@"
'
rc=0
"${launcher[@]}" unshare --mount --propagation private --pid --fork --kill-child --uts --ipc \
  bash -c "$setup" bash "$tree" $((1 - native)) "$@" || rc=$?
exit $rc
