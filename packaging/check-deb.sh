#!/usr/bin/env bash
# Checks dist/tavrinnode_*.deb: lintian (an error fails, the rest is shown),
# its name, fields and file list, a stripped binary that starts, the manual
# page, the conffile, and the system unit's exposure (systemd-analyze security,
# at most 2.0). Installs what it needs, as scripts/setup.sh does.
# usage: packaging/check-deb.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh" lintian binutils systemd man-db

debs=("$top"/dist/tavrinnode_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
  { echo "check-deb: want exactly one dist/tavrinnode_*.deb (make deb)" >&2; exit 2; }
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "check-deb: FAILED: $*" >&2; status=1; }

echo "== lintian $(basename "$deb")"
lintian --allow-root --display-info --fail-on error "$deb" || fail "lintian reports errors"

echo "== name and fields"
version=$(sed -n 's/^project(tavrinnode VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ "$(basename "$deb")" = "tavrinnode_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "$(basename "$deb") is not named for version $version and this architecture"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for want in ca-certificates libcurl4 libsodium23 libseccomp2 libc6 "systemd | systemd-standalone-sysusers"; do
  [[ ", $depends," == *", $want"[\ ,]* ]] || fail "Depends lacks $want"
done

echo "== files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | tee "$work/list"
cat >"$work/want" <<'EOF'
-rw-r--r-- root/root ./etc/default/tavrinnode
-rw-r--r-- root/root ./lib/systemd/system/tavrinnode.service
-rwxr-xr-x root/root ./usr/bin/tavrinnode
-rw-r--r-- root/root ./usr/lib/systemd/user/tavrinnode.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/tavrinnode.conf
-rw-r--r-- root/root ./usr/share/doc/tavrinnode/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavrinnode/copyright
-rw-r--r-- root/root ./usr/share/man/man1/tavrinnode.1.gz
EOF
diff -u "$work/want" "$work/list" || fail "the file list differs from the one above"

dpkg-deb -x "$deb" "$work/tree"
dpkg-deb -e "$deb" "$work/control"
tree=$work/tree
[ "$(cat "$work/control/conffiles")" = /etc/default/tavrinnode ] ||
  fail "the conffiles are not just /etc/default/tavrinnode"
if grep -v -E '^(#|$)' "$tree/etc/default/tavrinnode"; then
  fail "/etc/default/tavrinnode sets something above"
fi
if readelf -S --wide "$tree/usr/bin/tavrinnode" | grep -E '\.(symtab|debug_)'; then
  fail "usr/bin/tavrinnode is not stripped"
fi
"$tree/usr/bin/tavrinnode" -h 2>&1 | grep -q "^Usage of" || fail "usr/bin/tavrinnode -h prints no usage"
zcat "$tree/usr/share/man/man1/tavrinnode.1.gz" >"$work/tavrinnode.1"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/tavrinnode.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"
grep -q '^u tavrinnode ' "$tree/usr/lib/sysusers.d/tavrinnode.conf" || fail "no account in sysusers.d"
grep -qx 'ExecStart=/usr/bin/tavrinnode' "$tree/usr/lib/systemd/user/tavrinnode.service" ||
  fail "the user unit does not start /usr/bin/tavrinnode"

echo "== exposure of the system unit"
systemd-analyze security --offline=yes --threshold=20 --no-pager \
  "$tree/lib/systemd/system/tavrinnode.service" | tail -n 1 ||
  fail "the system unit's exposure is above 2.0"

[ $status -eq 0 ] && echo "check-deb: all checks passed"
exit $status
