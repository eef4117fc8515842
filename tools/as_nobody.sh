#!/usr/bin/env bash
# Runs a command as nobody on a fresh clone of HEAD that nobody owns, as a
# contributor without root runs it, and checks what the test suite skipped
# there: every test that ctest reports skipped, and every case that a test
# skipped inside ("skipped case 'NAME': ..." in ctest's log), must be one of
# those listed. Fails when the command fails.
#
# Root works beside nobody here, so it opens nothing by name where nobody may
# write: the command's output reaches root through a pipe, root keeps its
# copy in a directory that only root may write, and ctest's log is read as
# nobody, without waiting on a FIFO.
#
# Usage: tools/as_nobody.sh [--env NAME=VALUE]... [--skips FILE] COMMAND   (as root)
#   COMMAND  run with bash -c at the top of the clone, in an empty
#            environment but HOME (a directory of nobody's), PATH and the
#            --env variables
#   FILE     the skips that are expected, one a line: "test NAME" or
#            "case NAME" (none without it)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need setpriv util-linux
need git git
usage() { sed -n '/^# Usage/,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
((EUID == 0)) || { echo "as_nobody: needs root (it runs the command as nobody)" >&2; exit 1; }
env_vars=() expected=()
while (($# > 1)); do
  case $1 in
    --env) [[ "$2" == ?*=* ]] || usage; env_vars+=("$2") ;;
    --skips) mapfile -t expected <"$2" ;;
    *) usage ;;
  esac
  shift 2
done
(($# == 1)) || usage
command=$1
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Root's, 0711: nobody passes through to its own directories but adds nothing here.
scratch=$(mktemp -d /var/tmp/deployid-nobody.XXXXXX)
trap 'rm -rf --one-file-system "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 0711 "$scratch"
mkdir "$scratch/home"
git clone -q . "$scratch/deployid"
chown -R 65534:65534 "$scratch/home" "$scratch/deployid"

echo "as_nobody: $command"
status=0
(cd "$scratch/deployid" &&
  exec "${as_nobody[@]}" env -i HOME="$scratch/home" PATH="$PATH" "${env_vars[@]}" bash -c "$command") 2>&1 |
  tee "$scratch/output" || status=$?
((status == 0)) || { echo "as_nobody: the command failed as nobody (status $status)"; exit 1; }

# nobody's own file, read as nobody; O_NONBLOCK, so that a FIFO there gives
# an end of file or an error, not a wait.
ctest_log=build/Testing/Temporary/LastTest.log
if ! cases=$(cd "$scratch/deployid" &&
    "${as_nobody[@]}" dd if="$ctest_log" iflag=nonblock status=none |
    sed -n "s/.*skipped case '\(.*\)': .*/case \1/p"); then
  echo "as_nobody: cannot read $ctest_log as nobody: did the command run ctest?"
  exit 1
fi
skipped=$(
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/test \1/p' "$scratch/output"
  [[ -z "$cases" ]] || echo "$cases"
)
unexpected=$(grep -v -x -F -f <(printf '%s\n' "${expected[@]}") <<<"$skipped" || true)
stale=$(printf '%s\n' "${expected[@]}")
[[ -z "$skipped" ]] || stale=$(grep -v -x -F -f <(printf '%s\n' "$skipped") <<<"$stale" || true)
if [[ -n "$unexpected" ]]; then
  echo "as_nobody: skipped, but not listed as expected:"
  echo "$unexpected"
  exit 1
fi
echo "as_nobody: skipped as expected: $(grep -c . <<<"$skipped")"
[[ -z "$stale" ]] || echo "as_nobody: listed as expected but not skipped (the list may go): $stale"
