#!/usr/bin/env bash
# Builds the node's container image for ARCH (default: this machine's own) from the Debian
# package dist/tavrinnode_<version>_<arch>.deb (make deb ARCH=...), from nothing (FROM
# scratch), in one layer:
#   - the package's programs: the node, the health check, the init container's program;
#   - exactly the shared libraries they need, NEEDED after NEEDED, and the loader, from
#     this machine's Debian packages of that architecture, each checked against the
#     package's Depends;
#   - the CA bundle as the ca-certificates package alone makes it (no certificate this
#     machine added of its own);
#   - a passwd and a group with the one account tavrinnode (10001:10001), and
#     nsswitch.conf;
#   - the state folder /var/lib/tavrinnode, 0700, owned by that account;
# nothing else: no shell, no package manager. Every file is dated 0, owned by root but
# the state folder. Its configuration (user, volume, environment, entry point, health
# check) is written by write-archive.py, which says why, and the image loaded into podman
# (in its docker format, which carries a health check). Tags
# localhost/tavrinnode:<version>-<arch>, and for this machine's own
# architecture localhost/tavrinnode:<version> too; writes its ID to
# build-image/<arch>/image-id and what it holds, file by file with the package each came
# from, to build-image/<arch>/contents.txt. Fails above 30 MB.
#
# Installs what it needs, as scripts/setup.sh does. Podman runs with the project's
# containers.conf (packaging/image/containers.conf). A foreign image needs no emulation
# to be made: nothing runs inside it.
#
# usage: packaging/image/build-image.sh [ARCH]
# The variables TAVRIN_IMAGE_WORK (the work folder) and PODMAN (podman and options, such
# as another storage) change where it builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/arch.sh" "${1:-}"
here=$top/packaging/image
export CONTAINERS_CONF=$here/containers.conf
read -r -a podman <<<"${PODMAN:-podman}"
bash "$top/scripts/setup.sh" podman runc binutils ca-certificates python3

readonly account=tavrinnode uid=10001 gid=10001 state=/var/lib/tavrinnode
readonly max_bytes=30000000
version=$(bash "$top/scripts/version.sh")
tag=$(bash "$top/scripts/version.sh" --tag)
deb=$top/dist/tavrinnode_$(bash "$top/scripts/version.sh" --debian)_$arch.deb
[ -f "$deb" ] || { echo "build-image: no $deb (make deb ARCH=$arch)" >&2; exit 2; }
case $arch in
  amd64) platform=(--arch amd64) ;;
  arm64) platform=(--arch arm64) ;;
  armhf) platform=(--arch arm --variant v7) ;;
esac
name=localhost/tavrinnode:$tag-$arch

work=${TAVRIN_IMAGE_WORK:-$top/build-image/$arch}
rm -rf "$work"
mkdir -p "$work"
root=$work/root
dpkg-deb -x "$deb" "$work/deb"
: >"$work/contents.txt"
fail() { echo "build-image: $*" >&2; exit 1; }
# Notes a file of the image and where it came from.
note() { printf '%s\t%s\n' "$1" "$2" >>"$work/contents.txt"; }

# The libraries' packages must be those the package depends on, at versions that meet it.
depends=$(dpkg-deb -f "$deb" Depends)
# Checks that the library package `$1`, at version `$2` here, is in Depends and meets its
# version there.
check_depends() {
  local pkg=$1 installed=$2 entry="" e op want
  while read -r e; do
    [[ $e == "$pkg" || $e == "$pkg "* ]] && { entry=$e; break; }
  done < <(tr ',' '\n' <<<"$depends")
  [ -n "$entry" ] || fail "Depends lacks $pkg"
  if [[ $entry =~ \(([<>=]+)\ ([^\)]+)\) ]]; then
    op=${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
    dpkg --compare-versions "$installed" "$op" "$want" ||
      fail "$pkg:$arch $installed here does not meet Depends' $entry"
  fi
}

# The programs, as the package holds them.
programs=(usr/bin/tavrinnode usr/bin/tavrinnode-healthcheck usr/libexec/tavrinnode-prepare-state)
for p in "${programs[@]}"; do
  install -D -m 0755 "$work/deb/$p" "$root/$p"
  note "/$p" "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
done

