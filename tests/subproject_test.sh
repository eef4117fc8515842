#!/bin/sh
# Programs of another project (tests/subproject) that link deployid's
# library: an executable, one that uses the C interface, a shared library
# with a program that links it, and a plugin with a program that loads it,
# each installed to the project's prefix and run from there without
# LD_LIBRARY_PATH, all printing one ID.
# One row of the table per run, how the project takes deployid:
#   installed         deployid installed to a private prefix, found with
#                     find_package
#   add_subdirectory  a copy of the sources in the project's build
#   FetchContent      fetched from a git clone of this tree (offline)
# and how it links:
#   static  the project's defaults; installed: this build tree's static
#           library (or one built here), installed with --strip
#   shared  the project configured with BUILD_SHARED_LIBS=ON: with
#           add_subdirectory deployid still builds its library static; with
#           FetchContent the project asks for a shared one (DEPLOYID_SHARED),
#           whose runtime part its install then holds; installed: deployid
#           built with BUILD_SHARED_LIBS=ON, its libdir an absolute path
#           outside its prefix, installed with --strip, its tool running from
#           there and its library exporting the public API alone (the C
#           interface too, which the README's Python example then calls
#           where python3 is installed).
#   exported  the project's defaults, and a static library of its own that
#           links deployid::deploy PRIVATE, exported with install(EXPORT):
#           deployid taken with DEPLOYID_INSTALL_LIBRARY=ON, which installs
#           the library, headers and CMake package alone (none where
#           installed); a project downstream (tests/subproject/downstream)
#           then finds the project's package and runs its library.
# Inside the project's build deployid leaves the project's own things alone:
# its build type (the project's code keeps its asserts), its build directory
# (no compile commands; neither the tool, its front end nor the man page
# built), its install and CPack packages (nothing of deployid's but a shared
# library asked for, or what DEPLOYID_INSTALL_LIBRARY installs), its target
# names (it has one named deploy), and its include path (only deployid's
# installed headers are on it). The project's shared library and plugin
# export what their own code does alone, nothing of deployid's, and the
# plugin, once closed, leaves nothing of itself or libdeployid mapped.
# Usage: subproject_test.sh installed|add_subdirectory|FetchContent static|shared|exported
#          <source dir> <C++ compiler> <deployid build dir>
set -eu
. "$(dirname "$0")/lib.sh"
how=$1 linkage=$2 src=$3 cxx=$4 deployid_build=$5
[ -z "${DEPLOYID_TEST_WRAPPER:-}" ] || skip "builds and runs programs for this machine"
skip_builds_if_asked
need nm binutils
need readelf binutils
need objdump binutils
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
stage=$work/stage
store=$work/store

# The arguments that configure the project, built up in "$@".
set -- -DCMAKE_CXX_COMPILER="$cxx"
case $linkage in
  static) ;;
  shared) set -- "$@" -DBUILD_SHARED_LIBS=ON ;;
  exported)
    set -- "$@" -DPARENT_EXPORT=ON
    [ "$how" = installed ] || set -- "$@" -DDEPLOYID_INSTALL_LIBRARY=ON ;;
  *) fail "unknown linkage $linkage (static, shared, exported)" ;;
esac

