#!/usr/bin/env bash
# Builds the node's container image for ARCH (default: this machine's own) from the Debian 13
# package dist/tavrinnode_<version>+deb13_<arch>.deb (make deb SUITE=trixie ARCH=...), from
# nothing (FROM scratch), in one layer:
#   - the package's programs: the node, the health check, the init container's program;
#   - exactly the shared libraries they need, NEEDED after NEEDED, and the loader, from
#     Debian 13's packages of that architecture as apt installs them with the package
#     (fetch-trixie.sh), not from this machine, each checked against the package's Depends;
#   - the CA bundle as Debian 13's ca-certificates package alone makes it;
#   - a passwd and a group with the one account tavrinnode (10001:10001), and
#     nsswitch.conf;
#   - the state folder /var/lib/tavrinnode, 0700, owned by that account;
# nothing else: no shell, no package manager. Every file is dated 0, owned by root but
# the state folder. Its configuration (user, volume, environment, entry point, health
# check) is written by write-archive.py, which says why, and the image loaded into podman
# (in its docker format, which carries a health check). Tags
# localhost/tavrinnode:<version>-<arch> (names.sh), and for this machine's own
# architecture localhost/tavrinnode:<version> too; writes its ID to
# build-image/<arch>/image-id and what it holds, file by file with the package and version
# each came from, to build-image/<arch>/contents.txt. Fails above 30 MB, and when any ELF
# file in it, the programs' or a library, imports a 32-bit time or offset call
# (narrow-calls.sh; only a 32-bit architecture, armhf, has them) that is not among the
# reviewed ones of narrow-reviewed.txt.
#
# Installs what it needs, as scripts/setup.sh does. Podman runs with the project's
# containers.conf (packaging/image/containers.conf). A foreign image needs no emulation
# to be made: nothing runs inside it.
#
# usage: packaging/image/build-image.sh [ARCH]
# The variables TAVRIN_IMAGE_WORK (the work folder), TAVRIN_APT_CACHE (Debian 13's lists and
# packages, names.sh) and PODMAN (podman and options, such as another storage) change where
# it builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/arch.sh" "${1:-}"
here=$top/packaging/image
export CONTAINERS_CONF=$here/containers.conf
read -r -a podman <<<"${PODMAN:-podman}"
bash "$top/scripts/setup.sh" podman runc binutils python3

readonly account=tavrinnode uid=10001 gid=10001 state=/var/lib/tavrinnode
readonly max_bytes=30000000
. "$here/names.sh"
[ -f "$deb" ] || { echo "build-image: no $deb (make deb SUITE=trixie ARCH=$arch)" >&2; exit 2; }
platform=(--arch "$goarch")
[ -z "$variant" ] || platform+=(--variant "$variant")
name=$image

work=${TAVRIN_IMAGE_WORK:-$top/build-image/$arch}
rm -rf "$work"
mkdir -p "$work"
root=$work/root
dpkg-deb -x "$deb" "$work/deb"
: >"$work/contents.txt"
fail() { echo "build-image: $*" >&2; exit 1; }
# What Debian 13 installs with the package, unpacked, and which package each file is of.
bash "$here/fetch-trixie.sh" "$arch" "$deb" "$work/trixie" "$apt_cache"
trixie=$work/trixie/root
declare -A owner=()
while IFS=$'\t' read -r path pkg; do owner[$path]=$pkg; done <"$work/trixie/owners"
# Notes a file of the image and where it came from.
note() { printf '%s\t%s\n' "$1" "$2" >>"$work/contents.txt"; }

# The libraries' packages must be those the package depends on, at versions that meet it.
depends=$(dpkg-deb -f "$deb" Depends)
# Checks that the library package `$1`, at version `$2` in Debian 13, is in Depends and meets
# its version there.
check_depends() {
  local pkg=$1 installed=$2 entry="" e op want
  while read -r e; do
    [[ $e == "$pkg" || $e == "$pkg "* ]] && { entry=$e; break; }
  done < <(tr ',' '\n' <<<"$depends")
  [ -n "$entry" ] || fail "Depends lacks $pkg"
  if [[ $entry =~ \(([<>=]+)\ ([^\)]+)\) ]]; then
    op=${BASH_REMATCH[1]} want=${BASH_REMATCH[2]}
    dpkg --compare-versions "$installed" "$op" "$want" ||
      fail "$pkg:$arch $installed in Debian 13 does not meet Depends' $entry"
  fi
}

