#!/bin/sh
# Prints the N-th command (1: build and print the ID, 2: the test suite) of
# the README's Quick start: the one line of the N-th ```sh block under
# "## Quick start". CI and tools/bare_debian.sh run the commands from here,
# so that they run exactly what the README says.
# Usage: tools/quickstart.sh N
set -eu
cd "$(dirname "$0")/.."
awk -v want="$1" '/^## /{ quick = ($0 == "## Quick start") }
  quick && /^```sh$/ { block++; lines = 0; next }
  quick && /^```$/ { if (block == want) { if (lines != 1) exit 3; found = 1 } }
  quick && block == want && !found && !/^```/ { print; lines++ }
  END { if (!found) exit 4 }' README.md ||
  { echo "quickstart: README's Quick start has no one-line sh block number $1" >&2; exit 1; }