# Their libraries, and those of the libraries, from the packages of this architecture.
libdir=usr/lib/$triplet
queue=("${programs[@]/#/$root/}")
declare -A taken=() needed_by_programs=()
while [ ${#queue[@]} -gt 0 ]; do
  elf=${queue[0]}
  queue=("${queue[@]:1}")
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [[ $elf == $root/$libdir/* ]] || needed_by_programs[$lib]=1
    [ -z "${taken[$lib]:-}" ] || continue
    [ -e "/usr/lib/$triplet/$lib" ] || fail "no $lib of $arch here, which $(basename "$elf") needs"
    taken[$lib]=1
    real=$(readlink -f "/usr/lib/$triplet/$lib")
    install -D -m "$(stat -c %a "$real")" "$real" "$root/$libdir/$lib"
    queue+=("$root/$libdir/$lib")
  done
done
# Which package holds each, in one question to dpkg (slow to start), which knows a library
# by the path its package gave it: /lib or /usr/lib.
declare -A owner=() pkg_version=()
libs=("${!taken[@]}")
while IFS= read -r line; do
  [[ $line =~ ^([^:]+):$arch:\ /(usr/)?lib/$triplet/(.*)$ ]] || continue
  owner[${BASH_REMATCH[3]}]=${BASH_REMATCH[1]}
done < <(dpkg-query -S "${libs[@]/#//lib/$triplet/}" "${libs[@]/#//usr/lib/$triplet/}" 2>/dev/null || true)
while read -r pkg ver; do pkg_version[${pkg%:*}]=$ver; done < <(
  dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' "${owner[@]/%/:$arch}" | sort -u)
for lib in $(printf '%s\n' "${libs[@]}" | LC_ALL=C sort); do
  pkg=${owner[$lib]:-}
  [ -n "$pkg" ] || fail "no package of $arch here holds $lib"
  [ -z "${needed_by_programs[$lib]:-}" ] || check_depends "$pkg" "${pkg_version[$pkg]}"
  note "/$libdir/$lib" "$pkg ${pkg_version[$pkg]}"
done
# The loader at the path the programs name, as a link to the one among the libraries.
interp=$(readelf -l "$root/usr/bin/tavrinnode" |
  sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[ -e "$root/$libdir/$(basename "$interp")" ] || fail "the loader $interp is not among the libraries"
mkdir -p "$root$(dirname "$interp")"
ln -s "$(realpath -s -m --relative-to="$(dirname "$interp")" "/$libdir/$(basename "$interp")")" \
  "$root$interp"
note "$interp" "link to /$libdir/$(basename "$interp")"

# The CA bundle as update-ca-certificates makes it from the package's certificates, in
# the order of its configuration, on a machine that added none of its own.
mkdir -p "$root/etc/ssl/certs"
dpkg-query -L ca-certificates | grep -E '^/usr/share/ca-certificates/.*\.crt$' | LC_ALL=C sort |
  while read -r cert; do sed -e '$a\' "$cert"; done >"$root/etc/ssl/certs/ca-certificates.crt"
chmod 0644 "$root/etc/ssl/certs/ca-certificates.crt"
note /etc/ssl/certs/ca-certificates.crt \
  "ca-certificates $(dpkg-query -W -f='${Version}' ca-certificates), its own certificates"

# The one account, and the databases' sources, as a Debian system names them.
printf '%s:x:%d:%d:KELDRAN validator node:%s:/usr/sbin/nologin\n' \
  "$account" $uid $gid "$state" >"$root/etc/passwd"
printf '%s:x:%d:\n' "$account" $gid >"$root/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
chmod 0644 "$root/etc/passwd" "$root/etc/group" "$root/etc/nsswitch.conf"
for f in /etc/passwd /etc/group /etc/nsswitch.conf; do note "$f" "this script"; done
mkdir -p "$root$state"
note "$state/" "this script: the volume, 0700, $account's"

# The image's one layer: an archive in name order, every entry dated 0 and owned by root, but
# the state folder. Folders are 0755 whatever the umask.
find "$root" -type d -exec chmod 0755 {} +
chmod 0700 "$root$state"
tarred=(tar --sort=name --format=gnu --numeric-owner --mtime=@0 -C "$root")
"${tarred[@]}" --owner=0 --group=0 --exclude=".$state" -cf "$work/rootfs.tar" .
"${tarred[@]}" --owner=$uid --group=$gid --no-recursion -rf "$work/rootfs.tar" ".$state"

id=$(python3 "$here/write-archive.py" --layer "$work/rootfs.tar" --out "$work/image.tar" \
  --name "$name" --version "$version" "${platform[@]}" --user "$uid:$gid" --state "$state")
"${podman[@]}" load --quiet --input "$work/image.tar" >/dev/null
echo "$id" >"$work/image-id"
[ $native -eq 0 ] || "${podman[@]}" tag "$id" "localhost/tavrinnode:$tag"
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$id")
echo "build-image: $name: ${id#sha256:} ($size bytes, $(wc -l <"$work/contents.txt") files)"
[ "$size" -le $max_bytes ] || fail "$name is $size bytes, more than $max_bytes"
