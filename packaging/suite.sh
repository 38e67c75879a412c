# The Debian release and architecture a package is built for, and its name in dist/.
# Sourced by bash after `root` is set to the top of the sources:
#   . packaging/suite.sh; parse_suite_arch [--suite SUITE] [ARCH]
# sets what scripts/arch.sh sets, and
#   suite    bookworm (Debian 12) or trixie (Debian 13); default this machine's own
#   upstream the version of the sources
#   version  the package's version: the upstream one made to sort below its release when
#            it is a pre-release ('-' as '~'), with the release's tag (+deb12, +deb13)
#   deb      dist/tavrinnode_<version>_<arch>.deb
# and exits with status 2 for a release or architecture it does not know, or riscv64 on
# bookworm, whose archive has no riscv64.

# deb12 or deb13: suite_tag SUITE
suite_tag() {
  case $1 in
    bookworm) echo deb12 ;;
    trixie) echo deb13 ;;
  esac
}

# Until the release's version script is there: the CMake project version.
upstream_version() {
  if [ -f "$root/scripts/version.sh" ]; then
    bash "$root/scripts/version.sh"
  elif [ -f "$root/VERSION" ]; then
    cat "$root/VERSION"
  else
    sed -n 's/^project(tavrinnode VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt"
  fi
}

# package_version SUITE
package_version() {
  if [ -f "$root/scripts/version.sh" ]; then
    bash "$root/scripts/version.sh" --debian "$1"
  else
    echo "$(upstream_version | tr - '~')+$(suite_tag "$1")"
  fi
}

parse_suite_arch() {
  suite=""
  if [ "${1:-}" = --suite ]; then
    suite=$2
    shift 2
  fi
  [ -n "$suite" ] || suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ -n "$(suite_tag "$suite")" ] || {
    echo "unknown release $suite: bookworm (Debian 12) or trixie (Debian 13)" >&2
    exit 2
  }
  . "$root/scripts/arch.sh" "${1:-}"
  if [ "$suite" = bookworm ] && [ "$arch" = riscv64 ]; then
    echo "Debian 12 (bookworm) has no riscv64 in its archive: build riscv64 with SUITE=trixie" >&2
    exit 2
  fi
  upstream=$(upstream_version)
  [ -n "$upstream" ] || { echo "no version found for the sources" >&2; exit 1; }
  version=$(package_version "$suite")
  deb=$root/dist/tavrinnode_${version}_$arch.deb
}
