#!/usr/bin/env bash
# Static analysis: cppcheck and clang-tidy over the project's sources, with
# the configuration checked in beside them (.cppcheck-suppressions,
# .clang-tidy). Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need git git
need cppcheck cppcheck
need clang-tidy clang-tidy
need run-clang-tidy clang-tidy
need clang++ clang

# The files to check are the tracked ones; without that list there is
# nothing to vouch for.
mapfile -t main_files < <(git ls-files 'main.cpp' 'deploy/*.cpp' 'cli/*.cpp' 'tests/*.cpp')
mapfile -t fuzz_files < <(git ls-files 'fuzz/*.cpp')
if ((${#main_files[@]} == 0 || ${#fuzz_files[@]} == 0)); then
  echo "lint: git lists no sources here (not a git checkout?); nothing was checked" >&2
  exit 1
fi

sources=(main.cpp deploy cli fuzz tests)

echo "lint: cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
  --library=googletest --library=posix --inline-suppr --error-exitcode=1 --quiet \
  -I . --suppressions-list=.cppcheck-suppressions "${sources[@]}"

echo "lint: clang-tidy"
# clang-tidy reads the compile commands of a configured build: the default
# one for the tool, library and tests, the fuzz one for the fuzz targets.
[[ -f build/compile_commands.json ]] || cmake --preset default >/dev/null
[[ -f build-fuzz/compile_commands.json ]] || cmake --preset fuzz >/dev/null
status=0
run-clang-tidy -quiet -j 2 -p build "${main_files[@]}" >build/clang-tidy.log 2>&1 || status=1
run-clang-tidy -quiet -j 2 -p build-fuzz "${fuzz_files[@]}" >>build/clang-tidy.log 2>&1 || status=1
if ((status)) || grep -q -E '(warning|error): ' build/clang-tidy.log; then
  sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log | grep -E '(warning|error): ' -A 3 || cat build/clang-tidy.log
  echo "lint: clang-tidy found problems"
  exit 1
fi
echo "lint: clean"
