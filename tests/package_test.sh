#!/bin/sh
# What a user of the installed package meets, and what a distribution checks:
# - a DESTDIR install: every file in place and none of Debian's, the man
#   page rendering without warnings; programs built with find_package
#   (deployid::deploy, and deployid::deployid from a C project), with pkg-config in C++
#   and in C (cc), and with libc++ through the C interface, all printing the
#   same ID as the installed tool; the C++ headers stopping a build with
#   libc++ or the old string ABI; a plugin (g++ -shared -fPIC) linking the
#   static library, exporting nothing of it; a cross toolchain keeping the
#   consumer's root paths;
#   installs to a relative DESTDIR and --prefix;
# - the Debian and RPM packages built for /usr with nothing set by the caller,
#   as a table of {umask 022, 077, 002} x {two source directories}: from the
#   source directory under umask 022 (configured as a 32-bit machine where
#   the kernel can seem one), from a copy of it in a path with a blank
#   (owned by nobody where this is root: a checkout of another user) under
#   umask 077, and from that tree again under umask 002, all byte-identical,
#   with 0755 directories; every file in its place (the library and .pc file
#   in the multiarch directory in the .deb, in /usr/lib64 or /usr/lib in the
#   .rpm), the fields right, and lintian (--pedantic) and rpmlint reporting
#   nothing (tools/lint.sh lints the packages of the documented options
#   -DDEPLOYID_PIE=ON and -DDEPLOYID_STATIC=OFF too); the release archive
#   named for the compiler's target; the .pc file right where the tree is
#   installed to another prefix;
# - the source tarball the same bytes from two snapshots with different file
#   times, holding the files that git tracks alone (none of a checkout's
#   untracked files), and the packages built from it the same as those from
#   git;
# - the .rpms installed into an empty root: the tool there printing one ID
#   twice, its library without debug sections, programs built against the
#   installed -devel with find_package and pkg-config printing it too, and
#   `rpm -e` removing every file of theirs and leaving the store alone
#   (skipped where rpm is missing);
# - no packages from a shared-library build, nor from a checkout whose commit
#   git cannot read, nor .rpms from a path with a blank.
# Usage: package_test.sh <source dir> <build dir> <C++ compiler> <version>
set -eu
. "$(dirname "$0")/lib.sh"
src=$1 build=$2 cxx=$3 version=$4
[ -z "${DEPLOYID_TEST_WRAPPER:-}" ] ||
  skip "builds and runs programs for this machine; tools/cross.sh checks the packages of a cross build"
skip_builds_if_asked
need groff groff-base
need pkg-config pkgconf
need dpkg-deb dpkg
need readelf binutils
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

# --- a DESTDIR install -----------------------------------------------------------
prefix=/opt/deployid
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >/dev/null
root=$work/stage$prefix
pc=$(find "$root" -name deployid.pc)
[ -n "$pc" ] || fail "not installed: pkgconfig/deployid.pc"
libdir=$(dirname "$(dirname "$pc")")
for f in bin/deployid share/man/man1/deployid.1.gz include/deployid/deploy_id.h \
         include/deployid/deploy_id_getter.h include/deployid/error.h share/doc/deployid/LICENSE \
         share/doc/deployid/README.md "${libdir#"$root"/}/cmake/deployid/deployidConfig.cmake" \
         "${libdir#"$root"/}/cmake/deployid/deployidConfigVersion.cmake"; do
  [ -e "$root/$f" ] || fail "not installed: $f"
done
ls "$libdir"/libdeployid.* >/dev/null 2>&1 || fail "the library is not installed"
# The headers' directory is the project's name, not the generic deploy/.
[ ! -e "$root/include/deploy" ] || fail "headers installed in include/deploy: $(ls "$root/include/deploy")"
# Debian's files are the .debs' alone.
debian=$(cd "$root" && find . -path ./share/lintian -o -path ./share/doc/deployid-dev -o -name copyright \
  -o -name changelog.gz)
[ -z "$debian" ] || fail "a plain install holds Debian's files:" $debian
echo "installed files: ok"

# A relative DESTDIR and a relative --prefix: below the working directory,
# where CMake's own rules put them, with 0755 directories under umask 077
# (the staging directory itself is the caller's).
rel=$work/relative
mkdir "$rel"
for how in "DESTDIR=staged --prefix /opt/did" "--prefix relpfx"; do
  (cd "$rel" && umask 077 && case $how in
      DESTDIR=*) DESTDIR=staged timeout 60 cmake --install "$build" --prefix /opt/did ;;
      *) timeout 60 cmake --install "$build" --prefix relpfx ;;
    esac) >"$work/relative.log" 2>&1 ||
    fail "cmake --install with $how failed (status $?, 124: it hung): $(tail -5 "$work/relative.log")"
