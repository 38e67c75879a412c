#!/usr/bin/env bash
# Adds the packages in dist/ to the signed apt repository at DIR (made when absent) with
# Debian's own index writer, apt-ftparchive:
#   dist/tavrinnode_<version>+deb12_<arch>.deb  to suite bookworm
#   dist/tavrinnode_<version>+deb13_<arch>.deb  to suite trixie
#   dist/tavrinnode-archive-keyring_<version>_all.deb  to both
# Every version ever added stays in DIR/pool, and the indexes name them all, so that a
# machine may go back to an older one (apt-get install tavrinnode=VERSION). apt-ftparchive
# over a pool that keeps every file does that as it is, and gives the same indexes from the
# same pool; Debian 12's reprepro keeps one version of a package per suite.
#
# One suite per Debian release, component main, every architecture of the release listed
# (amd64, arm64, armhf; riscv64 too for trixie), empty when no package is built for it yet.
# Release names Origin KELDRAN and Label tavrinnode, for good: unattended-upgrades' rules
# on machines match them. Acquire-By-Hash, so that a machine that fetched the old InRelease
# while this runs still gets the indexes it names. Signed as InRelease and Release.gpg with
# SHA-512 digests.
#
# A run that fails leaves the repository as it was: the indexes are made and signed in a
# folder of their own in DIR, then moved in, the by-hash files first and InRelease last.
# New pool files were added before, which nothing names yet. A file in the pool is never
# changed: a package of the same name and other bytes is refused.
#
# usage: packaging/repo/make-repo.sh DIR
# REPO_SIGNING_KEY  required: a file holding the OpenPGP secret key, or its fingerprint
#                   in GNUPGHOME; several, separated by commas, sign with each (a key
#                   rotation's overlap)
# REPO_VALID_DAYS   when set, Release carries Valid-Until that many days ahead, and
#                   machines refuse it afterwards: the repository must be signed again
#                   (this run with nothing new) before then. Unset: no Valid-Until.
# DIST              where the packages are (default dist/ at the top of the tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/packaging/suite.sh"  # suite_tag
die() { echo "make-repo: $*" >&2; exit 2; }

