#!/usr/bin/env bash
# Tries this checkout as a new user of a fresh Debian machine would: in a fresh
# copy of the root cached in ROOT_DIR (see make-root.sh; Debian 12 or 13, as it
# was made), installs only `make` with apt-get, then runs `make test` and checks
# `make run` (check-make-run.sh). Prints how long each step took.
#
# usage: test-checkout.sh [--keep] ROOT_DIR
# CHECKOUT=tree (default) copies the working tree as it is, without what git
# ignores (build folders); CHECKOUT=HEAD copies the last commit. Either gets a
# file VERSION at its top, as the copy has no git to take its version from.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(git -C "$here" rev-parse --show-toplevel)
keep=()
[ "${1:-}" = --keep ] && { keep=(--keep); shift; }
[ $# -eq 1 ] || { echo "usage: $0 [--keep] ROOT_DIR" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case ${CHECKOUT:-tree} in
  HEAD) git -C "$top" archive --format=tar -o "$work/checkout.tar" HEAD ;;
  tree) (cd "$top" && git ls-files -z --cached --others --exclude-standard |
           while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
           tar -c --null --no-recursion -T - -f "$work/checkout.tar") ;;
  *) echo "test-checkout: CHECKOUT is tree or HEAD" >&2; exit 2 ;;
esac
# The copy has no git, so it reads its version from VERSION at its top.
bash "$top/scripts/version.sh" --stamp >"$work/VERSION"
tar -r -f "$work/checkout.tar" -C "$work" VERSION

inside='
set -uo pipefail
mkdir tavrinnode && tar -x -C tavrinnode -f /root/checkout.tar && rm /root/checkout.tar
cd tavrinnode
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "=== $name" >&2
  "$@" || rc=$?
  echo "=== $name: status $rc after $((SECONDS - start)) s" >&2
  return $rc
}
status=0
step "install make" sh -c "DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq make >/dev/null" || exit 1
step "make test" make test || status=1
step "make run" bash tests/debian-root/check-make-run.sh || status=1
exit $status
'
start=$SECONDS
rc=0
"$here/run-in-root.sh" "${keep[@]}" --copy "$work/checkout.tar" /root/checkout.tar "$1" \
  bash -c "$inside" || rc=$?
echo "test-checkout: status $rc after $((SECONDS - start)) s in the fresh root" >&2
exit $rc
