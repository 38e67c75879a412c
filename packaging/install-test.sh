#!/usr/bin/env bash
# Installs dist/tavrinnode_*.deb into a fresh Debian 12 minbase root
# (tests/debian-root/) with apt-get, as a new machine would; starts the node as
# systemd would start the system unit (run-as-unit.sh), against a local relay
# over TLS with its own CA, both set in /etc/default/tavrinnode; sees it
# register and write its files in /var/lib/tavrinnode; then removes and purges
# the package, checking that the state folder and the key survive both, and
# installs it again to see the same identity. Prints how long each step took.
# Root only (namespaces, pivot_root).
#
# usage: packaging/install-test.sh
# ROOT_DIR (default build-root/debian) caches the root, as make-root.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
roots=${ROOT_DIR:-$top/build-root/debian}
debs=("$top"/dist/tavrinnode_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
  { echo "install-test: want exactly one dist/tavrinnode_*.deb (make deb)" >&2; exit 2; }
deb=${debs[0]}
python=$("$top/scripts/python.sh")

start=$SECONDS
bash "$top/tests/debian-root/make-root.sh" "$roots"
echo "install-test: the root is ready after $((SECONDS - start)) s" >&2

work=$(mktemp -d)
relay=""
cleanup() {
  [ -z "$relay" ] || { kill -TERM "$relay" 2>/dev/null; wait "$relay" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
PYTHONPATH=$top/tests/e2e "$python" -c '
import shutil, sys, certs
ca = certs.make_ca(sys.argv[1], "Install Test CA")
cert, key = certs.make_cert(sys.argv[1], ca)
shutil.copy(ca.cert_path, sys.argv[1] + "/ca.crt")
shutil.copy(cert, sys.argv[1] + "/relay.crt")
shutil.copy(key, sys.argv[1] + "/relay.key")
' "$work"
# The root shares this machine's network, so it reaches the relay on 127.0.0.1.
coproc RELAY { exec "$python" -u "$top/tests/e2e/relay.py" --serve \
  --tls "$work/relay.crt" "$work/relay.key" 2>&1; }
relay=$RELAY_PID
# Bash keeps a coprocess's descriptors from its subshells: take a copy.
exec {relay_out}<&"${RELAY[0]}"
IFS= read -r first <&"$relay_out" || { echo "install-test: the relay did not start" >&2; exit 1; }
url=${first#relay listening on }
cat <&"$relay_out" >"$work/relay.log" &

inside='
set -euo pipefail
url=$1
deb=/root/$(basename /root/tavrinnode_*.deb)
key=/var/lib/tavrinnode/tavrin-node-key.json
status=/var/lib/tavrinnode/tavrin-node-status.json
export DEBIAN_FRONTEND=noninteractive
fail() { echo "install-test: FAILED: $*" >&2; exit 1; }
step() { echo "=== $1 ($((SECONDS - t0)) s)" >&2; }
t0=$SECONDS

step "apt-get install ./$(basename "$deb")"
apt-get update -qq
apt-get install -y -qq "$deb" >/root/apt.log 2>&1 || { tail -20 /root/apt.log >&2; fail "install"; }
getent passwd tavrinnode | grep -q ":/var/lib/tavrinnode:/usr/sbin/nologin$" ||
  fail "no account tavrinnode with its home in /var/lib/tavrinnode"
[ "$(stat -c "%a %U:%G" /var/lib/tavrinnode)" = "700 tavrinnode:tavrinnode" ] ||
  fail "/var/lib/tavrinnode is $(stat -c "%a %U:%G" /var/lib/tavrinnode)"

step "configure the relay set and its CA in /etc/default/tavrinnode"
install -d /etc/tavrinnode
install -m 0644 /root/relay-ca.crt /etc/tavrinnode/relay-ca.crt
printf "KELDRAN_RELAY_URLS=%s\nSSL_CERT_FILE=/etc/tavrinnode/relay-ca.crt\n" "$url" \
  >>/etc/default/tavrinnode

step "start the system unit as systemd would"
coproc NODE { exec bash /root/run-as-unit.sh /lib/systemd/system/tavrinnode.service 2>&1; }
node=$NODE_PID
exec {node_out}<&"${NODE[0]}"
deadline=$((SECONDS + 60)) seen=0
while [ $seen -eq 0 ] && [ $SECONDS -lt $deadline ] &&
      IFS= read -r -t $((deadline - SECONDS)) line <&$node_out; do
  echo "$line" >>/root/node.log
  case $line in *"mailbox poll via"*) seen=1 ;; esac
done
[ $seen -eq 1 ] || { cat /root/node.log >&2; fail "the node did not finish a cycle"; }
kill -TERM $node
cat <&$node_out >>/root/node.log
rc=0; wait $node || rc=$?
cat /root/node.log >&2
[ $rc -eq 0 ] || fail "the node ended with status $rc"
tail -n 1 /root/node.log | grep -q "KELDRAN background validator node stopped" || fail "no stop line"
grep -q "register accepted for .* via $url" /root/node.log || fail "no registration"
grep -q "heartbeat accepted for .* via $url" /root/node.log || fail "no heartbeat"
[ -s $status ] || fail "no status file"
id=$(sed -n "s/.*Node identity: //p" /root/node.log)
[ "$(stat -c "%a %U" $key)" = "600 tavrinnode" ] || fail "key file is $(stat -c "%a %U" $key)"
[ "$(stat -c %U $status)" = tavrinnode ] || fail "status file not the account'"'"'s"
grep -q "\"$id\"" $status || fail "status file does not name $id"
sum=$(sha256sum $key)

step "apt-get remove"
apt-get remove -y -qq tavrinnode >/root/apt.log 2>&1 || { cat /root/apt.log >&2; fail "remove"; }
[ ! -e /usr/bin/tavrinnode ] || fail "binary left after remove"
[ -f /etc/default/tavrinnode ] || fail "remove took the conffile"
[ "$(sha256sum $key)" = "$sum" ] || fail "remove changed or took the key"

step "apt-get purge"
apt-get purge -y -qq tavrinnode >/root/apt.log 2>&1 || { cat /root/apt.log >&2; fail "purge"; }
grep -q "/var/lib/tavrinnode (the node.s identity) is kept" /root/apt.log || fail "purge said nothing of the key"
[ ! -e /etc/default/tavrinnode ] || fail "purge left the conffile"
[ "$(sha256sum $key)" = "$sum" ] || fail "purge changed or took the key"
[ "$(stat -c "%a %U:%G" /var/lib/tavrinnode)" = "700 tavrinnode:tavrinnode" ] ||
  fail "purge changed /var/lib/tavrinnode"

step "apt-get install again: the same identity"
apt-get install -y -qq "$deb" >/root/apt.log 2>&1 || { cat /root/apt.log >&2; fail "reinstall"; }
setpriv --reuid=tavrinnode --regid=tavrinnode --init-groups \
  tavrinnode -print-key -key $key 2>/root/print.log || { cat /root/print.log >&2; fail "-print-key"; }
grep -q "Node identity: $id$" /root/print.log || { cat /root/print.log >&2; fail "another identity"; }
! grep -q "New identity created" /root/print.log || fail "a new identity was made"
step "done"
'
rc=0
bash "$top/tests/debian-root/run-in-root.sh" \
  --copy "$deb" "/root/$(basename "$deb")" \
  --copy "$top/packaging/run-as-unit.sh" /root/run-as-unit.sh \
  --copy "$work/ca.crt" /root/relay-ca.crt \
  "$roots" bash -c "$inside" bash "$url" || rc=$?
[ $rc -eq 0 ] || sed 's/^/relay: /' "$work/relay.log" >&2
echo "install-test: status $rc after $((SECONDS - start)) s" >&2
exit $rc