# The programs, as the package holds them.
programs=(usr/bin/tavrinnode usr/bin/tavrinnode-healthcheck usr/libexec/tavrinnode-prepare-state)
for p in "${programs[@]}"; do
  install -D -m 0755 "$work/deb/$p" "$root/$p"
  note "/$p" "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
done

# Their libraries, and those of the libraries, from Debian 13's packages of this architecture,
# which hold a library in /usr/lib or in /lib.
libdir=usr/lib/$triplet
queue=("${programs[@]/#/$root/}")
declare -A taken=() needed_by_programs=()
while [ ${#queue[@]} -gt 0 ]; do
  elf=${queue[0]}
  queue=("${queue[@]:1}")
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [[ $elf == $root/$libdir/* ]] || needed_by_programs[$lib]=1
    [ -z "${taken[$lib]:-}" ] || continue
    from=""
    for dir in usr/lib/$triplet lib/$triplet; do
      [ -e "$trixie/$dir/$lib" ] && { from=$dir; break; }
    done
    [ -n "$from" ] || fail "no $lib of $arch in Debian 13's packages, which $(basename "$elf") needs"
    # The file its name leads to, inside what was unpacked.
    real=$(readlink -f "$trixie/$from/$lib")
    [[ $real == "$trixie"/* ]] || fail "$lib leads out of what was unpacked, to $real"
    pkg=${owner[/$from/$lib]:-}
    [ -n "$pkg" ] || fail "no package of Debian 13 holds /$from/$lib"
    taken[$lib]=$pkg
    install -D -m "$(stat -c %a "$real")" "$real" "$root/$libdir/$lib"
    queue+=("$root/$libdir/$lib")
  done
done
for lib in $(printf '%s\n' "${!taken[@]}" | LC_ALL=C sort); do
  read -r pkg ver <<<"${taken[$lib]}"
  [ -z "${needed_by_programs[$lib]:-}" ] || check_depends "$pkg" "$ver"
  note "/$libdir/$lib" "$pkg $ver"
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
ca_version=$(sed -n 's/^ca-certificates //p' "$work/trixie/packages")
[ -n "$ca_version" ] || fail "Debian 13 installs no ca-certificates with the package"
sed -n 's|^\(/usr/share/ca-certificates/.*\.crt\)\tca-certificates .*|\1|p' "$work/trixie/owners" |
  LC_ALL=C sort | while read -r cert; do sed -e '$a\' "$trixie$cert"; done \
  >"$root/etc/ssl/certs/ca-certificates.crt"
[ -s "$root/etc/ssl/certs/ca-certificates.crt" ] || fail "ca-certificates $ca_version holds no certificate"
chmod 0644 "$root/etc/ssl/certs/ca-certificates.crt"
note /etc/ssl/certs/ca-certificates.crt "ca-certificates $ca_version, its own certificates"

# No ELF file of the image, the programs' or a library, may import a 32-bit time or offset
# call of its C library: one that does reads the clock wrong from 2038, or a large file wrong.
# A library's import that was looked at and cannot reach the node is listed, with why, in
# narrow-reviewed.txt; any other fails.
bash "$top/packaging/narrow-calls.sh" "$root/$libdir/libc.so.6" >"$work/narrow"
checked=0 importing=0 unreviewed=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  [ -s "$work/narrow" ] || continue
  path=${file#"$root"}
  calls=$(nm -D --undefined-only "$file" | awk '{ print $2 }' | sed 's/@.*//' | sort -u |
    comm -12 "$work/narrow" -)
  [ -n "$calls" ] || continue
  importing=$((importing + 1))
  left=$(comm -23 <(echo "$calls") <(awk -F'\t' -v p="$path" '$1 == p { print $2 }' \
    "$here/narrow-reviewed.txt" | sort -u) | tr '\n' ' ')
  echo "build-image: $path imports $(echo $calls)${left:+; not reviewed: $left}"
  [ -z "$left" ] || unreviewed=$((unreviewed + 1))
done < <(find "$root" -type f -print0 | LC_ALL=C sort -z)
if [ -s "$work/narrow" ]; then
  echo "build-image: 32-bit time and offset calls: $checked ELF files checked, $importing" \
    "import some, $unreviewed of them calls that narrow-reviewed.txt does not list"
  [ $unreviewed -eq 0 ] ||
    fail "$unreviewed ELF files of the image import 32-bit time or offset calls not reviewed"
fi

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
[ $native -eq 0 ] || "${podman[@]}" tag "$id" "$list"
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$id")
echo "build-image: $name: ${id#sha256:} ($size bytes, $(wc -l <"$work/contents.txt") files)"
[ "$size" -le $max_bytes ] || fail "$name is $size bytes, more than $max_bytes"
