#!/usr/bin/env bash
# The package repository as machines use it. Builds the tree's package twice, as 1.1.0 and
# 1.1.1 (TAVRIN_VERSION), makes throwaway signing keys (ed25519, SHA-512 throughout) and
# keyring packages for them, and serves a repository made by make-repo.sh with nginx on
# 127.0.0.1. Here: make-repo.sh refuses to run without a key and leaves a repository as it
# was when a run fails; every version stays listed; sqv, the verifier of Debian 13's apt,
# accepts the signatures (and refuses a SHA-1 one). In a fresh Debian 12 root booted by
# systemd (tests/debian-root/, systemd-nspawn; steps in repo-test-inside.sh):
#   1. the install lines give a running service that registers with a local relay;
#   2. 1.1.1 added reaches it through apt-get upgrade, a downgrade to 1.1.0 through
#      apt-get install tavrinnode=VERSION, and 1.1.1 again through unattended-upgrade
#      configured for the repository's origin and label: each restarts the service once
#      and keeps its identity and the edited settings;
#   3. a key rotation: the keyring package with the next key, then the repository signed
#      by both keys, then by the next one alone, and the machine keeps updating;
#   4. refused by apt with nothing installed or changed: a package altered in the pool, an
#      index altered, the repository signed by an unknown key, a Release past its
#      Valid-Until.
# Prints how long each step took. Root only (namespaces, the container).
#
# usage: packaging/repo/repo-test.sh
#        packaging/repo/repo-test.sh --debs DIR   only builds the two packages, into DIR
#        packaging/repo/repo-test.sh --arch ARCH  for arm64 or armhf: 1.1.0 of that
#          architecture in the repository, and in a fresh Debian 12 root of it under
#          qemu-user (which systemd cannot boot here) the install lines, then one run of
#          the system unit's command as systemd would run it, until the node has done a
#          cycle with the local relay (run by hand: 10 to 20 minutes under qemu)
# REPO_TEST_DEBS="OLD NEW" takes these two packages of this machine's architecture (Debian
# 12 builds of two versions, OLD the lower) instead of building them. ROOT_DIR (default
# build-root/debian) caches the root, as make-root.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
arch=$(dpkg --print-architecture)
debs_only="" foreign=""
case ${1:-} in
  --debs)
    [ -n "${2:-}" ] || { echo "usage: $0 [--debs DIR | --arch ARCH]" >&2; exit 2; }
    mkdir -p "$2"
    debs_only=$(cd "$2" && pwd)
    ;;
  --arch)
    case ${2:-} in arm64|armhf) foreign=$2 arch=$2 ;;
      *) echo "usage: $0 --arch arm64|armhf" >&2; exit 2 ;; esac
    ;;
esac
roots=${ROOT_DIR:-$top/build-root/debian}
bash "$top/scripts/setup.sh" systemd-container nginx gnupg apt-utils sqv faketime xz-utils \
  curl python3 python3-cryptography
python=$("$top/scripts/python.sh")
start=$SECONDS
fail() { echo "repo-test: FAILED: $*" >&2; exit 1; }
note() { echo "repo-test: $* ($((SECONDS - start)) s)" >&2; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the repository as nobody
web=""
. "$top/packaging/booted-root.sh"
cleanup() {
  [ -z "$web" ] || { kill -TERM "$web" 2>/dev/null; wait "$web" 2>/dev/null || true; }
  stop_all
}
trap cleanup EXIT

# The relay the node registers with, and the web server.
start_servers() {
  start_relay || fail "the relay did not start"
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/vnd.debian.binary-package deb; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www/current;
  }
}
CONF
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  web=$!
  for _ in $(seq 50); do
    curl -fsS -o /dev/null "$url/dists/bookworm/InRelease" 2>/dev/null && break
    sleep 0.1
  done
  curl -fsS -o /dev/null "$url/dists/bookworm/InRelease" || fail "nginx does not serve the repository"
}

# The two versions of the package.
if [ -n "${REPO_TEST_DEBS:-}" ]; then
  read -r old_deb new_deb <<<"$REPO_TEST_DEBS"