done
for f in staged/opt/did/bin/deployid relpfx/bin/deployid staged/opt/did/include/deployid/deploy_id_getter.h \
         relpfx/include/deployid/deploy_id_getter.h; do
  [ -f "$rel/$f" ] || fail "not installed below the working directory: $f"
done
dirs=$(find "$rel/staged/opt" "$rel/relpfx" -type d ! -perm 0755)
[ -z "$dirs" ] || fail "directories not 0755 after a relative install under umask 077: $dirs"
echo "relative DESTDIR and --prefix: installed below the working directory, 0755 directories"

# As man(1) renders it for a terminal, tables (tbl) included.
warnings=$(gzip -dc "$root/share/man/man1/deployid.1.gz" | groff -t -man -Tutf8 -ww -z 2>&1) ||
  fail "groff failed"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
gzip -dc "$root/share/man/man1/deployid.1.gz" | grep -q "^\.TH DEPLOYID 1 .* \"deployid $version\"" ||
  fail "the man page does not name version $version in its .TH line"
echo "man page: renders without warnings, names version $version"

# The installed headers alone must compile, as C++17 and as C: nothing from
# the source tree. A C++ and a C project (no C++ in it) find the package
# and take the library under each of its names.
cmake -S "$src/tests/package" -B "$work/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root" -DDEPLOYID_VERSION="$version" >/dev/null || fail "find_package(deployid) failed"
cmake --build "$work/consumer" >/dev/null || fail "building against deployid::deploy failed"
include_dirs=$(sed -n 's/^ *INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"$/\1/p' \
  "$libdir/cmake/deployid/deployidTargets.cmake")
[ "$include_dirs" = '${_IMPORT_PREFIX}/include' ] ||
  fail "the exported target's include directories are $include_dirs"
cmake -S "$src/tests/package/c" -B "$work/c-project" -DCMAKE_PREFIX_PATH="$root" >/dev/null ||
  fail "find_package(deployid) from a C project failed"
cmake --build "$work/c-project" >"$work/c-project.log" 2>&1 ||
  fail "a C project building against deployid::deployid failed: $(tail -5 "$work/c-project.log")"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs deployid) ||
  fail "pkg-config does not know deployid"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$work/pc-consumer" "$src/tests/package/consumer.cpp" $flags ||
  fail "building with pkg-config flags failed"
# A plugin: it exports nothing that its own code does not export without
# the library (whose symbols are left undefined there).
# shellcheck disable=SC2086
"$cxx" -std=c++17 -shared -fPIC -o "$work/plugin.so" "$src/tests/subproject/print_id.cpp" $flags ||
  fail "a plugin (-shared -fPIC) cannot link the static library"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -shared -fPIC -o "$work/plugin-alone.so" "$src/tests/subproject/print_id.cpp" \
  $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags deployid) || fail "the plugin's code alone does not build"
for plugin in plugin plugin-alone; do
  nm -D --defined-only "$work/$plugin.so" | awk '{ print $NF }' | LC_ALL=C sort >"$work/$plugin.exports"
done
added=$(LC_ALL=C comm -23 "$work/plugin.exports" "$work/plugin-alone.exports")
[ -z "$added" ] || fail "the plugin exports what its own code alone does not:" $added
need cc gcc
# shellcheck disable=SC2086
cc -o "$work/c-consumer" "$src/tests/package/consumer.c" $flags || fail "building a C program with cc failed"
echo "consumers built: find_package, pkg-config ($flags) in C++ and in C with cc, and a plugin"

# Other C++ libraries and string ABIs: the C++ headers stop their build with
# a message that points to the C interface, which serves them. A program of
# LLVM's libc++, given by hand as the compiler is GCC (headers and
# libraries), and with clang++ -stdlib=libc++ where clang is installed,
# which reads -lstdc++ as its own library: there libstdc++ goes by its file
# name, as deploy_id.h says.
abi_message="use its C interface, <deployid/deploy_id.h>"
# libc++'s headers: Debian 12 links them to /usr/include/c++/v1, Debian 11
# has them below its LLVM's directory only, with the libraries beside them.
libcxx="" libcxx_libs=""
for dir in /usr/include/c++/v1 $(ls -d /usr/lib/llvm-*/include/c++/v1 2>/dev/null | sort -r -V); do
  if [ -f "$dir/string" ]; then
    libcxx=$dir
    [ "$dir" = /usr/include/c++/v1 ] || libcxx_libs="-L${dir%/include/c++/v1}/lib -Wl,-rpath,${dir%/include/c++/v1}/lib"
    break
  fi
