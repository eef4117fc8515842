#!/usr/bin/env bash
# The directory below which every test of the suite makes its temporary
# files (TMPDIR for the scripts; the test programs have it compiled in).
# ctest runs "setup DIR" before the first test and "check DIR" after the
# last: the check fails when a test left anything there, and removes the
# directory either way, so that the suite leaves /tmp as it found it.
# Usage: tests/suite_tmp.sh setup|check DIR
set -euo pipefail
. "$(dirname "$0")/../tools/mounts.sh"
[[ $# -eq 2 ]] || { echo "usage: $0 setup|check DIR" >&2; exit 2; }
what=$1 dir=$2

# Removes DIR, which this user owns: directories that a test made
# unreadable are opened up first, no symbolic link is followed, and nothing
# is deleted while anything is mounted below it.
remove() {
  find "$dir" -type d ! -perm -u=rwx -exec chmod u+rwx {} \;
  remove_tree "$dir"
}

# Only a directory of this user's is ever used or removed: the name is
# known in advance, so anyone could have put something there.
owned() {
  [[ -d "$dir" && ! -L "$dir" && "$(stat -c %u "$dir")" == "$(id -u)" ]] ||
    { echo "FAIL: $dir is not a directory of this user's: $(ls -ld "$dir" 2>&1)"; exit 1; }
}

case $what in
  setup)
    if [[ -e "$dir" || -L "$dir" ]]; then
      owned
      echo "removing $dir, left by a run that did not finish"
      remove
    fi
    mkdir -m 0755 "$dir"
    echo "the tests work below $dir" ;;
  check)
    owned
    left=$(cd "$dir" && find . -mindepth 1 | sort)
    remove
    if [[ -n "$left" ]]; then
      echo "FAIL: the tests left behind, in $dir:"
      echo "$left" | head -n 50
      exit 1
    fi
    echo "nothing left behind in $dir" ;;
  *) echo "usage: $0 setup|check DIR" >&2; exit 2 ;;
esac
