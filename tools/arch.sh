# The architectures that deployid is built for, how to configure a build for
# each, and the checks of a tool built for one: its machine, and one ID
# printed twice (under qemu-user where foreign). Sourced by tools/cross.sh and
# tools/release.sh, which set $work, a scratch directory they remove.

# Debian's names, in the order they are built.
all_arches=(amd64 arm64 armhf ppc64el riscv64 s390x)

# arch_info ARCH: sets triplet (of Debian's compiler for it), uname (what
# `uname -m` prints there, which names the release archive), rpm (rpm's name
# for it), bits (32 or 64), machine (what `readelf -h` names) and emulator
# (qemu-user, empty for this machine's own).
arch_info() {
  local qemu
  bits=64
  case $1 in
    amd64) triplet=x86_64-linux-gnu uname=x86_64 rpm=x86_64 machine="Advanced Micro Devices X86-64" qemu=x86_64 ;;
    arm64) triplet=aarch64-linux-gnu uname=aarch64 rpm=aarch64 machine=AArch64 qemu=aarch64 ;;
    armhf) triplet=arm-linux-gnueabihf uname=armv7l rpm=armv7hl machine=ARM qemu=arm bits=32 ;;
    ppc64el) triplet=powerpc64le-linux-gnu uname=ppc64le rpm=ppc64le machine=PowerPC64 qemu=ppc64le ;;
    riscv64) triplet=riscv64-linux-gnu uname=riscv64 rpm=riscv64 machine=RISC-V qemu=riscv64 ;;
    s390x) triplet=s390x-linux-gnu uname=s390x rpm=s390x machine="IBM S/390" qemu=s390x ;;
    *) echo "$(basename "$0"): unknown architecture $1 (${all_arches[*]})" >&2; exit 2 ;;
  esac
  emulator=
  [[ $1 == "$(dpkg --print-architecture)" ]] || emulator=qemu-$qemu-static
}

# configure_arch ARCH DIR [CMAKE ARGUMENTS...]: configures DIR for a release
# build for ARCH, with Debian's cross compiler and its toolchain file where
# ARCH is foreign, after checking that the compiler and emulator are there.
configure_arch() {
  local arch=$1 dir=$2
  shift 2
  arch_info "$arch"
  local toolchain=()
  if [[ -n "$emulator" ]]; then
    need "$triplet-g++" "g++-${triplet//_/-}"
    need "$emulator" qemu-user-static
    [[ -f "cmake/toolchains/$triplet.cmake" ]] ||
      { echo "$(basename "$0"): no cmake/toolchains/$triplet.cmake for $arch" >&2; exit 1; }
    # Read on the first configure only; CMake keeps what it found.
    [[ -f "$dir/CMakeCache.txt" ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake")
  fi
  cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# version_of DIR: the project's version, as the build tree DIR was configured.
version_of() {
  local version
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/CPackConfig.cmake")
  [[ -n "$version" ]] || { echo "$(basename "$0"): no version in $1/CPackConfig.cmake" >&2; exit 1; }
  echo "$version"
}

# check_tool ARCH BINARY: the binary is built for ARCH and, run twice on one
# new store, prints the same version 4 UUID.
check_tool() {
  local arch=$1 tool=$2 store first again
  arch_info "$arch"
  readelf -h "$tool" | grep "Machine: *$machine\$" >/dev/null ||
    { echo "$tool is not built for $arch ($machine)" >&2; return 1; }
  store=$(mktemp -d "$work/store.XXXXXX")
  first=$($emulator "$tool" -dir "$store")
  again=$($emulator "$tool" -dir "$store")
  [[ "$first" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ &&
     "$again" == "$first" ]] || { echo "$tool printed '$first', then '$again'" >&2; return 1; }
  echo "$arch: $tool${emulator:+ (under $emulator)} printed $first twice"
}

# check_archive ARCH ARCHIVE: the release archive is named for ARCH's machine
# and unpacks to one directory, named as the archive, that holds exactly the
# tool, its man page, LICENSE, NOTICE.glibc and README.md; its tool passes
# check_tool.
check_archive() {
  local arch=$1 archive=$2 name unpacked expected
  name=$(basename "$archive" .tar.gz)
  arch_info "$arch"
  [[ "$name" == deployid-*-linux-"$uname" ]] ||
    { echo "$archive: not named deployid-<version>-linux-$uname.tar.gz" >&2; return 1; }
  unpacked=$(mktemp -d "$work/unpacked.XXXXXX")
  tar -xzf "$archive" -C "$unpacked"
  expected=$(printf '%s\n' "$name/LICENSE" "$name/NOTICE.glibc" "$name/README.md" "$name/bin/deployid" \
    "$name/share/man/man1/deployid.1.gz")
  [[ "$(cd "$unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)" == "$expected" ]] ||
    { echo "$archive holds: $(cd "$unpacked" && find . | LC_ALL=C sort)" >&2; return 1; }
  (cd "$unpacked" && check_tool "$arch" "$name/bin/deployid")
}
