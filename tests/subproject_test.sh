#!/bin/sh
# deployid's library inside another project's build (tests/subproject), taken
# with add_subdirectory or with FetchContent from a git clone of this tree
# (offline): the parent builds and runs a program against deployid::deploy,
# and deployid leaves the parent's own things alone: its build type (the
# parent's code keeps its asserts), its build directory (no compile commands;
# neither the tool, its front end nor the man page built), its install and
# its CPack packages (nothing of deployid's in either), its target names (it
# has one named deploy), and its include path (only deployid's installed
# headers are on it).
# Usage: subproject_test.sh add_subdirectory|FetchContent <source dir> <C++ compiler>
set -eu
. "$(dirname "$0")/lib.sh"
how=$1 src=$2 cxx=$3
[ -z "${DEPLOYID_TEST_WRAPPER:-}" ] || skip "builds and runs a program for this machine"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build

case $how in
  add_subdirectory) take=-DDEPLOYID_SOURCE=$src ;;
  FetchContent)
    need git git
    git -C "$src" rev-parse --git-dir >/dev/null 2>&1 ||
      skip "$src is not a git checkout: no clone to fetch from"
    # The tree as it is now, tracked and new files, committed in a clone.
    (cd "$src" && git ls-files --cached --others --exclude-standard) | while IFS= read -r f; do
      [ -e "$src/$f" ] || continue
      mkdir -p "$work/clone/$(dirname "$f")"
      cp -p "$src/$f" "$work/clone/$f"
    done
    git -C "$work/clone" init -q
    git -C "$work/clone" add -A
    git -C "$work/clone" -c user.name=test -c user.email=test@invalid commit -q -m snapshot
    take="-DDEPLOYID_GIT=$work/clone -DDEPLOYID_GIT_TAG=$(git -C "$work/clone" rev-parse HEAD)" ;;
  *) fail "unknown way $how (add_subdirectory, FetchContent)" ;;
esac

# The parent sets no build type; CMake would take one from the environment.
# shellcheck disable=SC2086
env -u CMAKE_BUILD_TYPE -u CMAKE_EXPORT_COMPILE_COMMANDS \
  cmake -S "$src/tests/subproject" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" $take \
  >"$work/log" 2>&1 || { cat "$work/log"; fail "configuring the parent failed"; }
grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$build/CMakeCache.txt" ||
  fail "the parent's build type was set: $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt")"
[ ! -e "$build/compile_commands.json" ] || fail "compile_commands.json appeared in the parent's build"
grep -q '^set(CPACK_PACKAGE_NAME "parent")' "$build/CPackConfig.cmake" ||
  fail "the parent's CPack settings changed: $(grep "^set(CPACK_PACKAGE_NAME" "$build/CPackConfig.cmake")"
echo "configured by $how: build type, compile commands and CPack settings the parent's own"

# no_leaks.cpp fails the build for a build type or an include path set by deployid.
cmake --build "$build" -j2 >"$work/log" 2>&1 || { cat "$work/log"; fail "building the parent failed"; }
[ -n "$(find "$build" -name 'libdeployid.*')" ] || fail "the library was not built"
# (FetchContent's copy of the sources is below _deps/deployid-src.)
built=$(find "$build" -path "$build/_deps/deployid-src" -prune -o -type f \
  \( -name deployid -o -name 'libdeployid_cli*' -o -name 'deployid.1*' \) -print)
[ -z "$built" ] || fail "the parent's build made what it did not ask for: $built"
id=$("$build/parent" "$work/store") || fail "the parent's program failed"
[ -n "$id" ] && [ "$(printf '%s\n' "$id" | wc -l)" -eq 1 ] || fail "the parent's program printed '$id'"
echo "built: the library alone, the parent's code with asserts and only deployid's installed headers;" \
  "its program printed $id"

cmake --install "$build" --prefix "$work/stage" >/dev/null
installed=$(cd "$work/stage" && find . ! -type d)
[ "$installed" = ./bin/parent ] || fail "the parent's install holds more than bin/parent: $installed"
(cd "$build" && cpack -G TGZ >"$work/log" 2>&1) || { cat "$work/log"; fail "cpack failed"; }
packed=$(tar -tzf "$build"/parent-0.1-*.tar.gz | grep -v '/$')
case $packed in
  */bin/parent) ;;
  *) fail "the parent's package holds more than bin/parent: $packed" ;;
esac
echo "installed and packed: bin/parent alone"

