#!/usr/bin/env bash
# Runs end-to-end test modules with every node process under valgrind's
# memcheck. Fails when a test fails or any node process shows a memory error
# or a definite leak. Usage: tests/e2e/run-under-valgrind.sh BUILD_DIR [MODULE...]
# VALGRIND_JOBS (default 1) modules run at a time: the node under memcheck keeps a
# core busy only while it works, and waits between cycles as the tests do.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [MODULE...]}" && pwd)
shift
modules=("$@")
# The longest first, so that they overlap.
[ ${#modules[@]} -gt 0 ] || modules=(test_key_guard test_roots_removed test_roots_change test_cli
                                      test_dead_connections test_hostile_relays test_service_notify
                                      test_node_signals test_node_cycle test_hostile_files test_metrics
                                      test_descriptors test_exchange_connections test_cycle_driver
                                      test_proxy_secrets)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tests give the node a clean environment, so the wrapper names its paths itself.
cat >"$work/tavrinnode" <<WRAP
#!/bin/sh
exec valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect \\
  --error-exitcode=99 --log-file="$work/vg-%p.log" "$build/cmd/tavrinnode/tavrinnode" "\$@"
WRAP
chmod +x "$work/tavrinnode"
python=$("$here/../../scripts/python.sh")
# The version and commit the build was configured with, which its node reports.
built() { sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" "$build/generated/build_version.h"; }
version=$(built TAVRIN_VERSION)
commit=$(built TAVRIN_COMMIT)
jobs=${VALGRIND_JOBS:-1}
status=0
run_module() {
  (cd "$here" && TAVRIN_NODE="$work/tavrinnode" TAVRIN_NODE_ARGV0="$build/cmd/tavrinnode/tavrinnode" \
    TAVRIN_DRIVER="$build/tests/driver/relay_driver" TAVRIN_VERSION="$version" TAVRIN_COMMIT="$commit" \
    PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$here/.." \
    "$python" -m unittest "$1") >"$work/$1.out" 2>&1
}
# Each module's output is shown whole once it ends, so that lines of two never mix.
declare -A pids
for m in "${modules[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_module "$m" &
  pids[$m]=$!
done
for m in "${modules[@]}"; do
  wait "${pids[$m]}" || { status=1; echo "FAILED: $m"; }
  cat "$work/$m.out"
done
runs=$(ls "$work"/vg-*.log 2>/dev/null | wc -l)
# valgrind 3.19 does not know Landlock's calls: it warns and fails them with ENOSYS, and
# the node then runs without Landlock, as on a kernel that lacks it. Not a finding.
for log in "$work"/vg-*.log; do
  [ -e "$log" ] && sed -i '/WARNING: unhandled [^ ]* syscall: 44[456]$/,/bug_reports\.html\.$/d' "$log"
done
if grep -l . "$work"/vg-*.log >/dev/null 2>&1; then
  echo "valgrind reported errors:"; cat "$work"/vg-*.log; status=1
fi
echo "valgrind: $runs node processes, $( [ $status -eq 0 ] && echo 'no errors' || echo 'FAILED')"
exit $status