elif [ -n "$foreign" ]; then
  # with --arch, the one package of that architecture
  TAVRIN_VERSION=1.1.0 bash "$top/packaging/build-deb.sh" "$arch" >"$work/deb.log" 2>&1 ||
    { cat "$work/deb.log" >&2; fail "the package's build for $arch"; }
  mkdir -p "$work/deb-1.1.0"
  cp "$top/dist/tavrinnode_1.1.0+deb12_$arch.deb" "$work/deb-1.1.0/"
  old_deb=$work/deb-1.1.0/tavrinnode_1.1.0+deb12_$arch.deb
else
  # From a copy of the sources, so that dist/ keeps what other steps built; in the same
  # build roots.
  bash "$top/scripts/copy-sources.sh" "$top" "$work/src"
  for v in 1.1.0 1.1.1; do
    TAVRIN_VERSION=$v TAVRIN_ROOT_CACHE=${TAVRIN_ROOT_CACHE:-$top/build-root/deb} \
      bash "$work/src/packaging/build-deb.sh" >"$work/deb-$v.log" 2>&1 ||
      { cat "$work/deb-$v.log" >&2; fail "the package's build as $v"; }
    mkdir -p "$work/deb-$v"
    mv "$work/src/dist/tavrinnode_$v+deb12_$arch.deb" "$work/deb-$v/"
  done
  old_deb=$work/deb-1.1.0/tavrinnode_1.1.0+deb12_$arch.deb
  new_deb=$work/deb-1.1.1/tavrinnode_1.1.1+deb12_$arch.deb
  note "built 1.1.0 and 1.1.1"
  if [ -n "$debs_only" ]; then
    cp "$old_deb" "$new_deb" "$debs_only/"
    exit 0
  fi
fi
old=$(dpkg-deb -f "$old_deb" Version)
if [ -z "$foreign" ]; then
  new=$(dpkg-deb -f "$new_deb" Version)
  dpkg --compare-versions "$new" gt "$old" || fail "$new_deb ($new) is not newer than $old_deb ($old)"
fi

# Throwaway keys: A signs first, B is the next key of the rotation, X is nobody's.
gen_key() {
  local home=$work/gnupg-$1
  mkdir -m 700 "$home"
  # Made five days back, so that a Release signed three days back (the expired one below)
  # is not older than its key.
  GNUPGHOME=$home faketime "5 days ago" gpg --batch --quiet --pinentry-mode loopback \
    --passphrase '' --cert-digest-algo SHA512 --quick-gen-key "tavrinnode repo-test key $1" \
    ed25519 sign 1y
  GNUPGHOME=$home gpg --batch --export >"$work/$1.pgp"
  GNUPGHOME=$home gpg --batch --armor --export-secret-keys >"$work/$1.secret.asc"
  GNUPGHOME=$home gpgconf --kill gpg-agent
  # Every self-signature and binding signature with SHA-512 (digest algo 10), none with SHA-1.
  local algos
  algos=$(gpg --list-packets "$work/$1.pgp" | sed -n 's/.*digest algo \([0-9]*\),.*/\1/p' | sort -u)
  [ "$algos" = 10 ] || fail "key $1's signatures use digest algorithms $algos, not SHA-512 alone"
}
for k in A B X; do gen_key $k; done
note "keys A, B and X made"

port=$(PYTHONPATH=$top/tests "$python" -c 'from support.ports import free_port; print(free_port())')
url=http://127.0.0.1:$port
repo=$work/www/repo
mkdir -p "$work/www"
ln -s repo "$work/www/current"
# Serves the repository at $work/www/NAME from now on.
serve() { ln -sfn "$1" "$work/www/current.new" && mv -T "$work/www/current.new" "$work/www/current"; }

