#!/bin/sh
# Prints the N-th fenced block of language LANG (sh, cpp, ...) in the
# README's section "## SECTION", its subsections included. The checks that
# run the README's commands take them from here, so that they run exactly
# what the README says.
# Usage: tools/readme_block.sh SECTION N [LANG]   (LANG defaults to sh)
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: tools/readme_block.sh SECTION N [LANG]" >&2; exit 2; }
awk -v section="## $1" -v want="$2" -v lang="${3:-sh}" '
  /^## / { inside = ($0 == section) }
  inside && $0 == "```" lang { block++; in_block = (block == want); next }
  in_block && /^```$/ { found = 1; exit }
  in_block { print }
  END { if (!found) exit 4 }' README.md ||
  { echo "readme_block: README's \"$1\" has no ${3:-sh} block number $2" >&2; exit 1; }
