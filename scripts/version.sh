#!/usr/bin/env bash
# The one source of the version. A release is a tag vX.Y.Z, and prints X.Y.Z; a build N
# commits after it prints X.Y.(Z+1)-dev.N+gHASH, which sorts above that release and below
# the next one. A clone without the tags (a shallow one, or one whose tags were not
# fetched) takes the newest dated heading "## [X.Y.Z] - YYYY-MM-DD" of CHANGELOG.md as
# the release, made by the commit that added that heading. Sources copied out of git (the
# package's build tree, the release tarball) carry the two lines of --stamp in a file
# VERSION at their top, and this reads them there. TAVRIN_VERSION, when set, is the
# version instead (tests that need two versions of one tree).
#
# usage: version.sh               the version, for people, the User-Agent and the metrics
#        version.sh --debian SUITE  the package version for that Debian release: the
#                                   version with '-' as '~' (a dev build sorts below its
#                                   release), then +deb12 or +deb13, so that a release's
#                                   Debian 13 build sorts above its Debian 12 build
#                                   (without SUITE: this machine's release)
#        version.sh --tag           the version as an image tag takes it ('+' as '_')
#        version.sh --commit        the commit the version names, or "unknown"
#        version.sh --stamp         the version and the commit, one a line, for VERSION
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)

die() { echo "version.sh: $*" >&2; exit 1; }

# Only this tree's own history: a copy of the sources inside another checkout (the package's
# build folder is one) must not take that checkout's version.
own_git() {
  local t
  t=$(git -C "$top" rev-parse --show-toplevel 2>/dev/null) && [ "$(cd "$t" && pwd -P)" = "$top" ]
}

semver='^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'

version() {
  if [ -n "${TAVRIN_VERSION:-}" ]; then
    [[ $TAVRIN_VERSION =~ $semver ]] || die "TAVRIN_VERSION=$TAVRIN_VERSION is no X.Y.Z version"
    echo "$TAVRIN_VERSION"
    return
  fi
  if ! own_git; then
    [ -f "$top/VERSION" ] || die "neither a git checkout nor a VERSION file at $top"
    head -n 1 "$top/VERSION"
    return
  fi
  local described base since hash
  if described=$(git -C "$top" describe --tags --long --abbrev=12 \
      --match 'v[0-9]*.[0-9]*.[0-9]*' 2>/dev/null); then
    # vX.Y.Z-N-gHASH
    hash=${described##*-g}
    described=${described%-g*}
    since=${described##*-}
    base=${described%-*}
    base=${base#v}
  else
    base=$(sed -n 's/^## \[\([0-9]*\.[0-9]*\.[0-9]*\)\] - [0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\b.*/\1/p' \
      "$top/CHANGELOG.md" 2>/dev/null | head -n 1)
    [ -n "$base" ] || die "no release tag v*.*.* and no dated release heading in CHANGELOG.md"
    local made
    made=$(git -C "$top" log -1 --format=%H -F -S"## [$base] - " -- CHANGELOG.md)
    [ -n "$made" ] || die "CHANGELOG.md's heading of $base is not committed"
    since=$(git -C "$top" rev-list --count "$made..HEAD")
    hash=$(git -C "$top" rev-parse --short=12 HEAD)
  fi
  [[ $base =~ $semver ]] || die "release $base is no X.Y.Z version"
  if [ "$since" -eq 0 ]; then
    echo "$base"
  else
    local major=${base%%.*} rest=${base#*.}
    echo "$major.${rest%%.*}.$((${rest#*.} + 1))-dev.$since+g$hash"
  fi
}

commit() {
  if own_git; then
    git -C "$top" rev-parse HEAD
  elif [ -f "$top/VERSION" ] && [ -n "$(sed -n 2p "$top/VERSION")" ]; then
    sed -n 2p "$top/VERSION"
  else
    echo unknown
  fi
}

case ${1:-} in
  "") version ;;
  --tag) v=$(version); echo "${v//+/_}" ;;
  --commit) commit ;;
  --stamp) version; commit ;;
  --debian)
    case ${2:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")} in
      bookworm) n=12 ;;
      trixie) n=13 ;;
      *) die "--debian takes bookworm or trixie, not '${2:-}'" ;;
    esac
    v=$(version)
    echo "${v//-/\~}+deb$n"
    ;;
  *) die "usage: version.sh [--debian [bookworm|trixie] | --tag | --commit | --stamp]" ;;
esac
