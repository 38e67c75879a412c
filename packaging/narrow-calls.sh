#!/usr/bin/env bash
# Prints, one a line, the 32-bit time and offset calls of the C library LIBC (a libc.so.6 of
# any architecture), which no program or library of a 32-bit target may import; nothing, and
# a note on standard error, where time_t and off_t have 64 bits whatever a build asks.
#
# On a 32-bit target glibc has two forms of each call that takes a time or a file offset;
# a program must import the 64-bit ones only (__time64, __stat64_time64, open64...), or it
# writes wrong times from January 2038 or fails on large files. The 32-bit forms are named
# after the 64-bit ones in the target's C library, whose time64 forms came in version 2.34.
#
# usage: packaging/narrow-calls.sh LIBC
set -euo pipefail
libc=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$libc" | awk '{ print $3 }' >"$work/libc-symbols"
sed -n -E 's/^_+([A-Za-z].*)@@GLIBC_2\.3[4-9].*$/\1/p' "$work/libc-symbols" |
  grep -E '(64|_time64)(_r)?$' | sed -E 's/_time64$//; t; s/64(_r)?$/\1/' >"$work/time64-bases" || true
if [ ! -s "$work/time64-bases" ]; then
  echo "time_t and off_t have 64 bits for $libc whatever the build asks" >&2
  exit 0
fi
sed 's/@.*//' "$work/libc-symbols" | sort -u >"$work/libc-names"
{
  # stat64 and stat, fts64_open and fts_open: the large-file form of a call has its
  # 32-bit-time form too.
  sed -E 'p; s/64//g' "$work/time64-bases" | sed -E 'p; s/^/__/'
  # open and open64, readdir and readdir64: the 32-bit-offset form beside the other
  # (strtof64 and the like take a _Float64, no offset).
  sed -n -E 's/^([a-z].*[^f])64$/\1/p' "$work/libc-names" | sort -u | comm -12 - "$work/libc-names"
} | sort -u
