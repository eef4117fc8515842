#!/bin/sh
# Prints the N-th command block of a document: in the README (or FILE), the
# N-th fenced block of language LANG (sh, cpp, ...) in the section
# "## SECTION", its subsections included; in a man page (FILE ending in
# .1), the N-th .nf/.fi block below the heading .SH or .SS SECTION (an .SH
# with its .SS subsections), with the roff escapes \- \e \(aq \& undone. The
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
case $file in
  *.1)
    awk -v section="$1" -v want="$2" '
      function heading(line) { sub(/^\.S[HS] +/, "", line); gsub(/"/, "", line); return line }
      /^\.SH / { in_sh = (heading($0) == section); inside = in_sh; next }
      /^\.SS / { inside = in_sh || heading($0) == section; next }
      inside && /^\.nf$/ { block++; in_block = (block == want); next }
      in_block && /^\.fi$/ { found = 1; exit }
      in_block {
        gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\&/, ""); gsub(/\\e/, "\\")
        print
      }
      END { if (!found) exit 4 }' "$file" ;;
  *)
    awk -v section="## $1" -v want="$2" -v lang="${3:-sh}" '
      /^## / { inside = ($0 == section) }
      inside && $0 == "```" lang { block++; in_block = (block == want); next }
      in_block && /^```$/ { found = 1; exit }
      in_block { print }
      END { if (!found) exit 4 }' "$file" ;;
esac ||
  { echo "readme_block: $file's \"$1\" has no block number $2${3:+ of $3}" >&2; exit 1; }
