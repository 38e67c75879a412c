#!/usr/bin/env bash
# Checks dist/tavrinnode_<version>_<arch>.deb for SUITE (bookworm or trixie, default this
# machine's release) and ARCH (default this machine's own) with the tools and libraries of
# its own release, in copies of that release's roots (packaging/build-root.sh). In the
# check root (lintian, systemd, man-db): lintian (an error or a warning fails, the rest is
# shown), its name, fields and file list (with the system unit where that release's
# debhelper puts it), the manual pages, the settings template, and the system unit's exposure (that
# release's systemd-analyze security, at most 2.0). In the build root of ARCH, where that
# release's libraries for ARCH are: Depends against the libraries its programs link, no
# 32-bit time or offset call imported on a 32-bit target, stripped programs for that
# architecture that start (under qemu-user when foreign).
# usage: packaging/check-deb.sh [--suite SUITE] [ARCH]
set -euo pipefail
if [ "${1:-}" = --inside ]; then
  # In a root: the part of the checks to run there, and what the part below passed on.
  part=$2 suite=$3 arch=$4 triplet=$5 version=$6 qemu=$7
  native=1
  [ -z "$qemu" ] || native=0
  deb=/build/$(basename "$8")
else
  root=$(cd "$(dirname "$0")/.." && pwd)
  . "$root/packaging/suite.sh"
  parse_suite_arch "$@"
  [ -f "$deb" ] || { echo "check-deb: no $deb (make deb SUITE=$suite ARCH=$arch)" >&2; exit 2; }
  [ $native -eq 1 ] || bash "$root/scripts/setup.sh" qemu-user-static
  tools=$(bash "$root/packaging/build-root.sh" make check "$suite")
  libraries=$(bash "$root/packaging/build-root.sh" make build "$suite" "$arch")
  outside=$(mktemp -d)
  trap 'rm -rf "$outside"' EXIT
  cp "$0" "$deb" "$outside"/
  # qemu-user is linked statically: the root runs this machine's copy.
  [ $native -eq 1 ] || cp "/usr/bin/$qemu" "$outside/"
  rc=0
  for part in tools:"$tools" programs:"$libraries"; do
    bash "$root/packaging/build-root.sh" run "${part#*:}" "$outside" \
      bash "/build/$(basename "$0")" --inside "${part%%:*}" "$suite" "$arch" "$triplet" \
      "$version" "${qemu:+/build/$qemu}" "$deb" || rc=1
  done
  [ $rc -eq 0 ] && echo "check-deb: all checks of $(basename "$deb") passed"
  exit $rc
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "check-deb: FAILED: $*" >&2; status=1; }
# Debian 13's debhelper puts system units under /usr, Debian 12's under /lib.
case $suite in
  bookworm) unitdir=lib/systemd/system ;;
  *) unitdir=usr/lib/systemd/system ;;
esac

depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$work/tree"
tree=$work/tree

# What the tools of the release (lintian, systemd-analyze, man) find, in its check root.
tools_checks() {
  echo "== lintian $(basename "$deb")"
  echo "lintian $(dpkg-query -W -f '${Version}' lintian) of $suite"
  lintian --allow-root --display-info --fail-on error,warning "$deb" ||
    fail "lintian reports errors or warnings"

  echo "== name and fields"
  [ "$(dpkg-deb -f "$deb" Package)" = tavrinnode ] || fail "Package is not tavrinnode"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
  echo "Depends: $depends"
  for want in ca-certificates "systemd | systemd-standalone-sysusers"; do
    [[ ", $depends," == *", $want"[\ ,]* ]] || fail "Depends lacks $want"
  done

  echo "== files"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort | tee "$work/list"
  sort >"$work/want" <<EOF
-rw-r--r-- root/root ./$unitdir/tavrinnode.service
-rwxr-xr-x root/root ./usr/bin/tavrinnode
-rwxr-xr-x root/root ./usr/bin/tavrinnode-healthcheck
-rw-r--r-- root/root ./usr/lib/systemd/user/tavrinnode.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/tavrinnode.conf
-rwxr-xr-x root/root ./usr/libexec/tavrinnode-prepare-state
-rw-r--r-- root/root ./usr/share/doc/tavrinnode/NEWS.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/tavrinnode/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavrinnode/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/tavrinnode
-rw-r--r-- root/root ./usr/share/man/man1/tavrinnode-healthcheck.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavrinnode.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/tavrinnode-prepare-state.8.gz
-rw-r--r-- root/root ./usr/share/tavrinnode/tavrinnode.default
EOF
  diff -u "$work/want" "$work/list" || fail "the file list differs from the one above"

  dpkg-deb -e "$deb" "$work/control"
  # The settings file is made by the postinst from the template, never shipped: a
  # conffile there would make dpkg ask about it on upgrade.
  [ ! -e "$work/control/conffiles" ] || fail "conffiles: $(cat "$work/control/conffiles")"
  if grep -v -E '^(#|$)' "$tree/usr/share/tavrinnode/tavrinnode.default"; then
    fail "the settings template sets something above"
  fi
  for page in man1/tavrinnode.1 man1/tavrinnode-healthcheck.1 man8/tavrinnode-prepare-state.8; do
    zcat "$tree/usr/share/man/$page.gz" >"$work/page"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the manual page $page has warnings: $warnings"
  done
  grep -q '^u tavrinnode ' "$tree/usr/lib/sysusers.d/tavrinnode.conf" || fail "no account in sysusers.d"
  grep -qx 'ExecStart=/usr/bin/tavrinnode' "$tree/usr/lib/systemd/user/tavrinnode.service" ||
    fail "the user unit does not start /usr/bin/tavrinnode"

  echo "== exposure of the system unit ($(systemd-analyze --version | head -n 1))"
  systemd-analyze security --offline=yes --threshold=20 --no-pager \
    "$tree/$unitdir/tavrinnode.service" | tail -n 1 ||
    fail "the system unit's exposure is above 2.0"
}

