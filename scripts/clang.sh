#!/usr/bin/env bash
# Prints the major version of the clang this machine's Debian release ships as its
# `clang`: 14 on Debian 12, 19 on Debian 13, and for a release this does not know, the
# one its `clang` package depends on. The fuzz build installs clang-N and
# libclang-rt-N-dev of it.
set -euo pipefail
case $(. /etc/os-release && echo "${VERSION_ID:-}") in
  12) echo 14 ;;
  13) echo 19 ;;
  *)
    v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' |
          head -1)
    [ -n "$v" ] || { echo "clang: no clang-N known for this release (apt-get update?)" >&2; exit 1; }
    echo "$v" ;;
esac
