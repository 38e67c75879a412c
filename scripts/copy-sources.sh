#!/usr/bin/env bash
# Copies the sources at SRC into DEST: in a git checkout, the files git tracks and the
# untracked ones it does not ignore, as they are in the working tree (a tracked file deleted
# but not yet committed is left out); in a tree without git (a release's tarball), all of it
# but the build folders and dist/.
# usage: scripts/copy-sources.sh SRC DEST
set -euo pipefail
src=$(cd "${1:?usage: $0 SRC DEST}" && pwd)
dest=${2:?usage: $0 SRC DEST}
mkdir -p "$dest"
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done | tar --null --no-recursion -T - -cf -) | tar -C "$dest" -xf -
else
  tar -C "$src" --anchored --exclude='./build*' --exclude=./dist -cf - . | tar -C "$dest" -xf -
fi
