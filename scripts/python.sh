#!/usr/bin/env bash
# Prints the Python 3 to use: the first python3 on PATH that has
# `cryptography`, else Debian's own.
if command -v python3 >/dev/null 2>&1 && python3 -c 'import cryptography' 2>/dev/null; then
  command -v python3
else
  echo /usr/bin/python3
fi
