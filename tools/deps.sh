#!/usr/bin/env bash
# The Debian packages that each kind of work on deployid needs, in one place,
# and their installation: installs whatever of them is missing (apt-get).
#
# Usage: tools/deps.sh [--list] GROUP...
#   build   compile the tool and library (cmake --workflow --preset build)
#   test    the whole test suite (cmake --workflow --preset test)
#   checks  static analysis, fuzzing, memcheck and the sanitizers, and the
#           power cut (.ci/run)
#   powercut  the power-cut test under qemu (cmake --workflow --preset powercut)
#   cross   cross builds for five architectures, tested under qemu, and the
#           release files (tools/cross.sh, tools/release.sh)
#   bench   the benchmark (bench/run.sh)
#   bare    the bare Debian 12 and 11 checks (tools/bare_debian.sh)
#   all     everything above
# --list prints the packages instead of installing them.
#
# Installing needs root. As another user, have root run it once:
#   su -c 'tools/deps.sh test'     (or sudo tools/deps.sh test, where sudo is set up)
set -euo pipefail

# rpmlint, which Debian has from Debian 12 on (not in Debian 11).
rpmlint_where_packaged() {
  [[ "$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")" == 11 ]] || echo rpmlint
}

# Debian's cross compilers for the architectures of tools/arch.sh but this
# machine's own.
cross_compilers() {
  local arch host
  host=$(dpkg --print-architecture)
  for arch in amd64:x86-64-linux-gnu arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf \
              ppc64el:powerpc64le-linux-gnu riscv64:riscv64-linux-gnu s390x:s390x-linux-gnu; do
    [[ ${arch%%:*} == "$host" ]] || echo "g++-${arch#*:}"
  done
}

packages_of() {
  case $1 in
    build) echo cmake g++ make ;;
    test) echo "$(packages_of build) libgtest-dev strace pkgconf groff-base binutils lintian git rpm" \
      "$(rpmlint_where_packaged) xfsprogs libc++-dev libc++abi-dev python3 libcap2-bin" ;;
    checks) echo "$(packages_of powercut) git clang libclang-rt-14-dev clang-tidy cppcheck valgrind" ;;
    powercut) echo "$(packages_of test) qemu-system-x86 busybox-static kmod cpio e2fsprogs btrfs-progs" ;;
    cross) echo "$(packages_of build) $(cross_compilers) qemu-user-static googletest rpm" ;;
    bench) echo "$(packages_of build) binutils strace time hyperfine gnuplot-nox" ;;
    bare) echo mmdebstrap git ;;
    all) for g in test checks cross bench bare; do packages_of "$g"; done ;;
    *) echo "deps: unknown group '$1' (build, test, checks, powercut, cross, bench, bare, all)" >&2; return 1 ;;
  esac
}

list=0
if [[ "${1:-}" == --list ]]; then
  list=1
  shift
fi
(($#)) || { sed -n '/^# Usage/,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

wanted=()
for group in "$@"; do
  packages=$(packages_of "$group") || exit 2
  read -r -a more <<<"${packages//$'\n'/ }"
  wanted+=("${more[@]}")
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)
if ((list)); then
  echo "${wanted[*]}"
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" == ii* ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "deps: $*: all installed"
  exit 0
fi
if ((EUID != 0)); then
  echo "deps: missing Debian packages: ${missing[*]}" >&2
  echo "deps: installing them needs root; as root run: tools/deps.sh $*" >&2
  echo "deps: (for instance su -c 'tools/deps.sh $*', or sudo where it is set up)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "deps: $*: all installed"