done
abis=-D_GLIBCXX_USE_CXX11_ABI=0
libcxx_programs=""
if [ -n "$libcxx" ]; then
  abis="$abis libc++"
  libcxx_programs="$work/libcxx-consumer"
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 -nostdinc++ -isystem "$libcxx" -o "$work/libcxx-consumer" \
    "$src/tests/package/c_interface_consumer.cpp" $flags $libcxx_libs -nodefaultlibs -lc++ -lc++abi -lm -lc \
    -lgcc_s -lgcc ||
    fail "building a libc++ program that uses the C interface failed"
  if command -v clang++ >/dev/null 2>&1; then
    libcxx_programs="$libcxx_programs $work/clang-libcxx-consumer"
    # shellcheck disable=SC2086
    clang++ -std=c++17 -stdlib=libc++ -o "$work/clang-libcxx-consumer" \
      "$src/tests/package/c_interface_consumer.cpp" $flags -l:libstdc++.so.6 ||
      fail "building a libc++ program with clang++ -stdlib=libc++ failed"
  fi
  for program in $libcxx_programs; do
    readelf -d "$program" | grep -q 'NEEDED.*\[libc++\.so' || fail "$program does not use libc++"
  done
else
  echo "skipped case 'libc++ programs': libc++ is not installed (apt-get install libc++-dev libc++abi-dev)"
fi
for how in $abis; do
  set -- -D_GLIBCXX_USE_CXX11_ABI=0
  [ "$how" != libc++ ] || set -- -nostdinc++ -isystem "$libcxx"
  # shellcheck disable=SC2086
  if "$cxx" -std=c++17 "$@" -c -o "$work/abi.o" "$src/tests/package/consumer.cpp" $flags >"$work/abi.log" 2>&1 ||
     ! grep -q -F "$abi_message" "$work/abi.log"; then
    fail "the C++ header with $how: not stopped with the message that names the C interface: $(cat "$work/abi.log")"
  fi
done
echo "other C++ libraries and ABIs: the C++ headers stop the build ($abis);" \
  "programs of libc++ use the C interface:" $libcxx_programs

# Older C++: the C++ headers stop a C++14 build with one error, which names
# C++17 and the C interface; the C header serves C++98 and C++11, where
# deployid_get is declared not to throw.
printf '#include <deployid/deploy_id_getter.h>\n' >"$work/cxx14.cpp"
# shellcheck disable=SC2086
if "$cxx" -std=c++14 -c -o "$work/cxx14.o" "$work/cxx14.cpp" $flags >"$work/cxx14.log" 2>&1 ||
   [ "$(grep -c ': error: ' "$work/cxx14.log")" -ne 1 ] ||
   ! grep -q -F "needs C++17 or later (-std=c++17); with older C++, use its C interface, <deployid/deploy_id.h>" \
     "$work/cxx14.log"; then
  fail "a C++14 build of the C++ header: not stopped by one error that names C++17: $(cat "$work/cxx14.log")"
fi
printf '%s\n' '#include <deployid/deploy_id.h>' \
  'static_assert(noexcept(deployid_get(0, 0, 0, 0, 0)), "deployid_get is noexcept");' >"$work/cxx11.cpp"
printf '%s\n' '#include <deployid/deploy_id.h>' 'int main() { char id[64]; return deployid_get("/x", id, 64, 0, 0); }' \
  >"$work/cxx98.cpp"
for std in c++98:cxx98 c++11:cxx11; do
  # shellcheck disable=SC2086
  "$cxx" -std=${std%%:*} -Wall -Werror -c -o "$work/${std#*:}.o" "$work/${std#*:}.cpp" $flags ||
    fail "the C header in ${std%%:*} failed"
done
echo "older C++: C++14 stopped by one error naming C++17; the C header builds in C++98 and C++11, noexcept"

store=$work/store
# A shared library is found in the staging area, not where it will be installed.
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
by_tool=$("$root/bin/deployid" -dir "$store")
[ -n "$by_tool" ] || fail "the installed tool printed nothing"
for consumer in "$work/consumer/consumer" "$work/c-project/c_consumer" "$work/pc-consumer" "$work/c-consumer" \
                $libcxx_programs; do
  [ "$("$consumer" "$store")" = "$by_tool" ] || fail "$consumer printed another ID than the tool, $by_tool"
done
echo "same ID from the tool and every consumer: $by_tool"
unset LD_LIBRARY_PATH