[ $# -eq 1 ] && [ -n "$1" ] || die "usage: make repo REPO=DIR (or $0 DIR)"
[ -n "${REPO_SIGNING_KEY:-}" ] ||
  die "no signing key: set REPO_SIGNING_KEY to a file holding the OpenPGP secret key, or to its fingerprint in GNUPGHOME; nothing was changed"
if [ -n "${REPO_VALID_DAYS:-}" ]; then
  [[ $REPO_VALID_DAYS =~ ^[1-9][0-9]*$ ]] || die "REPO_VALID_DAYS=$REPO_VALID_DAYS is no count of days"
fi
bash "$top/scripts/setup.sh" apt-utils gnupg dpkg-dev
dist=${DIST:-$top/dist}
mkdir -p "$1"
dir=$(cd "$1" && pwd)
declare -A arches=([bookworm]="amd64 arm64 armhf" [trixie]="amd64 arm64 armhf riscv64")
suites=(bookworm trixie)

# One run at a time on a repository.
exec {lock}>"$dir/.make-repo.lock"
flock -n "$lock" || die "another make repo runs on $dir"
stage=$(mktemp -d "$dir/.stage.XXXXXX")
export GNUPGHOME=${GNUPGHOME:-$HOME/.gnupg}
cleanup() {
  [ "$GNUPGHOME" != "$stage/gnupg" ] || gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT

# The signing keys: a file is imported into a keyring of this run's own, which goes with it.
signers=()
IFS=, read -r -a named <<<"$REPO_SIGNING_KEY"
files=0
for k in "${named[@]}"; do [ ! -f "$k" ] || files=$((files + 1)); done
[ $files -eq 0 ] || [ $files -eq ${#named[@]} ] ||
  die "REPO_SIGNING_KEY names key files and fingerprints: name either files or fingerprints"
[ $files -eq 0 ] || { export GNUPGHOME=$stage/gnupg; mkdir -m 700 "$GNUPGHOME"; }
for k in "${named[@]}"; do
  fpr=$k
  if [ $files -gt 0 ]; then
    gpg --batch --quiet --import "$k" 2>"$stage/import.log" ||
      { cat "$stage/import.log" >&2; die "could not read the key in $k"; }
    fpr=$(gpg --batch --with-colons --import-options show-only --import "$k" 2>/dev/null |
      awk -F: '/^sec:/{s=1} s && /^fpr:/{print $10; exit}')
    [ -n "$fpr" ] || die "$k holds no secret key"
  fi
  gpg --batch --list-secret-keys "$fpr" >/dev/null 2>&1 ||
    die "no secret key $fpr in $GNUPGHOME"
  signers+=(--local-user "$fpr!")
done

# The pool: new packages in, under Debian's pool layout; what is there stays.
shopt -s nullglob
debs=("$dist"/tavrinnode_*.deb "$dist"/tavrinnode-archive-keyring_*_all.deb)
shopt -u nullglob
added=0
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package) version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  case $package:$arch:$version in
    tavrinnode:all:*) die "$deb: tavrinnode is built for one architecture, not all" ;;
    tavrinnode:*:*+deb12|tavrinnode:*:*+deb13) ;;
    tavrinnode:*) die "$deb: version $version ends neither in +deb12 nor in +deb13" ;;
    tavrinnode-archive-keyring:all:*) ;;
    *) die "$deb: $package for $arch is not a package of this repository" ;;
  esac
  pooled=$dir/pool/main/t/$package/${package}_${version#*:}_$arch.deb
  if [ -e "$pooled" ]; then
    cmp -s "$deb" "$pooled" ||
      die "$deb: the pool already has $package $version for $arch with other bytes; a published package is never replaced: build it with a new version"
    continue
  fi
  mkdir -p "$(dirname "$pooled")"
  cp "$deb" "$pooled.new"
  mv "$pooled.new" "$pooled"
  echo "make-repo: added $package $version ($arch)" >&2
  added=$((added + 1))
done
[ -d "$dir/pool" ] || die "nothing to publish: no packages in $dist and none in $dir/pool"

# Each suite's indexes, from a view of the pool holding that suite's files, linked under
# the same names, so that apt-ftparchive writes the paths the repository serves.
export LC_ALL=C
for suite in "${suites[@]}"; do
  tag=+$(suite_tag "$suite")
  view=$stage/view-$suite
  mkdir -p "$view"
  (cd "$dir" && find pool -name '*.deb' ! -name '*.new' -print) | sort | while read -r f; do
    v=$(dpkg-deb -f "$dir/$f" Version) a=$(dpkg-deb -f "$dir/$f" Architecture)
    [ "$a" = all ] || [[ $v == *"$tag" ]] || continue
    mkdir -p "$view/$(dirname "$f")"
    ln "$dir/$f" "$view/$f"
  done
  out=$stage/dists/$suite
  for a in ${arches[$suite]}; do
    mkdir -p "$out/main/binary-$a"
    (cd "$view" && apt-ftparchive --arch "$a" packages pool) >"$out/main/binary-$a/Packages"
    gzip -9n -k "$out/main/binary-$a/Packages"
    xz -9 -k "$out/main/binary-$a/Packages"
    printf 'Archive: %s\nOrigin: KELDRAN\nLabel: tavrinnode\nComponent: main\nArchitecture: %s\n' \
      "$suite" "$a" >"$out/main/binary-$a/Release"
  done
  release=(-o APT::FTPArchive::Release::Origin=KELDRAN
           -o APT::FTPArchive::Release::Label=tavrinnode
           -o APT::FTPArchive::Release::Suite="$suite"
           -o APT::FTPArchive::Release::Codename="$suite"
           -o APT::FTPArchive::Release::Architectures="${arches[$suite]}"
           -o APT::FTPArchive::Release::Components=main
           -o APT::FTPArchive::Release::Description="tavrinnode for Debian $suite"
           -o APT::FTPArchive::Release::Acquire-By-Hash=yes
           -o APT::FTPArchive::DoByHash=true
           -o APT::FTPArchive::Release::MD5=false
           -o APT::FTPArchive::Release::SHA1=false)
  [ -z "${REPO_VALID_DAYS:-}" ] ||
    release+=(-o APT::FTPArchive::Release::ValidTime=$((REPO_VALID_DAYS * 86400)))
  apt-ftparchive "${release[@]}" release "$out" >"$stage/Release-$suite"
  mv "$stage/Release-$suite" "$out/Release"
  gpg --batch --yes --quiet "${signers[@]}" --digest-algo SHA512 --armor \
    --detach-sign --output "$out/Release.gpg" "$out/Release" ||
    die "signing $suite's Release failed; nothing was changed"
  gpg --batch --yes --quiet "${signers[@]}" --digest-algo SHA512 \
    --clearsign --output "$out/InRelease" "$out/Release" ||
    die "signing $suite's InRelease failed; nothing was changed"
done

# The newest keyring package, at a name that does not change, for the first install.
newest=""
for f in "$dir"/pool/main/t/tavrinnode-archive-keyring/*.deb; do
  [ -e "$f" ] || continue
  v=$(dpkg-deb -f "$f" Version)
  if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$(dpkg-deb -f "$newest" Version)"; then
    newest=$f
  fi
done
[ -n "$newest" ] || die "no tavrinnode-archive-keyring package in $dist or $dir/pool (make keyring)"
cp "$newest" "$stage/keyring.deb"

# In: by-hash files (new names beside the old), then the indexes under their own names, each
# by a rename, and last the signed Release files, InRelease at the very end.
for suite in "${suites[@]}"; do
  (cd "$stage/dists/$suite" && find . -path '*/by-hash/*' -type f) | while read -r f; do
    dest=$dir/dists/$suite/$f
    [ -e "$dest" ] && continue
    mkdir -p "$(dirname "$dest")"
    cp "$stage/dists/$suite/$f" "$dest.new"
    mv "$dest.new" "$dest"
  done
  (cd "$stage/dists/$suite" && find main -path '*/by-hash' -prune -o -type f -print) |
    while read -r f; do
      mv "$stage/dists/$suite/$f" "$dir/dists/$suite/$f"
    done
  mv "$stage/dists/$suite/Release" "$dir/dists/$suite/Release"
  mv "$stage/dists/$suite/Release.gpg" "$dir/dists/$suite/Release.gpg"
  mv "$stage/dists/$suite/InRelease" "$dir/dists/$suite/InRelease"
done
mv "$stage/keyring.deb" "$dir/tavrinnode-archive-keyring.deb"
echo "make-repo: $dir: $added package(s) added; $(find "$dir/pool" -name '*.deb' | wc -l) in the pool; signed by ${REPO_SIGNING_KEY//,/, }" >&2
