#!/usr/bin/env bash
# Cross-builds deployid for other architectures and checks it there: builds
# the tool and library with Debian's cross compiler, runs the tool end to end
# under qemu-user, and builds and runs the test suite there for armhf
# (32-bit) and s390x (big-endian) only (tests that watch system calls with
# strace, or build this machine's packages, skip there and say why); the
# others are 64-bit and little-endian, as the native build whose suite they
# would repeat, so their tests are not even built (configure their tree with
# -DDEPLOYID_BUILD_TESTS=ON, build it, and `ctest --test-dir
# build-cross-ARCH` runs them). Then makes the .debs
# and .rpms, which must name the target's architecture and put the library
# in its place (rpmlint finding nothing), and the release archive, whose
# tool must run there too. Build trees (build-cross-ARCH) are kept, so a
# second run rebuilds only what changed.
# Usage: tools/cross.sh [ARCH]...   (default: every architecture of
#   tools/arch.sh but this machine's own: amd64 arm64 armhf ppc64el riscv64
#   s390x; armhf is 32-bit, s390x big-endian)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
. tools/arch.sh
need dpkg-deb dpkg
need readelf binutils
need rpmbuild rpm
need rpmlint rpmlint
[[ -f /usr/src/googletest/CMakeLists.txt ]] || need /usr/src/googletest googletest
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

fail() { echo "cross: $*" >&2; exit 1; }
# The architectures whose machines differ from a 64-bit little-endian one in
# what the code sees: the test suite runs under qemu for these.
suite_arches=(armhf s390x)

check_arch() {
  local arch=$1 dir=build-cross-$1 start=$SECONDS
  arch_info "$arch"
  [[ -n "$emulator" ]] || fail "$arch is this machine's own architecture"
  echo "=== cross: $arch: build"
  # The suite is built only where it runs.
  local tests=OFF
  [[ " ${suite_arches[*]} " != *" $arch "* ]] || tests=ON
  configure_arch "$arch" "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DDEPLOYID_BUILD_TESTS=$tests -DDEPLOYID_WERROR=ON
  cmake --build "$dir" -j2 >/dev/null 2>"$dir/build.log" ||
    { cat "$dir/build.log" >&2; fail "the build for $arch failed"; }
  # The test programs are static, and the linker notes each use of the name
  # service in them (getaddrinfo, getpwnam_r); the rest is shown.
  grep -v -e 'in statically linked applications requires at runtime' -e '/ld: .*: in function ' \
    "$dir/build.log" >&2 || true

  echo "=== cross: $arch: the tool under $emulator"
  check_tool "$arch" "$dir/deployid"

  if [[ $tests == ON ]]; then
    echo "=== cross: $arch: tests under $emulator"
    ctest --test-dir "$dir" -j2 --output-on-failure
  else
    echo "=== cross: $arch: the suite is not run under $emulator (64-bit little-endian, as the native build)"
  fi

  echo "=== cross: $arch: packages and release archive"
  local version deb rpm_file libdir=/usr/lib64
  ((bits == 64)) || libdir=/usr/lib
  version=$(version_of "$dir")
  (cd "$dir" && cpack >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; fail "cpack failed"; }
  for deb in "$dir/deployid_${version}_$arch.deb" "$dir/deployid-dev_${version}_$arch.deb"; do
    [[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] ||
      fail "$deb says Architecture $(dpkg-deb -f "$deb" Architecture)"
  done
  [[ "$(dpkg-deb -c "$dir/deployid-dev_${version}_$arch.deb")" == *" ./usr/lib/$triplet/libdeployid.a"* ]] ||
    fail "the .deb's library is not in /usr/lib/$triplet"
  [[ "$(dpkg-deb -f "$dir/deployid_${version}_$arch.deb" Built-Using)" == "glibc (= "*")" ]] ||
    fail "the .deb of the static tool names no glibc in Built-Using"
  for rpm_file in "$dir/deployid-$version-1.$rpm.rpm" "$dir/deployid-devel-$version-1.$rpm.rpm"; do
    [[ "$(rpm -qp --qf '%{ARCH}' "$rpm_file")" == "$rpm" ]] ||
      fail "$rpm_file says Architecture $(rpm -qp --qf '%{ARCH}' "$rpm_file")"
  done
  rpm -qlp "$dir/deployid-devel-$version-1.$rpm.rpm" | grep -x "$libdir/libdeployid.a" >/dev/null ||
    fail "the .rpm's library is not in $libdir"
  rpmlint -c cmake/rpm/rpmlint.toml -r "$dir/deployid.rpmlintrc" "$dir"/*-"$version"-1."$rpm".rpm \
    >"$dir/rpmlint.log" 2>&1 && grep -q ' 0 errors, 0 warnings' "$dir/rpmlint.log" ||
    { cat "$dir/rpmlint.log" >&2; fail "rpmlint found faults"; }
  echo "cross: $arch: $(cd "$dir" && echo deployid*_"$arch".deb deployid*."$rpm".rpm); rpmlint: no error, no warning"
  cmake --build "$dir" --target deployid_archive >/dev/null
  check_archive "$arch" "$dir/deployid-$version-linux-$uname.tar.gz"
  echo "cross: $arch: checked in $((SECONDS - start)) s"
}

archs=("$@")
if ((${#archs[@]} == 0)); then
  for arch in "${all_arches[@]}"; do
    [[ $arch == "$(dpkg --print-architecture)" ]] || archs+=("$arch")
  done
fi
for arch in "${archs[@]}"; do check_arch "$arch"; done