# A cross build that names its own root paths (CMAKE_FIND_ROOT_PATH) keeps
# them beside the toolchain's: the toolchain file for this machine's own
# triplet finds deployid installed below the staging directory.
triplet=$("$cxx" -dumpmachine)
toolchain=$src/cmake/toolchains/$triplet.cmake
if [ -f "$toolchain" ] && command -v "$triplet-g++" >/dev/null 2>&1; then
  cmake -S "$src/tests/package" -B "$work/cross-consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_FIND_ROOT_PATH="$work/stage" -DCMAKE_PREFIX_PATH="$prefix" -DDEPLOYID_VERSION="$version" \
    >"$work/cross.log" 2>&1 || fail "a cross consumer with CMAKE_FIND_ROOT_PATH did not find deployid: $(cat "$work/cross.log")"
  echo "cross toolchain ($triplet): a consumer's own CMAKE_FIND_ROOT_PATH is kept"
else
  echo "no cross toolchain file for $triplet, or no $triplet-g++: the toolchain's root paths are not checked here"
fi

# says FILE TEXT: FILE holds TEXT, however CMake wrapped its lines.
says() { tr -s ' \n' '  ' <"$1" | grep -q -F "$2"; }

# --- the packages: {umask 022, 077, 002} x {two source directories} ---------------
# package_build DIR SOURCE UMASK [CMAKE OPTIONS...]: configures, builds and
# packs SOURCE in DIR under UMASK, as a packager does, for /usr.
# The configure step runs under $configure_as, where set.
configure_as=""
package_build() {
  dir=$1 source=$2 mask=$3
  shift 3
  (umask "$mask" &&
    $configure_as env -u SOURCE_DATE_EPOCH cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DDEPLOYID_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" "$@" >/dev/null &&
    cmake --build "$dir" -j2 >/dev/null &&
    cd "$dir" && env -u SOURCE_DATE_EPOCH cpack >cpack.log 2>&1) ||
    fail "making the packages in $dir (umask $mask) failed: $(cat "$dir/cpack.log" 2>/dev/null)"
}
# snapshot DIR: the tree as it is now in DIR, tracked and new files with
# their times, and its git history where it is a checkout, with all of
# these files in its index (so that git tracks them there).
snapshot() {
  if [ -e "$src/.git" ]; then
    need git git
    git -c safe.directory="$src" clone -q --no-checkout "$src" "$1"
    (cd "$src" && git -c safe.directory="$src" ls-files --cached --others --exclude-standard) |
      while IFS= read -r f; do
        [ -e "$src/$f" ] || continue
        mkdir -p "$1/$(dirname "$f")"
        cp -p "$src/$f" "$1/$f"
      done
    git -C "$1" add -A
  else
    mkdir "$1"
    (cd "$src" && tar -cf - --exclude='./build*' .) | (cd "$1" && tar -xpf -)
  fi
}
# The second source directory.
copy="$work/second source"
snapshot "$copy"
# Owned by nobody where this is root, if git takes safe.directory on its
# command line (older releases read it from the global configuration alone,
# and there the build says that it cannot read the commit).
owner=""
if [ "$(id -u)" -eq 0 ] && [ -e "$copy/.git" ] && chown -R 65534:65534 "$copy" 2>/dev/null; then
  if git -c safe.directory="$copy" -C "$copy" log -1 >/dev/null 2>&1; then
    owner=", owned by nobody"
  else
    chown -R 0:0 "$copy"
    owner=" (not owned by nobody: this git reads safe.directory from its global configuration only)"
  fi
fi
# The first configured under the personality of a 32-bit machine where the
# kernel has one (uname -m then prints i686 on x86_64): nothing that it
# makes may take the machine's name from there.
machine=$(uname -m)
if [ "$(setarch linux32 uname -m 2>/dev/null)" != "" ] && [ "$(setarch linux32 uname -m)" != "$machine" ]; then
  configure_as="setarch linux32"
fi
package_build "$work/pkg1" "$src" 022
pkg1_configured_as=$configure_as
configure_as=""
package_build "$work/pkg2" "$copy" 077
mkdir "$work/pkg3"
(cd "$work/pkg2" && umask 002 && env -u SOURCE_DATE_EPOCH cpack -B "$work/pkg3" >"$work/pkg3/cpack.log" 2>&1) ||
  fail "cpack under umask 002 failed: $(cat "$work/pkg3/cpack.log")"
# same PACKAGE A B: the package file is the same bytes in directories A and
# B. (CMake 3.18's cpack writes the umask into a .deb's ar header, which
# dpkg does not read: there the members are compared.)
old_cpack=0
if printf '%s\n' "$(cmake --version | sed -n 's/^cmake version //p')" 3.19 | sort -V -C; then
  old_cpack=1