# The programs against that release's libraries for ARCH, in its build root.
programs_checks() {
  case $arch in
    amd64) want="Advanced Micro Devices X86-64" ;; arm64) want=AArch64 ;; armhf) want=ARM ;;
    riscv64) want="RISC-V" ;;
  esac
  # On a 32-bit target glibc has two forms of each call that takes a time or a file offset;
  # a program must import the 64-bit ones only (__time64, __stat64_time64, open64...), or it
  # writes wrong times from January 2038 or fails on large files. The 32-bit forms are named
  # after the 64-bit ones in the target's C library, whose time64 forms came in version 2.34.
  libc=/lib/$triplet/libc.so.6
  [ -e "$libc" ] || libc=/usr/lib/$triplet/libc.so.6
  nm -D --defined-only "$libc" | awk '{ print $3 }' >"$work/libc-symbols"
  sed -n -E 's/^_+([A-Za-z].*)@@GLIBC_2\.3[4-9].*$/\1/p' "$work/libc-symbols" |
    grep -E '(64|_time64)(_r)?$' | sed -E 's/_time64$//; t; s/64(_r)?$/\1/' >"$work/time64-bases" || true
  if [ -s "$work/time64-bases" ]; then
    sed 's/@.*//' "$work/libc-symbols" | sort -u >"$work/libc-names"
    {
      # stat64 and stat, fts64_open and fts_open: the large-file form of a call has its
      # 32-bit-time form too.
      sed -E 'p; s/64//g' "$work/time64-bases" | sed -E 'p; s/^/__/'
      # open and open64, readdir and readdir64: the 32-bit-offset form beside the other
      # (strtof64 and the like take a _Float64, no offset).
      sed -n -E 's/^([a-z].*[^f])64$/\1/p' "$work/libc-names" | sort -u | comm -12 - "$work/libc-names"
    } | sort -u >"$work/narrow"
    echo "$(wc -l <"$work/narrow") 32-bit time and offset calls in $libc of $suite," \
      "among them $(grep -x -E 'time|stat|lseek|mmap|setsockopt|ioctl|fcntl|localtime_r|mktime' \
        "$work/narrow" | tr '\n' ' ')"
  else
    echo "time_t and off_t have 64 bits on $arch whatever the build asks"
  fi
  # The node, and the programs the image runs beside it: stripped, for this architecture,
  # each library they link from a package in Depends, and their usage text.
  for program in usr/bin/tavrinnode usr/bin/tavrinnode-healthcheck usr/libexec/tavrinnode-prepare-state; do
    bin=$tree/$program
    if readelf -S --wide "$bin" | grep -E '\.(symtab|debug_)'; then
      fail "$program is not stripped"
    fi
    machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
    echo "$program: $machine"
    [ "$machine" = "$want" ] || fail "$program is for $machine, not $want"
    # Every library it links must come from a package in Depends: the one that holds it for
    # this architecture.
    for lib in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      # (dpkg-query fails for the one of the two paths that no package holds.)
      owner=$({ dpkg-query -S "/lib/$triplet/$lib" "/usr/lib/$triplet/$lib" 2>/dev/null || true; } |
        sed -n "s/^\([^:]*\):$arch: .*/\1/p" | head -n 1)
      echo "  $lib: ${owner:-no package of $arch holds it here}"
      [ -n "$owner" ] || { fail "no package of $arch holds $lib"; continue; }
      [[ ", $depends," == *", $owner"[\ ,]* ]] || fail "Depends lacks $owner, which holds $lib"
    done
    if [ -s "$work/narrow" ]; then
      nm -D --undefined-only "$bin" | awk '{ print $2 }' | sed 's/@.*//' | sort -u >"$work/imports"
      echo "  time and offset calls imported: $(grep -E '64' "$work/imports" | tr '\n' ' ')"
      narrow=$(comm -12 "$work/narrow" "$work/imports" | tr '\n' ' ')
      [ -z "$narrow" ] || fail "$program imports 32-bit time or offset calls: $narrow"
    fi
    if [ $native -eq 1 ]; then
      usage=$("$bin" -h 2>&1) || true
    else
      usage=$("$qemu" "$bin" -h 2>&1) || true
    fi
    grep -q "^Usage" <<<"$usage" || fail "$program -h prints no usage${qemu:+ under $qemu}: $usage"
  done
}

if [ "$part" = tools ]; then tools_checks; else programs_checks; fi
[ $status -eq 0 ] && echo "check-deb: the checks of its $part passed"
exit $status
