#!/bin/sh
# Prints the N-th fenced block of language LANG (sh, cpp, ...) in the section
# "## SECTION" of the README (or of FILE), its subsections included. The
# checks that run the documented commands take them from here, so that they
# run exactly what the documents say.
# Usage: tools/readme_block.sh [--file FILE] SECTION N [LANG]   (LANG: sh)
set -eu
cd "$(dirname "$0")/.."
file=README.md
if [ "${1:-}" = --file ]; then
  file=$2
  shift 2
fi
[ $# -ge 2 ] || { echo "usage: tools/readme_block.sh [--file FILE] SECTION N [LANG]" >&2; exit 2; }
awk -v section="## $1" -v want="$2" -v lang="${3:-sh}" '
  /^## / { inside = ($0 == section) }
  inside && $0 == "```" lang { block++; in_block = (block == want); next }
  in_block && /^```$/ { found = 1; exit }
  in_block { print }
  END { if (!found) exit 4 }' "$file" ||
  { echo "readme_block: $file's \"$1\" has no ${3:-sh} block number $2" >&2; exit 1; }
