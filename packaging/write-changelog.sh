#!/usr/bin/env bash
# Writes the Debian package's changelog, debian/changelog, from CHANGELOG.md to standard
# output: one entry per release, newest first, each dated by its release heading, so that the
# same sources give the same changelog whenever they are built. The top entry is the version
# being built: a release's own entries, or for any other version (a build between releases)
# those under [Unreleased], dated DATE (the last commit's date, given by the caller). The
# releases before it carry the Debian release's suffix of VERSION (+deb12, +deb13), but the
# oldest, the baseline, which was packaged before the suffix existed, under its plain version.
#
# usage: packaging/write-changelog.sh VERSION DIST MAINTAINER DATE > debian/changelog
#   VERSION     the package's version (bash scripts/version.sh --debian SUITE), e.g.
#               1.1.0+deb12 or 1.1.1~dev.3+gabc1234+deb13
#   DIST        the distribution: bookworm or trixie
#   MAINTAINER  "Name <address>", as debian/control's Maintainer field
#   DATE        a date that date(1) reads, e.g. git log -1 --format=%aD; used for the top
#               entry only when it is not a release
# CHANGELOG names another CHANGELOG.md than the one at the top of these sources.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
changelog=${CHANGELOG:-$top/CHANGELOG.md}
fail() {
  echo "write-changelog: $*" >&2
  exit 2
}
[ $# -eq 4 ] || fail "usage: $0 VERSION DIST MAINTAINER DATE"
version=$1 dist=$2 maintainer=$3 date=$4
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([~+][0-9A-Za-z.~+]*)?$ ]] ||
  fail "'$version' is not a package version such as 1.1.0+deb12"
[[ $dist =~ ^[a-z]+$ ]] || fail "'$dist' is not a distribution such as bookworm"
[[ $maintainer =~ ^[^\<\>]+\ \<[^\<\>\ ]+@[^\<\>\ ]+\>$ ]] ||
  fail "'$maintainer' is not a maintainer such as 'Name <name@example.org>'"
[ -f "$changelog" ] || fail "no $changelog"
# The dates are in UTC and in English whatever the builder's time zone and locale.
export TZ=UTC LC_ALL=C
top_date=$(date -R -d "$date" 2>/dev/null) || fail "'$date' is not a date"

suffix=
[[ $version =~ \+deb[0-9]+$ ]] && suffix=${BASH_REMATCH[0]}
upstream=${version%"$suffix"}

# Every release heading, newest first, as VERSION DATE lines.
releases=$(sed -n 's/^## \[\([0-9]*\.[0-9]*\.[0-9]*\)\] - \([0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\)$/\1 \2/p' \
  "$changelog")
baseline=$(tail -n 1 <<<"$releases" | cut -d' ' -f1)

# The entries of one section of CHANGELOG.md (a release's version, or Unreleased) in a
# Debian changelog's layout: each subsection a "  * Name:" line with its list items below
# as "    - " lines, a paragraph as an item of its own, everything wrapped within 80 columns
# and stripped of Markdown's marks.
entries() {
  awk -v want="$1" '
    function flush(   words, n, i, line, lead, indent) {
      if (text == "") return
      gsub(/`|\*\*/, "", text)
      n = split(text, words, " ")
      lead = kind == "item" ? "    - " : "  * "
      indent = kind == "item" ? "      " : "    "
      line = lead
      for (i = 1; i <= n; i++) {
        if (line != lead && line != indent && length(line) + 1 + length(words[i]) > 79) {
          print line
          line = indent
        }
        line = (line == lead || line == indent) ? line words[i] : line " " words[i]
      }
      print line
      printed = 1
      text = ""
    }
    /^## / {
      flush()
      inside = ($0 == "## [" want "]" || index($0, "## [" want "] - ") == 1)
      next
    }
    !inside { next }
    /^### / { flush(); sub(/^### /, ""); print "  * " $0 ":"; printed = 1; next }
    /^- / { flush(); kind = "item"; text = substr($0, 3); next }
    /^[ \t]*$/ { flush(); next }
    {
      line = $0
      sub(/^[ \t]+/, "", line)
      if (text == "") kind = "paragraph"
      text = text == "" ? line : text " " line
    }
    END {
      flush()
      if (!printed) print "  * No change recorded yet."
    }
  ' "$changelog"
}

# One entry: VERSION SECTION DATE.
entry() {
  printf 'tavrinnode (%s) %s; urgency=medium\n\n' "$1" "$dist"
  entries "$2"
  printf '\n -- %s  %s\n' "$maintainer" "$3"
}

older=$releases
release_date=$(awk -v v="$upstream" '$1 == v { print $2 }' <<<"$releases")
if [ -n "$release_date" ]; then
  entry "$version" "$upstream" "$(date -R -d "$release_date")"
  older=$(awk -v v="$upstream" 'seen; $1 == v { seen = 1 }' <<<"$releases")
else
  [[ $upstream == *~* ]] ||
    echo "write-changelog: warning: $upstream has no release heading in CHANGELOG.md;" \
      "its entry holds those under [Unreleased]" >&2
  entry "$version" Unreleased "$top_date"
fi
while read -r v d; do
  [ -n "$v" ] || continue
  [ "$v" = "$baseline" ] || v+=$suffix
  echo
  entry "$v" "${v%"$suffix"}" "$(date -R -d "$d")"
done <<<"$older"