# deployid's library in the project's programs: static or shared.
deployid_shared=0
case $how in
  installed)
    prefix=$work/opt/deployid
    if [ "$linkage" != shared ] && [ -f "$deployid_build/libdeployid.a" ]; then
      cmake --install "$deployid_build" --prefix "$prefix" --strip >/dev/null ||
        fail "installing $deployid_build failed"
      set -- "$@" -DCMAKE_PREFIX_PATH="$prefix"
    else
      options=-DDEPLOYID_SHARED=OFF libdir=lib
      if [ "$linkage" = shared ]; then
        options=-DBUILD_SHARED_LIBS=ON libdir=$work/opt/deployid-lib deployid_shared=1
      fi
      cmake -S "$src" -B "$work/deployid" -DCMAKE_BUILD_TYPE=Release -DDEPLOYID_BUILD_TESTS=OFF \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" \
        "$options" >"$work/log" 2>&1 || { cat "$work/log"; fail "configuring deployid failed"; }
      cmake --build "$work/deployid" -j2 >"$work/log" 2>&1 || { cat "$work/log"; fail "building deployid failed"; }
      cmake --install "$work/deployid" --strip >"$work/log" 2>&1 ||
        { cat "$work/log"; fail "cmake --install --strip of deployid failed"; }
      set -- "$@" -Ddeployid_DIR="$(cd "$prefix" && cd "$libdir" && pwd)/cmake/deployid"
    fi
    if [ $deployid_shared = 1 ]; then
      # Its own tool runs from the private prefix.
      id=$("$prefix/bin/deployid" -dir "$store") || fail "deployid's installed tool failed"
      is_uuid_v4 "$id" || fail "deployid's installed tool printed '$id'"
      need pkg-config pkgconf
      pc_libdir=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=libdir deployid)
      pc_includedir=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=includedir deployid)
      [ "$pc_libdir" = "$libdir" ] && [ "$pc_includedir" = "$prefix/include" ] ||
        fail "deployid.pc says libdir=$pc_libdir includedir=$pc_includedir"
      # The shared library exports the public API alone, every symbol of it
      # under the version DEPLOYID_1: deployid_get, the getter, the error's
      # functions and the four settings.
      # (objdump -T: address, flags, section, size, version, name; the
      # version's own *ABS* symbol left out.)
      exported=$(objdump -T "$libdir/libdeployid.so.1" |
        awk 'NF >= 6 && $0 !~ /\*UND\*|\*ABS\*/ { print $NF "@" $(NF - 1) }' | LC_ALL=C sort | tr '\n' ' ')
      public=""
      for symbol in deployid_get _ZN6deploy13DescribeErrnoB5cxx11Ei \
          _ZN6deploy5Error5PlainESt17basic_string_viewIcSt11char_traitsIcEEi \
          _ZN6deploy5Error13NoRandomBytesESt17basic_string_viewIcSt11char_traitsIcEEi \
          _ZN6deploy5Error7IOErrorESt17basic_string_viewIcSt11char_traitsIcEES4_i \
          _ZN6deploy5Error7IOErrorESt17basic_string_viewIcSt11char_traitsIcEES4_iS4_ \
          _ZN6deploy13SYS_UUID_FILEB5cxx11E _ZN6deploy17MY_UUID_FILE_NAMEB5cxx11E \
          _ZN6deploy17MY_UUID_FILE_PATHB5cxx11E _ZN6deploy19MY_UUID_FILE_PREFIXB5cxx11E \
          _ZNK6deploy14DeployIdGetter14GetSetDeployIDB5cxx11Ev _ZNK6deploy5Error7messageB5cxx11Ev; do
        public="$public $symbol@DEPLOYID_1"
      done
      public="$(printf '%s\n' $public | LC_ALL=C sort | tr '\n' ' ')"
      [ "$exported" = "$public" ] || fail "libdeployid.so exports $exported, not the public API alone: $public"
      echo "deployid built with BUILD_SHARED_LIBS=ON, installed with --strip to $prefix (libdir $libdir):" \
        "its tool printed $id there, its .pc file names both directories, its library exports the public API alone"
      # The README's Python example, run as written, with the library
      # found as the loader finds it.
      if command -v python3 >/dev/null 2>&1; then
        by_python=$(LD_LIBRARY_PATH=$libdir python3 -c "$("$src/tools/readme_block.sh" "The library" 1 python)" \
          "$store") || fail "the README's Python example failed"
        [ "$by_python" = "$id" ] || fail "the README's Python example printed $by_python, the tool $id"
        # It declares the C types, so that the two size_t arguments do not
        # go as C int.
        LD_LIBRARY_PATH=$libdir python3 -c 'import ctypes, sys