fi
same() {
  cmp -s "$2/$1" "$3/$1" && return 0
  case $old_cpack:$1 in
    1:*.deb) for member in control.tar.gz data.tar.gz; do
        [ "$(cd "$2" && ar p "$1" $member | sha256sum)" = "$(cd "$3" && ar p "$1" $member | sha256sum)" ] ||
          return 1
      done ;;
    *) return 1 ;;
  esac
}
packages=$(cd "$work/pkg1" && ls ./*.deb ./*.rpm 2>/dev/null | sed 's|^\./||')
for f in $packages; do
  same "$f" "$work/pkg1" "$work/pkg2" || fail "$f differs between umask 022 and 077 and two source directories"
  same "$f" "$work/pkg1" "$work/pkg3" || fail "$f differs between umask 022 and 002"
done
echo "packages: byte-identical from $src under umask 022 and from '$copy'$owner under 077 and 002:" $packages

# The release archive takes its machine from the compiler's target, like the
# packages, not from the build machine's uname.
cmake --build "$work/pkg1" --target deployid_archive >"$work/archive.log" 2>&1 ||
  fail "making the release archive failed: $(cat "$work/archive.log")"
archive=$(cd "$work/pkg1" && ls deployid-*-linux-*.tar.gz)
[ "$archive" = "deployid-$version-linux-$machine.tar.gz" ] ||
  fail "the release archive of a tree configured ${pkg1_configured_as:+under $pkg1_configured_as }is $archive"
echo "release archive: $archive${pkg1_configured_as:+, configured under setarch linux32 (uname -m: $(setarch linux32 uname -m))}"

# The source tarball: the same bytes from two snapshots whose files have
# different times, and packages built from it the same as those from git.
snapshot "$work/tarball source 1"
snapshot "$work/tarball source 2"
if [ -e "$src/.git" ] || [ -f "$src/SOURCE_DATE_EPOCH" ]; then
  find "$work/tarball source 2" -exec touch -h -d @1000000000 {} +
fi
# Files that git does not track, as a checkout gathers them, stay out.
if [ -e "$src/.git" ]; then
  for n in 1 2; do
    mkdir -p "$work/tarball source $n/.cache/clangd"
    echo "a note" >"$work/tarball source $n/NOTES-local.txt"
    echo "an index" >"$work/tarball source $n/.cache/clangd/index"
  done
fi
for n in 1 2; do
  (umask 077 && cd "$work" && env -u SOURCE_DATE_EPOCH cmake -S "tarball source $n" -B "tarball$n" \
    -DCMAKE_INSTALL_PREFIX=/usr -DDEPLOYID_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" >/dev/null &&
    env -u SOURCE_DATE_EPOCH cmake --build "tarball$n" --target package_source) >"$work/tarball.log" 2>&1 ||
    fail "making the source tarball $n failed: $(cat "$work/tarball.log")"
done
tarball=deployid-$version.tar.gz
cmp -s "$work/tarball1/$tarball" "$work/tarball2/$tarball" ||
  fail "the source tarballs of two snapshots differ"
if [ -e "$src/.git" ]; then
  # What git tracks and the release time's file, nothing else.
  (cd "$work/tarball source 1" && { git ls-files; echo SOURCE_DATE_EPOCH; }) | LC_ALL=C sort >"$work/tracked"
  tar -tzf "$work/tarball1/$tarball" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort >"$work/packed"
  diff "$work/tracked" "$work/packed" >"$work/packed.diff" ||
    fail "the source tarball does not hold exactly the tracked files: $(cat "$work/packed.diff")"
fi
mkdir "$work/unpacked"
tar -xzf "$work/tarball1/$tarball" -C "$work/unpacked"
package_build "$work/pkg4" "$work/unpacked/deployid-$version" 022
for f in $packages; do
  same "$f" "$work/pkg1" "$work/pkg4" || fail "$f from the source tarball differs from the one from $src"
done
echo "source tarball: the tracked files alone, byte-identical from two snapshots with different file times;" \
  "its packages the same"

arch=$(dpkg --print-architecture)
for name in deployid deployid-dev; do
  deb=${name}_${version}_$arch.deb
  [ -f "$work/pkg1/$deb" ] || fail "no $deb: $(ls "$work/pkg1"/*.deb)"
done
deb=$work/pkg1/deployid_${version}_$arch.deb
dev=$work/pkg1/deployid-dev_${version}_$arch.deb
multiarch=$("$cxx" -print-multiarch)
dpkg-deb -c "$deb" | awk '{ print $NF }' >"$work/deb.list"
dpkg-deb -c "$dev" | awk '{ print $NF }' >"$work/dev.list"
has() { grep -q -x "\./$2" "$work/$1.list" || fail "$1 package lacks /$2"; }
has deb usr/bin/deployid
has deb usr/share/man/man1/deployid.1.gz
has dev usr/include/deployid/deploy_id_getter.h
has dev "usr/lib/$multiarch/libdeployid.a"
has dev "usr/lib/$multiarch/pkgconfig/deployid.pc"
has dev "usr/lib/$multiarch/cmake/deployid/deployidConfig.cmake"
# Documents over 4 KB gzipped, as Debian ships them.
has deb usr/share/doc/deployid/README.md.gz
for pkg in deb dev; do
  docs=usr/share/doc/deployid
  [ "$pkg" = deb ] || docs=$docs-dev
  has $pkg "$docs/copyright"
  has $pkg "$docs/changelog.gz"
done
for f in "$deb" "$dev"; do
  [ "$(dpkg-deb -f "$f" Architecture)" = "$arch" ] || fail "$f: Architecture $(dpkg-deb -f "$f" Architecture)"
  [ "$(dpkg-deb -f "$f" Source)" = deployid ] || fail "$f: Source $(dpkg-deb -f "$f" Source), not deployid"
  [ -n "$(dpkg-deb -f "$f" Maintainer)" ] || fail "$f: no Maintainer field"
  [ -n "$(dpkg-deb -f "$f" Description)" ] || fail "$f: no Description field"
  dirs=$(dpkg-deb -c "$f" | awk '/^d/ && $1 != "drwxr-xr-x" { print $1, $NF }')
  [ -z "$dirs" ] || fail "$f: directories not 0755: $dirs"
done
[ "$(dpkg-deb -f "$dev" Multi-Arch)" = same ] || fail "deployid-dev is not Multi-Arch: same"
# Its programs link -lstdc++: the C++ library's development files.
case $(dpkg-deb -f "$dev" Depends) in
  "libstdc++-"[0-9]*"-dev | libstdc++-dev") ;;
  *) fail "deployid-dev depends on '$(dpkg-deb -f "$dev" Depends)', not libstdc++-N-dev | libstdc++-dev" ;;
esac
static=0
readelf -l "$work/pkg1/deployid" | grep -q INTERP || static=1
if [ $static = 1 ]; then
  [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the static build's package has dependencies"
  has deb usr/share/lintian/overrides/deployid
  has deb usr/share/doc/deployid/NOTICE.glibc.gz
  glibc="glibc (= $(dpkg-query -W -f='${source:Version}' libc6-dev))"
  [ "$(dpkg-deb -f "$deb" Built-Using)" = "$glibc" ] ||
    fail "the static tool's package says Built-Using: $(dpkg-deb -f "$deb" Built-Using), not $glibc"
fi
dpkg-deb -x "$dev" "$work/dev"
if readelf -S "$work/dev/usr/lib/$multiarch/libdeployid.a" | grep -q '\.debug_'; then
  fail "the .deb's static library keeps its debug information"
fi
dpkg-deb -x "$deb" "$work/deb"
if readelf -S "$work/deb/usr/bin/deployid" | grep -q -E ' \.comment | \.note '; then
  fail "the .deb's tool keeps the sections .comment or .note"
fi
# pkgconf leaves the system directories out of the flags it prints.
flags=$(PKG_CONFIG_PATH=$work/dev/usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs deployid)
[ "$(echo $flags)" = "-ldeployid -Wl,--exclude-libs,libdeployid.a -lstdc++" ] || fail "the .deb's pkg-config file gives $flags for /usr"
# Installed elsewhere, from the tree configured for /usr, it names that
# prefix.
cmake --install "$work/pkg1" --prefix "$work/elsewhere" >/dev/null || fail "installing to $work/elsewhere failed"
pc_dir=$(dirname "$(find "$work/elsewhere" -name deployid.pc)")
includedir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=includedir deployid)
[ "$(cd "$includedir" 2>/dev/null && pwd -P)" = "$(cd "$work/elsewhere/include" && pwd -P)" ] ||
  fail "deployid.pc installed below $work/elsewhere names the includedir $includedir"
echo "package contents and fields: ok ($(basename "$deb"), $(basename "$dev"))"

if command -v lintian >/dev/null 2>&1; then
  # lintian leaves cache files (mldbm-*) in its TMPDIR: they go with $work.
  TMPDIR=$work lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" "$dev" \
    >"$work/lintian" 2>&1 || fail "lintian: $(cat "$work/lintian")"
  echo "lintian --pedantic: no error, no warning, no information, no pedantic note"
else
  echo "skipped: lintian is not installed (apt-get install lintian)"
fi

# --- a shared-library build makes no packages --------------------------------------
cmake -S "$src" -B "$work/shared" -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DDEPLOYID_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" >/dev/null ||
  fail "configuring a shared build failed"
# Each generator alone: the guard must not wait for the .rpm step to fail.
generators=DEB
if command -v rpmbuild >/dev/null 2>&1; then generators="DEB RPM"; fi
for generator in $generators; do
  if (cd "$work/shared" && cpack -G $generator) >"$work/shared.log" 2>&1; then
    fail "cpack -G $generator made packages from a shared-library build"
  fi
  grep -q "packages hold the static library" "$work/shared.log" ||
    fail "cpack -G $generator of a shared build: $(cat "$work/shared.log")"
  made=$(find "$work/shared" -name '*.deb' -o -name '*.rpm')
  [ -z "$made" ] || fail "cpack -G $generator of a shared build wrote $made"
done
# DEPLOYID_SHARED is a cache entry that cmake -L and ccmake show.
cmake -N -L "$work/shared" | grep -q '^DEPLOYID_SHARED:STRING=$' ||
  fail "the cache has no DEPLOYID_SHARED: $(cmake -N -L "$work/shared" | grep DEPLOYID)"
echo "shared-library build: cpack -G refuses it ($generators), writing nothing; DEPLOYID_SHARED in the cache"

# A checkout whose commit git cannot read builds, but makes no packages.
rm -rf "$copy/.git"
echo "gitdir: $work/nowhere" >"$copy/.git"
env -u SOURCE_DATE_EPOCH cmake -S "$copy" -B "$work/pkg2" >"$work/broken.log" 2>&1 ||
  fail "configuring a checkout that git cannot read failed: $(cat "$work/broken.log")"
if (cd "$work/pkg2" && env -u SOURCE_DATE_EPOCH cpack -G DEB) >>"$work/broken.log" 2>&1; then
  fail "cpack made packages from a checkout whose commit git cannot read"
fi
says "$work/broken.log" "commit cannot be read" || fail "cpack of an unreadable checkout: $(cat "$work/broken.log")"
echo "a checkout that git cannot read: cpack refuses it"

# --- the RPM packages ---------------------------------------------------------------
command -v rpmbuild >/dev/null 2>&1 && command -v rpm >/dev/null 2>&1 ||
  skip "rpm is not installed (apt-get install rpm): the .debs passed, no .rpm was made"
rpm_arch=$(rpm --eval '%{_arch}')
libdir=usr/lib
[ "$(getconf LONG_BIT)" != 64 ] || libdir=usr/lib64
tool_rpm=$work/pkg1/deployid-$version-1.$rpm_arch.rpm
devel_rpm=$work/pkg1/deployid-devel-$version-1.$rpm_arch.rpm
for f in "$tool_rpm" "$devel_rpm"; do
  [ -f "$f" ] || fail "no $(basename "$f"): $(ls "$work/pkg1"/*.rpm)"
  times=$(rpm -qp --qf '%{BUILDTIME}\n[%{FILEMTIMES}\n]' "$f" | sort -u)
  [ "$(echo "$times" | wc -l)" -eq 1 ] ||
    fail "$(basename "$f"): file times differ from the build time, so they depend on the checkout: $times"
  dirs=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$f" | awk '/^d/ && $1 != "drwxr-xr-x"')
  [ -z "$dirs" ] || fail "$(basename "$f"): directories not 0755: $dirs"
  [ "$(rpm -qp --qf '%{SOURCERPM}' "$f")" = "deployid-$version-1.src.rpm" ] ||
    fail "$(basename "$f") names the source package $(rpm -qp --qf '%{SOURCERPM}' "$f")"
done
echo ".rpms: every time the release's, 0755 directories, one source package"

# A path with a blank, which rpmbuild cannot take, stops with a clear message.
if (cd "$work/pkg1" && cpack -G RPM -B "$work/with blank") >"$work/blank.log" 2>&1 ||
   ! says "$work/blank.log" "rpmbuild cannot build in a path with a blank"; then
  fail "cpack -G RPM in a path with a blank: $(cat "$work/blank.log")"
fi

rpm -qlp "$tool_rpm" >"$work/tool.list"
rpm -qlp "$devel_rpm" >"$work/devel.list"
owns() { grep -q -x "/$2" "$work/$1.list" || fail "the $1 .rpm lacks /$2"; }
owns tool usr/bin/deployid
owns tool usr/share/man/man1/deployid.1.gz
owns tool usr/share/licenses/deployid/LICENSE
owns devel usr/include/deployid/deploy_id_getter.h
owns devel "$libdir/libdeployid.a"
owns devel "$libdir/pkgconfig/deployid.pc"
owns devel "$libdir/cmake/deployid/deployidConfig.cmake"
owns devel usr/share/licenses/deployid-devel/LICENSE
owns tool usr/share/doc/deployid/README.md
[ $static = 0 ] || owns tool usr/share/licenses/deployid/NOTICE.glibc
if grep -E -h '/(lib/[^/]*-linux-gnu[^/]*|share/doc/deployid[^/]*/(copyright|changelog\.gz)|share/lintian)(/|$)' \
     "$work/tool.list" "$work/devel.list"; then
  fail "the .rpms hold Debian's files"
