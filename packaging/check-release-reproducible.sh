#!/usr/bin/env bash
# Checks that a release is reproducible: `make release` run twice, in two clones of the last
# commit (its tags too), one in a folder of another name and depth, at another time, with
# another umask, time zone and locale (scripts/rebuild-elsewhere.sh), each with a store of
# images of its own, must give the same SHA256SUMS; each signature must verify. Signs with
# a throwaway key made here. When two files differ, diffoscope (installed then) shows where.
# Long: every package and every image, twice. Root only, as the image builds are.
#
# usage: packaging/check-release-reproducible.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh" gnupg git
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# A throwaway releaser's key, of today's kind: Ed25519, SHA-512 self-signatures.
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
gpg --batch --quiet --passphrase '' --quick-gen-key 'Release check <release-check@example.invalid>' \
  ed25519 sign 1d
gpg --batch --quiet --armor --export-secret-keys >"$work/release-key.asc"
gpg --batch --quiet --export >"$work/release-key.pgp"
unset GNUPGHOME

# One store of images for each run, so that neither sees the other's.
# make_release CLONE: make release there, with a store of images in the clone's folder.
make_release() {
  cat >"$1.storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$1.storage"
runroot = "$1.run"
EOF
  (cd "$1" && CONTAINERS_STORAGE_CONF=$1.storage.conf RELEASE_SIGNING_KEY=$work/release-key.asc \
    make release >/dev/null)
}
export -f make_release
export work

# Both clones at the start, one after the other, so that both are of the commit that was
# the last when the check began, whatever is committed while it runs.
here=$work/here/tavrinnode
git clone --quiet --no-hardlinks "$top" "$here"
bash "$top/scripts/rebuild-elsewhere.sh" "$work" bash -c 'make_release "$PWD"'
there=$work/elsewhere/a-longer-folder-name/tavrinnode-clone
make_release "$here"

version=$(bash "$here/scripts/version.sh")
a=$here/dist/release/$version
b=$there/dist/release/$version
status=0
for d in "$a" "$b"; do
  gpgv --keyring "$work/release-key.pgp" "$d/SHA256SUMS.asc" "$d/SHA256SUMS" 2>/dev/null ||
    { echo "check-release-reproducible: FAILED: the signature in $d does not verify" >&2; status=1; }
  (cd "$d" && sha256sum --quiet --check SHA256SUMS) ||
    { echo "check-release-reproducible: FAILED: $d does not match its SHA256SUMS" >&2; status=1; }
done
cat "$a/SHA256SUMS"
if cmp -s "$a/SHA256SUMS" "$b/SHA256SUMS"; then
  echo "check-release-reproducible: the two releases of $version are the same," \
    "$(wc -l <"$a/SHA256SUMS") files, in $((SECONDS - start)) s"
  exit $status
fi
echo "check-release-reproducible: FAILED: the two releases of $version differ:" >&2
diff "$a/SHA256SUMS" "$b/SHA256SUMS" >&2 || true
bash "$top/scripts/setup.sh" diffoscope-minimal
for f in $(diff <(cut -d' ' -f3 "$a/SHA256SUMS" | sort) <(cut -d' ' -f3 "$b/SHA256SUMS" | sort) \
  --unchanged-line-format='%L' --old-line-format='' --new-line-format=''); do
  cmp -s "$a/$f" "$b/$f" ||
    diffoscope --text - --max-text-report-size 1048576 "$a/$f" "$b/$f" || true
done
exit 1
