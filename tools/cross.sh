#!/usr/bin/env bash
# Cross-builds deployid for other architectures and checks it there: builds
# the tool, library and tests with Debian's cross compiler, runs the tool end
# to end and then the test suite under qemu-user (tests that watch system
# calls with strace, or build this machine's packages, skip there and say
# why), and builds the .debs, which must name the target's architecture.
# Usage: tools/cross.sh [arm64|s390x]...   (default: both; s390x is big-endian)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need dpkg-deb dpkg
need readelf binutils
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check_arch() {
  local arch=$1 triplet emulator machine
  case $arch in
    arm64) triplet=aarch64-linux-gnu machine=AArch64 ;;
    s390x) triplet=s390x-linux-gnu machine="IBM S/390" ;;
    *) echo "cross: unknown architecture $arch (arm64, s390x)" >&2; exit 2 ;;
  esac
  emulator=qemu-${triplet%%-*}-static
  need "$triplet-g++" "g++-$triplet"
  need "$emulator" qemu-user-static
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || need /usr/src/googletest googletest

  local dir=build-cross-$arch
  echo "=== cross: $arch: build"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DDEPLOYID_BUILD_TESTS=ON \
    -DDEPLOYID_WERROR=ON >/dev/null
  cmake --build "$dir" -j2 >/dev/null
  readelf -h "$dir/deployid" | grep -q "Machine: *$machine" ||
    { echo "cross: $dir/deployid is not built for $arch" >&2; exit 1; }

  echo "=== cross: $arch: the tool under $emulator"
  local store=$scratch/$arch first again
  first=$("$emulator" "$dir/deployid" -dir "$store")
  again=$("$emulator" "$dir/deployid" -dir "$store")
  [[ "$first" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ &&
     "$again" == "$first" ]] || { echo "cross: $arch printed '$first', then '$again'" >&2; exit 1; }
  echo "cross: $arch: printed $first twice"

  echo "=== cross: $arch: tests under $emulator"
  ctest --test-dir "$dir" -j2 --output-on-failure

  echo "=== cross: $arch: packages"
  (cd "$dir" && cpack -G DEB >/dev/null)
  local deb
  for deb in "$dir/deployid_1.0.0_$arch.deb" "$dir/deployid-dev_1.0.0_$arch.deb"; do
    [[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] ||
      { echo "cross: $deb says Architecture $(dpkg-deb -f "$deb" Architecture)" >&2; exit 1; }
  done
  [[ "$(dpkg-deb -c "$dir/deployid-dev_1.0.0_$arch.deb")" == *" ./usr/lib/$triplet/libdeployid.a"* ]] ||
    { echo "cross: the library is not in /usr/lib/$triplet" >&2; exit 1; }
  echo "cross: $arch: $(basename "$dir"/deployid_*.deb) $(basename "$dir"/deployid-dev_*.deb), Architecture $arch"
}

archs=("$@")
((${#archs[@]})) || archs=(arm64 s390x)
for arch in "${archs[@]}"; do check_arch "$arch"; done