# One time stamp for every keyring package, as a release has: a commit made while the test
# runs changes no package.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
keyring() {  # keyring VERSION KEYFILE...: dist-keyring-VERSION/ holds its package
  local v=$1
  shift
  KEYRING_KEYS="$*" KEYRING_VERSION=$v REPO_URL=$url DIST=$work/dist-keyring-$v \
    SOURCE_DATE_EPOCH=$epoch \
    bash "$top/packaging/keyring/build-keyring.sh" >/dev/null
}
make_repo() {  # make_repo DIR DIST SIGNERS [VAR=VALUE...]
  local dir=$1 dist=$2 signers=$3
  shift 3
  env "$@" DIST="$dist" REPO_SIGNING_KEY="$signers" bash "$top/packaging/repo/make-repo.sh" "$dir"
}
tree_sum() { (cd "$1" && find . -type f ! -name .make-repo.lock -print0 | sort -z | xargs -0 sha256sum); }
# sqv with KEYRING accepts DIR's Release signatures of both suites (at least N of them).
sqv_ok() {
  local s
  for s in bookworm trixie; do
    # It names each signature it has no key for, which a rotation's overlap has by design.
    sqv --signatures "${3:-1}" --keyring "$2" "$1/dists/$s/Release.gpg" "$1/dists/$s/Release" \
      >/dev/null 2>"$work/sqv.err" || { cat "$work/sqv.err" >&2; fail "sqv refuses $1/dists/$s/Release.gpg with $2"; }
  done
}
keyring 1.1.0 "$work/A.pgp"
keyring 1.1.1 "$work/A.pgp" "$work/B.pgp"
kr1=$work/dist-keyring-1.1.0/tavrinnode-archive-keyring_1.1.0_all.deb
kr2=$work/dist-keyring-1.1.1/tavrinnode-archive-keyring_1.1.1_all.deb
mkdir "$work/kr1" "$work/kr2" && dpkg-deb -x "$kr1" "$work/kr1" && dpkg-deb -x "$kr2" "$work/kr2"
lintian --allow-root --fail-on error,warning "$kr1" || fail "lintian: $kr1"
cp "$kr1" "$work/kr1-again.deb"
keyring 1.1.0 "$work/A.pgp"
cmp -s "$kr1" "$work/kr1-again.deb" || fail "the keyring package is not the same when built again"
note "keyring packages 1.1.0 (A) and 1.1.1 (A, B) built, lintian clean, reproducible"

if [ -n "$foreign" ]; then
  mkdir -p "$work/dist-arm"
  cp "$old_deb" "$kr1" "$work/dist-arm/"
  make_repo "$repo" "$work/dist-arm" "$work/A.secret.asc"
  start_servers
  foreign_roots=${ROOT_DIR:-$top/build-root/debian-$arch}
  bash "$top/tests/debian-root/make-root.sh" --arch "$arch" "$foreign_roots"
  note "the $arch root is ready"
  bash "$top/tests/debian-root/run-in-root.sh" \
    --copy "$top/packaging/repo/repo-test-inside.sh" /root/repo-test-inside.sh \
    --copy "$top/packaging/inside-common.sh" /root/inside-common.sh \
    --copy "$top/packaging/run-as-unit.sh" /root/run-as-unit.sh "$foreign_roots" \
    bash /root/repo-test-inside.sh install-unbooted "$url" "$relay_url" ||
    fail "in the $arch root: the install lines and a run of the unit's command"
  note "passed for $arch: $old installed from the repository, one cycle with the relay"
  exit 0
fi

# make-repo.sh: no key, no repository; a failed run leaves it as it was.
mkdir -p "$work/dist-1"
cp "$old_deb" "$kr1" "$work/dist-1/"
rc=0
DIST=$work/dist-1 REPO_SIGNING_KEY="" bash "$top/packaging/repo/make-repo.sh" "$repo" 2>"$work/err" || rc=$?
[ $rc -ne 0 ] && grep -q "no signing key" "$work/err" && [ ! -e "$repo" ] ||
  fail "make-repo.sh without a key: status $rc, $(cat "$work/err")"
