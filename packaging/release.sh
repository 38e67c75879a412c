#!/usr/bin/env bash
# Makes the files of a release in dist/release/<version>/ (make release): every Debian
# package, the container images in one OCI archive with their manifest list, the source
# tarball, SHA256SUMS over them and its detached signature SHA256SUMS.asc, and in
# buildinfo/ what a rebuild is compared by: each package's .buildinfo, each image's
# contents.txt, and the versions of the tools that made them. Made at a release tag vX.Y.Z;
# anywhere else it makes the files of the version scripts/version.sh gives, and says first
# that they are no release.
#
# The same commit gives the same files, wherever and whenever it is made, and so the same
# SHA256SUMS (packaging/check-release-reproducible.sh checks it); the signature and the
# build information are the only files that differ. So the sources are those of the last
# commit: a working tree with changes that git sees is refused.
#
# The signature is the releaser's: RELEASE_SIGNING_KEY names a file that holds an OpenPGP
# secret key (without a passphrase, or with gpg-agent asking for it), or the fingerprint of
# a secret key in GNUPGHOME (default ~/.gnupg). Without one, or with a key whose
# self-signatures use SHA-1, it refuses before building anything. SHA256SUMS is signed with
# SHA-512.
#
# usage: packaging/release.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fail() {
  echo "release: $*" >&2
  exit 1
}

# The calls that make the release's files, in one place. Each line of packages is the
# Debian release and the architecture of one package.
packages=(bookworm:amd64 bookworm:arm64 bookworm:armhf trixie:amd64 trixie:arm64 trixie:armhf trixie:riscv64)
# Builds the package for SUITE and ARCH and prints its path: build-deb.sh's last line.
build_package() {
  make --no-print-directory deb SUITE="$1" ARCH="$2" | tail -n 1
}
# Makes the images and their manifest list from the packages just built, and prints the
# list's name: make image-all's steps without its package builds, which would make the
# same packages again.
images=(amd64 arm64 armhf riscv64)
build_images() {
  local arch
  for arch in "${images[@]}"; do
    bash packaging/image/build-image.sh "$arch" >&2
  done
  bash packaging/image/make-manifest.sh >&2
  echo "localhost/tavrinnode:$(bash scripts/version.sh --tag)"
}

# The key first: a release that cannot be signed is not built.
bash scripts/setup.sh gnupg git >&2
[ -n "${RELEASE_SIGNING_KEY:-}" ] ||
  fail "no signing key: set RELEASE_SIGNING_KEY to a file holding the releaser's OpenPGP" \
    "secret key, or to the fingerprint of one in GNUPGHOME"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gpg=(gpg --batch --no-tty --quiet)