fi
rpm -qp --provides "$devel_rpm" | grep -q -x "deployid-static = $version-1" ||
  fail "deployid-devel does not provide deployid-static"
rpm -qp --requires "$devel_rpm" | grep -q -x "libstdc++-devel" ||
  fail "deployid-devel does not require libstdc++-devel: $(rpm -qp --requires "$devel_rpm")"
for f in "$tool_rpm" "$devel_rpm"; do
  [ "$(rpm -qp --qf '%{ARCH} %{LICENSE}' "$f")" = "$rpm_arch MIT" ] ||
    fail "$(basename "$f"): $(rpm -qp --qf '%{ARCH} %{LICENSE}' "$f")"
done
echo ".rpm contents and fields: ok ($(basename "$tool_rpm"), $(basename "$devel_rpm"))"

if command -v rpmlint >/dev/null 2>&1; then
  rpmlint -c "$src/cmake/rpm/rpmlint.toml" -r "$work/pkg1/deployid.rpmlintrc" \
    "$tool_rpm" "$devel_rpm" >"$work/rpmlint" 2>&1 && grep -q ' 0 errors, 0 warnings' "$work/rpmlint" ||
    fail "rpmlint: $(cat "$work/rpmlint")"
  echo "rpmlint: no error, no warning"
else
  echo "skipped: rpmlint is not installed (apt-get install rpmlint; Debian 11 has none)"