make_repo "$repo" "$work/dist-1" "$work/A.secret.asc"
sqv_ok "$repo" "$work/kr1/usr/share/keyrings/tavrinnode-archive-keyring.pgp"
for s in bookworm trixie; do
  for f in "Origin: KELDRAN" "Label: tavrinnode" "Acquire-By-Hash: yes" "Suite: $s" "Components: main"; do
    grep -q -x "$f" "$repo/dists/$s/Release" || fail "$s's Release has no '$f'"
  done
  ! grep -q -E '^(MD5Sum|SHA1):' "$repo/dists/$s/Release" || fail "$s's Release lists MD5 or SHA-1 sums"
  grep -q '^Hash: SHA512$' "$repo/dists/$s/InRelease" || fail "$s's InRelease is not signed with SHA-512"
done
# sqv refuses what apt of Debian 13 refuses: the same Release signed with SHA-1.
GNUPGHOME=$work/gnupg-A gpg --batch --quiet --digest-algo SHA1 --detach-sign \
  -o "$work/sha1.sig" "$repo/dists/bookworm/Release" 2>/dev/null
! sqv --keyring "$work/A.pgp" "$work/sha1.sig" "$repo/dists/bookworm/Release" >/dev/null 2>&1 ||
  fail "sqv accepts a SHA-1 signature, so its acceptance of the others shows nothing"
before=$(tree_sum "$repo")
mkdir -p "$work/dist-2"
cp "$new_deb" "$work/dist-2/"
rc=0
make_repo "$repo" "$work/dist-2" 0000000000000000000000000000000000000000 2>"$work/err" || rc=$?
[ $rc -ne 0 ] && [ "$(tree_sum "$repo")" = "$before" ] ||
  fail "make-repo.sh with a key it does not have: status $rc, the repository changed"
mkdir -p "$work/dist-other"
KEYRING_KEYS="$work/B.pgp" KEYRING_VERSION=1.1.0 REPO_URL=$url DIST=$work/dist-other \
  SOURCE_DATE_EPOCH=$epoch \
  bash "$top/packaging/keyring/build-keyring.sh" >/dev/null
rc=0
make_repo "$repo" "$work/dist-other" "$work/A.secret.asc" 2>"$work/err" || rc=$?
[ $rc -ne 0 ] && grep -q "never replaced" "$work/err" && [ "$(tree_sum "$repo")" = "$before" ] ||
  fail "make-repo.sh took other bytes for a published package: status $rc"
note "make-repo.sh refuses without a key, and a failed run changes nothing"

start_servers

# The root: systemd, curl for the install lines and unattended-upgrades from Debian's
# mirror, then booted as install-test.sh boots it.
bash "$top/tests/debian-root/make-root.sh" "$roots"
note "the root is ready"
bash "$top/tests/debian-root/run-in-root.sh" --keep \
  --copy "$top/packaging/repo/repo-test-inside.sh" /root/repo-test-inside.sh \
  --copy "$top/packaging/inside-common.sh" /root/inside-common.sh "$roots" \
  bash -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends systemd systemd-sysv dbus curl \
      ca-certificates unattended-upgrades >/root/prepare.log 2>&1 || { cat /root/prepare.log; exit 1; }' \
  2> >(tee "$work/prepare.err" >&2) || fail "the root could not be prepared"
tree=$(sed -n 's/^run-in-root: the copy stays in //p' "$work/prepare.err")
note "the root has systemd and unattended-upgrades"
boot_root "$tree" || fail "the root did not boot"
inside() {
  local t=$SECONDS
  in_root bash /root/repo-test-inside.sh "$@" || {
    sed 's/^/nginx: /' "$work/nginx/access.log" | tail -n 20 >&2
    fail "in the root: $*"
  }
  echo "repo-test: in the root: $1 took $((SECONDS - t)) s" >&2
}
in_root systemctl is-system-running --wait >/dev/null 2>&1 || true

# 1, 2: install, upgrade, downgrade, unattended upgrade.
inside install "$url" "$relay_url"
note "installed from the repository: $old"
make_repo "$repo" "$work/dist-2" "$work/A.secret.asc"
for v in "$old" "$new"; do
  grep -q -x "Version: $v" "$repo/dists/bookworm/main/binary-$arch/Packages" ||
    fail "bookworm's index has no $v"
