#!/usr/bin/env bash
# Runs the end-to-end tests with every run of the tool under valgrind's
# memcheck. The tool is built dynamically and without its arena operator new
# (the "memcheck" preset), so that memcheck sees every allocation. Any
# memcheck error changes the tool's exit status (99) and its stderr, which
# fails the test that ran it.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need valgrind valgrind
cmake --preset memcheck >/dev/null
cmake --build --preset memcheck >/dev/null
export DEPLOYID_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --track-origins=yes"
echo "memcheck: end-to-end tests with $DEPLOYID_TEST_WRAPPER"
# The race of many first runs tests the lock, not memory, and is far too slow
# under valgrind; it runs in the other builds.
build-memcheck/tests/deployid_test
build-memcheck/tests/store_robustness_test --gtest_filter='-*Concurrent*'
