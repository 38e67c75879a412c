#!/bin/sh
# Runs the node under valgrind's memcheck for the end-to-end suite:
#   TAVRIN_REAL_NODE=build/cmd/tavrinnode/tavrinnode TAVRIN_NODE=$PWD/tests/e2e/valgrind-node.sh ...
# Any memory error or definite leak turns the exit status into 99.
exec valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --error-exitcode=99 --log-file="${TAVRIN_VALGRIND_LOG:-/dev/stderr}" \
  "${TAVRIN_REAL_NODE:?set TAVRIN_REAL_NODE to the node binary}" "$@"
