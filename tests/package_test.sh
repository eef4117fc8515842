#!/bin/sh
# Installs the build into a DESTDIR staging area and checks what a user of the
# installed package meets: the files in place, the man page rendering without
# warnings, a program built with find_package(deployid) and one built with
# pkg-config both printing the same ID as the installed tool, and the .deb.
# Usage: package_test.sh <source dir> <build dir> <C++ compiler>
set -eu
src=$1 build=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=/opt/deployid
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >/dev/null
root=$work/stage$prefix
libdir=$(ls -d "$root"/lib*/cmake/deployid | sed 's|/cmake/deployid$||')
for f in bin/deployid share/man/man1/deployid.1 include/deploy/deploy_id_getter.h \
         include/deploy/error.h; do
  [ -e "$root/$f" ] || fail "not installed: $f"
done
ls "$libdir"/libdeployid.a "$libdir"/libdeployid.so >/dev/null 2>&1 ||
  ls "$libdir"/libdeployid.* >/dev/null 2>&1 || fail "the library is not installed"
for f in cmake/deployid/deployidConfig.cmake \
         cmake/deployid/deployidConfigVersion.cmake pkgconfig/deployid.pc; do
  [ -e "$libdir/$f" ] || fail "not installed: ${libdir#"$root"/}/$f"
done
echo "installed files: ok"

warnings=$(groff -man -ww -z "$root/share/man/man1/deployid.1" 2>&1) || fail "groff failed"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
echo "man page: renders without warnings"

# The installed header alone must compile as C++17: nothing from the source tree.
cmake -S "$src/tests/package" -B "$work/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root" >/dev/null || fail "find_package(deployid) failed"
cmake --build "$work/consumer" >/dev/null || fail "building against deployid::deploy failed"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs deployid) ||
  fail "pkg-config does not know deployid"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$work/pc-consumer" "$src/tests/package/consumer.cpp" $flags ||
  fail "building with pkg-config flags failed"
echo "consumers built: find_package and pkg-config ($flags)"

store=$work/store
# A shared library is found in the staging area, not where it will be installed.
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
by_cmake=$("$work/consumer/consumer" "$store")
by_tool=$("$root/bin/deployid" -dir "$store")
by_pc=$("$work/pc-consumer" "$store")
[ -n "$by_tool" ] || fail "the installed tool printed nothing"
[ "$by_cmake" = "$by_tool" ] || fail "find_package consumer printed $by_cmake, the tool $by_tool"
[ "$by_pc" = "$by_tool" ] || fail "pkg-config consumer printed $by_pc, the tool $by_tool"
echo "same ID from the tool and both consumers: $by_tool"

if command -v dpkg-deb >/dev/null 2>&1; then
  (cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null) || fail "cpack -G DEB failed"
  deb=$(ls "$work"/deb/deployid_*.deb)
  dev=$(ls "$work"/deb/deployid-dev_*.deb)
  dpkg-deb -c "$deb" >"$work/deb.list"
  dpkg-deb -c "$dev" >"$work/dev.list"
  grep -q ' \./usr/bin/deployid$' "$work/deb.list" || fail "$deb lacks /usr/bin/deployid"
  grep -q ' \./usr/share/man/man1/deployid\.1' "$work/deb.list" || fail "$deb lacks the man page"
  grep -q ' \./usr/include/deploy/deploy_id_getter\.h$' "$work/dev.list" || fail "$dev lacks the header"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer field"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description field"
  if ! readelf -l "$root/bin/deployid" | grep -q INTERP; then
    [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the static build's package has dependencies"
  fi
  echo "packages: $(basename "$deb") $(basename "$dev")"
else
  echo "dpkg-deb not installed: .deb not checked"
fi
