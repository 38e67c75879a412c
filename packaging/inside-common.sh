# Sourced by the steps the package tests take inside a root, from the folder they
# are copied to. The caller sets name (what its lines begin with) and t0.

fail() { echo "$name: FAILED: $*" >&2; exit 1; }
step() { echo "=== $1 ($((SECONDS - t0)) s)" >&2; }
apt() { apt-get "$@" >/root/apt.log 2>&1 || { cat /root/apt.log >&2; fail "apt-get $*"; }; }
# Polls CMD until it succeeds, for what has no event to wait on here; false
# after LIMIT seconds.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
wait_for() { within "$2" "${@:3}" || fail "no $1 within $2 s"; }
