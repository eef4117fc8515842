#!/usr/bin/env bash
# Runs the end-to-end tests with every run of the tool under valgrind's
# memcheck. The tool is built dynamically and without its arena operator new
# (the "memcheck" preset), so that memcheck sees every allocation. Any
# memcheck error changes the tool's exit status (99), which fails the test
# that ran it, and is printed from valgrind's logs, which fail the run too.
# valgrind runs without --track-origins=yes, which costs a fifth of the
# time; a program that fails, or all of them if the logs hold findings
# while none failed, runs again with it, so that the findings say where an
# uninitialised value came from.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need valgrind valgrind
cmake --preset memcheck >/dev/null
# Only what runs here: the tool and the end-to-end tests.
cmake --build --preset memcheck --target deployid_tool deployid_test store_links_test store_robustness_test >/dev/null
# valgrind writes to a log of its own, since 3.19 warns on standard error of
# every openat2(2), which it does not know (it fails the call with ENOSYS,
# and the tool walks its paths as on kernels without it: that fallback is
# what runs here). The tests also run the tool as other users (nobody and
# more), whose valgrind must write there too: the log is a FIFO that any
# user may write, in a directory of root's that others may pass through but
# not change, and root reads it into a file there. So no name that root
# opens is in a directory that another user may write.
logs=$(mktemp -d /tmp/deployid-memcheck.XXXXXX)
trap 'rm -rf "$logs"' EXIT
chmod 0711 "$logs"
mkfifo -m 0622 "$logs/fifo"
# A writer of root's own, held while the programs run, so that the reader
# sees no end of file between runs.
start_reader() {
  exec 3<>"$logs/fifo"
  cat "$logs/fifo" >>"$logs/log" 3>&- &
  reader=$!
}
stop_reader() { exec 3>&-; wait "$reader"; }
wrapper="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --log-file=$logs/fifo"
# The race of many first runs tests the lock, not memory, and is far too slow
# under valgrind; it runs in the other builds.
runs=(
  "build-memcheck/tests/deployid_test"
  "build-memcheck/tests/store_links_test"
  "build-memcheck/tests/store_robustness_test --gtest_filter=-*Concurrent*"
)
# run_all WRAPPER INDEX...: runs those programs side by side, one a core,
# each one's output shown when it ends; leaves the indexes of those that
# failed in "failed".
failed=()
run_all() {
  local i pids=() run
  export DEPLOYID_TEST_WRAPPER=$1
  shift
  echo "memcheck: end-to-end tests with $DEPLOYID_TEST_WRAPPER"
  start_reader
  for i in "$@"; do
    read -r -a run <<<"${runs[i]}"  # split into words, no pathname expansion
    "${run[@]}" >"build-memcheck/run$i.log" 2>&1 3>&- &
    pids[i]=$!
  done
  failed=()
  for i in "$@"; do
    wait "${pids[i]}" || { failed+=("$i"); echo "memcheck: failed: ${runs[i]}"; }
    cat "build-memcheck/run$i.log"
  done
  stop_reader
}
# Findings are "==PID==" lines; "--PID--" lines are valgrind's own notes.
# Shown also when a program failed: exit status 99 is a finding.
findings() { grep -v -E '^--[0-9]+-- ' "$logs/log"; }
: >"$logs/log"
run_all "$wrapper" "${!runs[@]}"
if ((${#failed[@]})) || findings >/dev/null; then
  ((${#failed[@]})) || failed=("${!runs[@]}")
  again=()
  for i in "${failed[@]}"; do again+=("${runs[i]%% *}"); done
  echo "memcheck: once more with --track-origins=yes, which shows where an uninitialised value came from:" \
    "${again[*]}"
  mv "$logs/log" "$logs/first"
  : >"$logs/log"
  run_all "${wrapper/ --log-file/ --track-origins=yes --log-file}" "${failed[@]}"
  # The first run's findings where the second had none (one that comes and
  # goes).
  findings || { mv "$logs/first" "$logs/log" && findings; } || true
  echo "memcheck: valgrind reported the findings above, or a program failed"
  exit 1
fi
echo "memcheck: no findings"