done
! grep -q '^Package: tavrinnode$' "$repo/dists/trixie/main/binary-$arch/Packages" ||
  fail "trixie's index lists a Debian 12 package"
inside upgrade "$new"
inside downgrade "$old"
inside unattended "$new"
note "upgraded, downgraded and upgraded unattended"

# 3: the rotation. The keyring package with B first, signed by A; then A and B; then B.
mkdir -p "$work/dist-3"
cp "$kr2" "$work/dist-3/"
make_repo "$repo" "$work/dist-3" "$work/A.secret.asc"
inside keyring 1.1.1
make_repo "$repo" "$work/dist-3" "$work/A.secret.asc,$work/B.secret.asc"
sqv_ok "$repo" "$work/kr1/usr/share/keyrings/tavrinnode-archive-keyring.pgp"
sqv_ok "$repo" "$work/B.pgp"
sqv_ok "$repo" "$work/kr2/usr/share/keyrings/tavrinnode-archive-keyring.pgp" 2
inside update
make_repo "$repo" "$work/dist-3" "$work/B.secret.asc"
! sqv --keyring "$work/A.pgp" "$repo/dists/bookworm/Release.gpg" "$repo/dists/bookworm/Release" \
  >/dev/null 2>&1 || fail "the repository is still signed by A"
inside update
note "the key rotation: the machine follows from A to B"

# 4: refusals. Each bad repository is the good one with a change in its indexes (a third
# keyring package), so that apt fetches them anew.
keyring 1.1.2 "$work/A.pgp" "$work/B.pgp"
bad() {  # bad NAME SIGNER [VAR=VALUE...]: www/NAME, the repository with keyring 1.1.2
  local name=$1 signer=$2
  shift 2
  cp -a "$repo" "$work/www/$name"
  make_repo "$work/www/$name" "$work/dist-keyring-1.1.2" "$signer" "$@" 2>"$work/bad.err" ||
    { cat "$work/bad.err" >&2; fail "make-repo.sh for the bad repository $name"; }
}
cp -a "$repo" "$work/www/pool-altered"
pooled=$work/www/pool-altered/pool/main/t/tavrinnode/$(basename "$old_deb")
printf 'X' | dd of="$pooled" bs=1 seek=$(($(stat -c %s "$pooled") / 2)) conv=notrunc status=none
serve pool-altered
inside refuse-install "$old" "Hash Sum mismatch|File has unexpected size"
bad index-altered "$work/B.secret.asc"
f=$work/www/index-altered/dists/bookworm/main/binary-$arch/Packages
sed -i 's/^Version: 1\.1\.2$/Version: 9.9.9/' "$f"
gzip -9n -c "$f" >"$f.gz"
xz -9 -c "$f" >"$f.xz"
# The by-hash copies the new Release names get the altered bytes too.
for algo in SHA256 SHA512; do
  for ext in "" .gz .xz; do
    sum=$(awk -v want="main/binary-$arch/Packages$ext" -v algo="$algo:" '
      /^[A-Z0-9]+:$/ { section = $1 } section == algo && $3 == want { print $1 }' \
      "$work/www/index-altered/dists/bookworm/Release")
    cp "$work/www/index-altered/dists/bookworm/main/binary-$arch/Packages$ext" \
      "$work/www/index-altered/dists/bookworm/main/binary-$arch/by-hash/$algo/$sum"
  done
done
serve index-altered
inside refuse-update "Hash Sum mismatch|File has unexpected size"
bad unknown-key "$work/X.secret.asc"
serve unknown-key
inside refuse-update "NO_PUBKEY"
bad expired "$work/B.secret.asc" faketime "3 days ago" env REPO_VALID_DAYS=1
serve expired
inside refuse-update "is expired"
serve repo
inside update
note "refused: a package altered in the pool, an index altered, an unknown key, an expired Release"
note "passed"