if [ -f "$RELEASE_SIGNING_KEY" ]; then
  # A keyring of its own, so that the releaser's own is neither read nor changed.
  export GNUPGHOME=$work/gnupg
  mkdir -m 0700 "$GNUPGHOME"
  # Its agent ends with it.
  trap 'gpgconf --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
  "${gpg[@]}" --import "$RELEASE_SIGNING_KEY" 2>/dev/null ||
    fail "$RELEASE_SIGNING_KEY holds no OpenPGP key that gpg can read"
  fingerprint=$("${gpg[@]}" --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
  [ -n "$fingerprint" ] || fail "$RELEASE_SIGNING_KEY holds no secret key"
elif [[ $RELEASE_SIGNING_KEY =~ ^([0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$ ]]; then
  fingerprint=$RELEASE_SIGNING_KEY
  "${gpg[@]}" --list-secret-keys "$fingerprint" >/dev/null 2>&1 ||
    fail "no secret key $fingerprint in ${GNUPGHOME:-~/.gnupg}"
else
  fail "RELEASE_SIGNING_KEY=$RELEASE_SIGNING_KEY is neither a file nor a key's full fingerprint"
fi
# SHA-1 is digest algorithm 2; apt's verifier and most others refuse keys bound by it.
packets=$("${gpg[@]}" --export --export-options export-minimal "$fingerprint" | "${gpg[@]}" --list-packets)
if grep -q 'digest algo 2,' <<<"$packets"; then
  fail "the key $fingerprint is bound by SHA-1 self-signatures: make it a key of today"
fi

[ -z "$(git status --porcelain)" ] ||
  fail "the working tree has changes that git sees: a release is made of the last commit only"
version=$(bash scripts/version.sh)
if git describe --exact-match --tags --match "v$version" >/dev/null 2>&1; then
  echo "release: $version, at its tag v$version" >&2
  # Else the package's changelog would hold the work since the last release as this one's.
  grep -q "^## \[$version\] - [0-9]\{4\}-[0-9][0-9]-[0-9][0-9]$" CHANGELOG.md ||
    fail "CHANGELOG.md has no heading '## [$version] - YYYY-MM-DD' for the release"
else
  echo "release: warning: $version is not a release, as this commit has no tag v$version;" \
    "its files are made all the same" >&2
fi
bash scripts/setup.sh gzip tar podman dpkg-dev >&2
out=dist/release/$version
rm -rf "$out"
mkdir -p "$out/buildinfo"
start=$(date +%s)
touch -d @"$start" "$work/start"

# The source tarball: what git holds at this commit, and VERSION, which stands for git's
# history in a tree without it. git archive dates every entry by the commit and writes them
# in its own order, with modes and line ends that the releaser's git settings could change
# set here; gzip -n leaves out a name and a time of its own.
name=tavrinnode-$version
stamp=$(bash scripts/version.sh --stamp)
git -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf archive --format=tar \
  --prefix="$name/" --add-virtual-file="$name/VERSION:$stamp"$'\n' HEAD |
  gzip -9 -n >"$out/$name.tar.gz"

for target in "${packages[@]}"; do
  deb=$(build_package "${target%%:*}" "${target#*:}")
  [ -f "$deb" ] || fail "the build for $target named no package: $deb"
  cp "$deb" "$out/"
  # dpkg-buildpackage's record of the build, beside the package it made.
  buildinfo=$(find build-deb -name "$(basename "${deb%.deb}").buildinfo" -newer "$work/start" |
    head -n 1)
  [ -n "$buildinfo" ] || fail "no .buildinfo from the build of $(basename "$deb")"
  cp "$buildinfo" "$out/buildinfo/${target%%:*}-$(basename "$buildinfo")"
done

# The images are made in a store of this run's own, so that none made earlier, or by
# another build on this machine under the same name, can stand in for them; with vfs its
# layers are plain folders, which go with the work folder, and nothing is mounted.
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
export CONTAINERS_STORAGE_CONF=$work/storage.conf

# The images as an OCI layout of the manifest list and every image it names, in a tar
# whose entries are sorted, dated 0 and owned by root, so that the same images give the
# same archive; the layers as podman compresses them, which is the same for the same bytes.
list=$(build_images | tail -n 1)
export CONTAINERS_CONF=$top/packaging/image/containers.conf
podman manifest push --quiet --all "$list" "oci:$work/layout:${list##*:}" >/dev/null
tar -C "$work/layout" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
  --mode=u+rwX,go+rX,go-w --format=posix --pax-option=delete=atime,delete=ctime \
  -cf "$out/$name-image.oci.tar" .
for contents in build-image/*/contents.txt; do
  [ "$contents" -nt "$work/start" ] || continue
  cp "$contents" "$out/buildinfo/image-$(basename "$(dirname "$contents")")-contents.txt"
done

# The versions of what made them, and of what this machine is.
{
  echo "commit $(git rev-parse HEAD)"
  echo "version $version"
  sed -n 's/^PRETTY_NAME=//p' /etc/os-release | tr -d '"'
  dpkg-query -W -f '${Package} ${Version} ${Architecture}\n' dpkg-dev debhelper cmake g++ \
    gcc make podman git gzip tar gnupg mmdebstrap debootstrap 2>/dev/null || true
  echo "podman: $(podman --version)"
} >"$out/buildinfo/tools.txt"

(cd "$out" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
"${gpg[@]}" --armor --detach-sign --digest-algo SHA512 --local-user "$fingerprint" \
  --output "$out/SHA256SUMS.asc" "$out/SHA256SUMS"
"${gpg[@]}" --verify "$out/SHA256SUMS.asc" "$out/SHA256SUMS" 2>/dev/null ||
  fail "the signature of SHA256SUMS does not verify"
cat "$out/SHA256SUMS"
echo "release: $out, signed by $fingerprint, in $(($(date +%s) - start)) s" >&2