fi

# Installed into an empty root, used there, and removed again.
R=$work/rpm-root
mkdir "$R"
rpm --root "$R" --initdb
# (rpm on Debian warns on stderr that apt is the way to install packages.
# The packages have no scriptlets to run; older CPack writes empty ones, which
# want a /bin/sh that the empty root lacks.)
rpm --root "$R" -i --nodeps --noscripts "$tool_rpm" "$devel_rpm" 2>"$work/rpm.log" ||
  fail "rpm -i into an empty root failed: $(cat "$work/rpm.log")"
store=$R/var/lib/deployid
first=$("$R/usr/bin/deployid" -dir "$store")
again=$("$R/usr/bin/deployid" -dir "$store")
[ -n "$first" ] && [ "$again" = "$first" ] || fail "the installed tool printed '$first', then '$again'"
if readelf -S "$R/$libdir/libdeployid.a" | grep -q '\.debug_'; then
  fail "the .rpm's static library keeps its debug information"
fi
# Named by its directory: CMake on Debian does not look in lib64, as it does
# on the RPM distributions.
cmake -S "$src/tests/package" -B "$work/rpm-consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -Ddeployid_DIR="$R/$libdir/cmake/deployid" -DDEPLOYID_VERSION="$version" >/dev/null ||
  fail "find_package(deployid) in the rpm root failed"
