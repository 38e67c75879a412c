#!/usr/bin/env bash
# Builds dist/tavrinnode-archive-keyring_<version>_all.deb with dpkg-deb: the trust a
# machine needs for the package repository (make repo), one package for every Debian
# release. It holds
#   /usr/share/keyrings/tavrinnode-archive-keyring.pgp  the public keys named below, as
#       one binary keyring: during a key rotation the next key as well as the current one
#   /usr/share/tavrinnode-archive-keyring/tavrinnode.sources  the source, with the
#       release's codename left as @CODENAME@
# and its postinst writes /etc/apt/sources.list.d/tavrinnode.sources from that with the
# machine's codename (/usr/lib/os-release). apt has no variable in a source, and one file
# for every release would need one package per release; the trigger on os-release rewrites
# the Suites line when base-files changes it, in an upgrade to the next release, and an
# edited source keeps every other line.
#
# The same keys, URL and version give the same bytes: every time stamp is the last
# commit's, owners are root, the order is fixed.
#
# usage: packaging/keyring/build-keyring.sh
# KEYRING_KEYS   public key files (binary or armoured; several keys each, allowed), in
#                this order; default packaging/keyring/keys/*.asc and *.pgp. A file with a
#                secret key is refused: the secret key never leaves the releaser.
# REPO_URL       the repository's URL (default https://apt.keldran.network)
# KEYRING_VERSION  the package's version (default scripts/version.sh's, '-' as '~')
# DIST           where it goes (default dist/ at the top of the tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
die() { echo "build-keyring: $*" >&2; exit 2; }
bash "$top/scripts/setup.sh" dpkg-dev gnupg

url=${REPO_URL:-https://apt.keldran.network}
url=${url%/}
[[ $url =~ ^https?://[^[:space:]]+$ ]] || die "REPO_URL=$url is no http(s) URL"
if [ -n "${KEYRING_KEYS:-}" ]; then
  read -r -a keys <<<"$KEYRING_KEYS"
else
  shopt -s nullglob
  keys=("$top"/packaging/keyring/keys/*.asc "$top"/packaging/keyring/keys/*.pgp)
  shopt -u nullglob
fi
[ ${#keys[@]} -gt 0 ] ||
  die "no public keys: put the repository's keys in packaging/keyring/keys/ or name them in KEYRING_KEYS"
version=${KEYRING_VERSION:-$(bash "$top/scripts/version.sh")}
version=${version//-/\~}
maintainer=$(sed -n 's/^Maintainer: //p' "$top/packaging/debian/control")
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
name=tavrinnode-archive-keyring

work=$(mktemp -d)
export GNUPGHOME=$work/gnupg
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$GNUPGHOME"
tree=$work/tree
mkdir -p "$tree/DEBIAN" "$tree/usr/share/keyrings" "$tree/usr/share/$name" "$tree/usr/share/doc/$name"

# Each file as it is, armour taken off: gpg's own export would reorder and could drop
# signatures the file carries on purpose.
keyring=$tree/usr/share/keyrings/$name.pgp
: >"$keyring"
for k in "${keys[@]}"; do
  [ -f "$k" ] || die "no key file $k"
  listing=$(gpg --batch --with-colons --show-keys "$k" 2>/dev/null) || die "$k holds no OpenPGP key"
  ! grep -q '^\(sec\|ssb\):' <<<"$listing" || die "$k holds a secret key: name its public key only"
  grep -q '^pub:' <<<"$listing" || die "$k holds no OpenPGP public key"
  if grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$k"; then
    gpg --batch --dearmor <"$k" >>"$keyring"
  else
    cat "$k" >>"$keyring"
  fi
done

cat >"$tree/usr/share/$name/tavrinnode.sources" <<SOURCES
# The tavrinnode package repository, written by $name's postinst for this machine's
# Debian release. Edits are kept, but for the Suites line, which follows the release.
# "Enabled: no" turns it off.
Types: deb
URIs: $url
Suites: @CODENAME@
Components: main
Signed-By: /usr/share/keyrings/$name.pgp
SOURCES

cat >"$tree/DEBIAN/postinst" <<'POSTINST'
#!/bin/sh
# Writes the source for this machine's release: anew when absent, or only its Suites line.
set -e
case "$1" in
  configure|triggered)
    codename=$(. /usr/lib/os-release && echo "${VERSION_CODENAME:-}")
    case "$codename" in
      bookworm|trixie) ;;
      *)
        echo "tavrinnode-archive-keyring: no tavrinnode packages for the release '$codename';" \
          "/etc/apt/sources.list.d/tavrinnode.sources is left as it is" >&2
        exit 0
        ;;
    esac
    sources=/etc/apt/sources.list.d/tavrinnode.sources
    if [ -f "$sources" ]; then
      sed "s/^Suites:.*/Suites: $codename/" "$sources" >"$sources.dpkg-new"
    else
      sed "s/@CODENAME@/$codename/" /usr/share/tavrinnode-archive-keyring/tavrinnode.sources \
        >"$sources.dpkg-new"
    fi
    chmod 0644 "$sources.dpkg-new"
    mv "$sources.dpkg-new" "$sources"
    ;;
esac
exit 0
POSTINST
cat >"$tree/DEBIAN/postrm" <<'POSTRM'
#!/bin/sh
# The source is the postinst's, not dpkg's: a purge takes it away.
set -e
if [ "$1" = purge ]; then
  rm -f /etc/apt/sources.list.d/tavrinnode.sources /etc/apt/sources.list.d/tavrinnode.sources.dpkg-new
fi
exit 0
POSTRM
chmod 0755 "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
echo "interest-noawait /usr/lib/os-release" >"$tree/DEBIAN/triggers"

cp "$top/packaging/debian/copyright" "$tree/usr/share/doc/$name/copyright"
date=$(date -u -R -d "@$epoch")
cat >"$work/changelog" <<CHANGELOG
$name ($version) unstable; urgency=medium

  * The keys of the tavrinnode package repository as of $version.

 -- $maintainer  $date
CHANGELOG
gzip -9n -c "$work/changelog" >"$tree/usr/share/doc/$name/changelog.gz"

size=$(du -k -s --apparent-size "$tree" --exclude=DEBIAN | cut -f1)
cat >"$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $size
Section: misc
Priority: optional
Multi-Arch: foreign
Description: OpenPGP keys and apt source of the tavrinnode package repository
 The keys that sign the tavrinnode package repository, in a keyring of its
 own that nothing else trusts, and the apt source of that repository for this
 machine's Debian release, so that apt installs and upgrades tavrinnode
 from it: $url
CONTROL
(cd "$tree" && find usr -type f -printf '%P\n' | LC_ALL=C sort | sed 's|^|usr/|' |
  xargs md5sum) >"$tree/DEBIAN/md5sums"
find "$tree" -type d -exec chmod 0755 {} +
find "$tree/usr" -type f -exec chmod 0644 {} +
chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums" "$tree/DEBIAN/triggers"
find "$tree" -exec touch -h -d "@$epoch" {} +

dist=${DIST:-$top/dist}
mkdir -p "$dist"
out=$dist/${name}_${version}_all.deb
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$tree" "$out.new" >/dev/null
mv "$out.new" "$out"
echo "$out"
