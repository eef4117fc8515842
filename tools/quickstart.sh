#!/bin/sh
# Prints the N-th command (1: build and print the ID, 2: the test suite) of
# the README's Quick start: the N-th sh block under "## Quick start", which
# must be one line. CI and tools/bare_debian.sh run the commands from here,
# so that they run exactly what the README says.
# Usage: tools/quickstart.sh N
set -eu
cd "$(dirname "$0")/.."
block=$(tools/readme_block.sh "Quick start" "$1") || exit 1
[ "$(printf '%s\n' "$block" | wc -l)" -eq 1 ] ||
  { echo "quickstart: README's Quick start block $1 is not one line" >&2; exit 1; }
printf '%s\n' "$block"