cmake --build "$work/rpm-consumer" >/dev/null || fail "building against the rpm root's deployid::deploy failed"
flags=$(PKG_CONFIG_SYSROOT_DIR=$R PKG_CONFIG_PATH=$R/$libdir/pkgconfig pkg-config --cflags --libs deployid) ||
  fail "pkg-config does not know the rpm root's deployid"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$work/rpm-pc-consumer" "$src/tests/package/consumer.cpp" $flags ||
  fail "building with the rpm root's pkg-config flags failed"
for consumer in "$work/rpm-consumer/consumer" "$work/rpm-pc-consumer"; do
  [ "$("$consumer" "$store")" = "$first" ] || fail "$consumer printed another ID than the tool"
done
echo "installed .rpms: the tool printed $first twice; find_package and pkg-config ($flags) consumers too"

( cd "$store" && find . -type f -exec sha256sum {} + ) >"$work/store.before"
rpm --root "$R" -e --noscripts deployid deployid-devel 2>"$work/rpm.log" || fail "rpm -e failed: $(cat "$work/rpm.log")"
left=$(cat "$work/tool.list" "$work/devel.list" | while read -r f; do
  if [ -e "$R$f" ]; then echo "$f"; fi
done)
[ -z "$left" ] || fail "rpm -e left: $left"
( cd "$store" && find . -type f -exec sha256sum {} + ) >"$work/store.after"
cmp -s "$work/store.before" "$work/store.after" || fail "rpm -e changed the store"
echo "rpm -e: every file of the packages removed, the store left as it was"