block = sys.argv[1]
sys.argv = [sys.argv[0], sys.argv[2]]
namespace = {}
exec(block, namespace)
f = namespace["lib"].deployid_get
assert f.argtypes == [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t], f.argtypes
assert f.restype == ctypes.c_int, f.restype' "$("$src/tools/readme_block.sh" "The library" 1 python)" "$store" >/dev/null ||
          fail "the README's Python example does not declare deployid_get's argument and result types"
        echo "the README's Python example (ctypes, its argument and result types declared) printed the same ID"
      else
        echo "skipped case 'Python example': python3 is not installed (apt-get install python3)"
      fi
    fi ;;
  add_subdirectory) set -- "$@" -DDEPLOYID_SOURCE="$src" ;;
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
    set -- "$@" -DDEPLOYID_GIT="$work/clone" -DDEPLOYID_GIT_TAG="$(git -C "$work/clone" rev-parse HEAD)"
    if [ "$linkage" = shared ]; then
      set -- "$@" -DDEPLOYID_SHARED=ON
      deployid_shared=1
    fi ;;
  *) fail "unknown way $how (installed, add_subdirectory, FetchContent)" ;;
esac

# The parent sets no build type; CMake would take one from the environment.
env -u CMAKE_BUILD_TYPE -u CMAKE_EXPORT_COMPILE_COMMANDS \
  cmake -S "$src/tests/subproject" -B "$build" "$@" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "configuring the parent failed"; }
grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$build/CMakeCache.txt" ||
  fail "the parent's build type was set: $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt")"
[ ! -e "$build/compile_commands.json" ] || fail "compile_commands.json appeared in the parent's build"
grep -q '^set(CPACK_PACKAGE_NAME "parent")' "$build/CPackConfig.cmake" ||
  fail "the parent's CPack settings changed: $(grep "^set(CPACK_PACKAGE_NAME" "$build/CPackConfig.cmake")"
echo "configured ($how, $linkage): build type, compile commands and CPack settings the parent's own"

# no_leaks.cpp fails the build for a build type or an include path set by deployid.
cmake --build "$build" -j2 >"$work/log" 2>&1 || { cat "$work/log"; fail "building the parent failed"; }
if [ "$how" != installed ]; then
  libraries=$(cd "$build" && find . -name 'libdeployid.*' ! -name '*.cmake')
  case $deployid_shared:$libraries in
    0:*.a) ;;
    1:*.so*) ;;
    *) fail "deployid's library in the parent's build: '$libraries'" ;;
  esac
  # (FetchContent's copy of the sources is below _deps/deployid-src.)
  built=$(find "$build" -path "$build/_deps/deployid-src" -prune -o -type f \
    \( -name deployid -o -name 'libdeployid_cli*' -o -name 'deployid.1*' \) -print)
  [ -z "$built" ] || fail "the parent's build made what it did not ask for: $built"
fi

cmake --install "$build" --prefix "$stage" >/dev/null
expected="./bin/parent ./bin/parent_c_interface ./bin/parent_loader ./bin/parent_shared"
expected="$expected ./lib/libparent_getter.so ./lib/parent_plugin.so"
if [ "$how" = FetchContent ] && [ $deployid_shared = 1 ]; then
  expected="$expected ./lib/libdeployid.so.1 ./lib/libdeployid.so.1.0.0"
fi
if [ "$linkage" = exported ]; then
  expected="$expected ./lib/libparent_static.a ./lib/cmake/parent/parentConfig.cmake"
  expected="$expected ./lib/cmake/parent/parentTargets.cmake ./lib/cmake/parent/parentTargets-noconfig.cmake"
  if [ "$how" != installed ]; then
    expected="$expected ./include/deployid/deploy_id.h ./include/deployid/deploy_id_getter.h ./include/deployid/error.h"
    expected="$expected ./lib/libdeployid.a ./lib/cmake/deployid/deployidConfig.cmake"
    expected="$expected ./lib/cmake/deployid/deployidConfigVersion.cmake ./lib/cmake/deployid/deployidTargets.cmake"
    expected="$expected ./lib/cmake/deployid/deployidTargets-noconfig.cmake"
  fi
