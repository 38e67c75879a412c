#!/usr/bin/env bash
# Fetches what the image of the package DEB needs from Debian 13 (trixie) for ARCH, not from
# this machine: the packages that the package's Depends bring in there, named by apt as it
# would install them (their own Depends too), downloaded, and their libraries and CA
# certificates unpacked into DEST/root. Writes DEST/owners: each file unpacked, with the
# package and version it came from, and DEST/packages: the packages taken, with their
# versions.
#
# apt runs in a configuration of its own under CACHE:
# its own sources list (trixie, its updates and its security fixes from Debian's archive,
# checked against Debian's archive keyring), its own lists and downloads, an empty list of
# installed packages, and ARCH as its one architecture. Nothing of this machine's apt (its
# sources, its architectures, its installed packages) goes in, so that what is taken is what
# trixie holds today for ARCH; its versions go into the image's contents.txt. The lists and
# downloads are kept in CACHE for the next build.
#
# usage: packaging/image/fetch-trixie.sh ARCH DEB DEST CACHE
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/arch.sh" "$1"
deb=$(realpath "$2")
dest=$3
cache=$4
bash "$top/scripts/setup.sh" apt debian-archive-keyring dpkg
fail() { echo "fetch-trixie: $*" >&2; exit 1; }

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mkdir -p "$cache"/{lists/partial,archives/partial,sources.d,preferences.d}
# apt takes a relative folder as one inside its own.
cache=$(cd "$cache" && pwd)
cat >"$cache/sources.list" <<EOF
deb [signed-by=$keyring] http://deb.debian.org/debian trixie main
deb [signed-by=$keyring] http://deb.debian.org/debian trixie-updates main
deb [signed-by=$keyring] http://deb.debian.org/debian-security trixie-security main
EOF
: >"$cache/status"
apt=(apt-get -q -o Dir::State::Lists="$cache/lists" -o Dir::State::status="$cache/status"
     -o Dir::Cache="$cache" -o Dir::Cache::Archives="$cache/archives"
     -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
     -o Dir::Etc::SourceList="$cache/sources.list" -o Dir::Etc::SourceParts="$cache/sources.d"
     -o Dir::Etc::Preferences="$cache/preferences" -o Dir::Etc::PreferencesParts="$cache/preferences.d"
     -o APT::Architecture="$arch" -o APT::Architectures="$arch"
     -o Acquire::Languages=none -o APT::Install-Recommends=false
     -o APT::Install-Suggests=false -o Debug::NoLocking=true)
"${apt[@]}" update >"$cache/update.log" 2>&1 || { cat "$cache/update.log" >&2; fail "apt-get update failed"; }

# The packages that installing DEB on an empty trixie system would install, as apt chooses
# them (a simulation), at the versions it names.
"${apt[@]}" install -s "$deb" >"$cache/plan.log" 2>&1 ||
  { cat "$cache/plan.log" >&2; fail "trixie cannot meet $(basename "$deb")'s Depends on $arch"; }
pkg_self=$(dpkg-deb -f "$deb" Package)
sed -n -E 's/^Inst ([^ :]+)(:[^ ]+)? \(([^ ]+) .*/\1 \3/p' "$cache/plan.log" |
  grep -v "^$pkg_self " | LC_ALL=C sort >"$cache/plan"
[ -s "$cache/plan" ] || { cat "$cache/plan.log" >&2; fail "apt names no package for $arch"; }

rm -rf "$dest"
mkdir -p "$dest/root"
: >"$dest/owners"
cp "$cache/plan" "$dest/packages"
# A download's file name, as apt gives it (the epoch's colon as %3a).
file_of() {
  local f
  for f in "$cache/archives/${1}_${2//:/%3a}_"{"$arch",all}.deb; do
    [ ! -e "$f" ] || { echo "$f"; return; }
  done
}
missing=()
while read -r pkg ver; do
  [ -n "$(file_of "$pkg" "$ver")" ] || missing+=("$pkg=$ver")
done <"$cache/plan"
if [ ${#missing[@]} -gt 0 ]; then
  (cd "$cache/archives" && "${apt[@]}" download "${missing[@]}" >"$cache/download.log" 2>&1) ||
    { cat "$cache/download.log" >&2; fail "cannot download ${missing[*]} for $arch"; }
fi
while read -r pkg ver; do
  file=$(file_of "$pkg" "$ver")
  [ -n "$file" ] || fail "no $pkg $ver downloaded"
  # Only what an image takes: the libraries (and the loader) and the CA certificates, each
  # noted with its package as tar unpacks it.
  dpkg-deb --fsys-tarfile "$file" |
    { tar -xv -C "$dest/root" --no-wildcards-match-slash --wildcards "./usr/lib/$triplet/*" \
        "./lib/$triplet/*" "./usr/share/ca-certificates/*/*" 2>/dev/null || true; } |
    awk -v p="$pkg $ver" '!/\/$/ { sub(/^\./, ""); print $0 "\t" p }' >>"$dest/owners"
done <"$cache/plan"
echo "fetch-trixie: $(wc -l <"$dest/packages") packages of trixie for $arch in $dest"