fi
# shellcheck disable=SC2086
expected=$(printf '%s\n' $expected | LC_ALL=C sort | tr '\n' ' ')
installed=$(cd "$stage" && find . ! -type d | LC_ALL=C sort | tr '\n' ' ')
[ "$installed" = "$expected" ] || fail "the parent's install holds $installed, not $expected"

# Run from the prefix, with nothing but their own run paths to find libraries.
unset LD_LIBRARY_PATH
by_exe=$("$stage/bin/parent" "$store") || fail "the installed executable failed"
by_c_interface=$("$stage/bin/parent_c_interface" "$store") || fail "the installed user of the C interface failed"
by_shared=$("$stage/bin/parent_shared" "$store") || fail "the program linking the installed shared library failed"
by_plugin=$("$stage/bin/parent_loader" "$stage/lib/parent_plugin.so" "$store") ||
  fail "the program loading the installed plugin failed"
is_uuid_v4 "$by_exe" || fail "the installed executable printed '$by_exe'"
[ "$by_shared" = "$by_exe" ] && [ "$by_plugin" = "$by_exe" ] && [ "$by_c_interface" = "$by_exe" ] ||
  fail "the executable printed $by_exe, the shared library $by_shared, the plugin $by_plugin," \
    "the C interface $by_c_interface"
# The shared library and the plugin export no symbol that their own code
# does not export alone: nothing of deployid's, no deploy:: symbol, no
# instantiation of the C++ library. (Linking deployid may hide some of the
# code's own instantiations: ones that deployid's objects hold hidden.)
nm -D --defined-only "$build/parent_plugin_alone.so" | awk '{ print $NF }' | LC_ALL=C sort >"$work/own"
for library in libparent_getter.so parent_plugin.so; do
  if [ $deployid_shared = 1 ]; then
    readelf -d "$stage/lib/$library" | grep -q 'NEEDED.*\[libdeployid\.so\.1\]' ||
      fail "$library does not link the shared libdeployid"
  fi
  nm -D --defined-only "$stage/lib/$library" | awk '{ print $NF }' | LC_ALL=C sort >"$work/exported"
  grep -q -x parent_print_id "$work/exported" || fail "$library does not export parent_print_id"
  added=$(LC_ALL=C comm -23 "$work/exported" "$work/own")
  [ -z "$added" ] || fail "$library exports what its own code alone does not:" $added
done
echo "installed to a prefix: the executables (C++ and C interface), the shared library and the plugin" \
  "printed $by_exe"

if [ "$linkage" = exported ]; then
  # Downstream: the parent's package, and through it deployid's, from the
  # parent's prefix (or, installed, deployid's own).
  prefixes=$stage
  [ "$how" != installed ] || prefixes="$stage;$prefix"
  cmake -S "$src/tests/subproject/downstream" -B "$work/downstream" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefixes" >"$work/log" 2>&1 || { cat "$work/log"; fail "configuring downstream failed"; }
  cmake --build "$work/downstream" >"$work/log" 2>&1 || { cat "$work/log"; fail "building downstream failed"; }
  by_downstream=$("$work/downstream/downstream" "$store") || fail "the downstream program failed"
  [ "$by_downstream" = "$by_exe" ] || fail "the downstream program printed $by_downstream, not $by_exe"
  echo "downstream: the parent's exported static library, found with its package, printed $by_exe"
fi

if [ "$how" != installed ]; then
  (cd "$build" && cpack -G TGZ >"$work/log" 2>&1) || { cat "$work/log"; fail "cpack failed"; }
  packed=$(tar -tzf "$build"/parent-0.1-*.tar.gz | grep -v '/$' | sed 's|^[^/]*/|./|' | LC_ALL=C sort | tr '\n' ' ')
  [ "$packed" = "$expected" ] || fail "the parent's package holds $packed, not $expected"
  echo "packed: what the parent installs, nothing else"
fi
