#!/usr/bin/env bash
# Proves the README's Quick start on a bare Debian 12: makes a minimal root
# file system with mmdebstrap (--variant=important: no compiler, cmake or
# git) from this machine's own apt sources, clones the project's HEAD into it,
# and runs the README's two Quick start commands exactly as written, as root
# in a chroot with an empty environment. Passes when the first prints an ID,
# the second runs the whole suite with no test failing or skipped, and the
# README's other commands (installing the .debs and the release archive, the
# script and C++ examples) work as written and give one ID.
#
# With --suite bullseye it proves the build on Debian 11 (CMake 3.18, GCC 10,
# glibc 2.31), which the presets do not serve (they need CMake 3.25): a
# --variant=minbase root, the test packages installed with tools/deps.sh,
# then the plain configure, build and test commands; every test must pass,
# none skipped (but for the package test's lint of the .rpms: Debian 11 has
# no rpmlint). The sources are this machine's with their suite names
# changed to bullseye.
#
# Every mount it makes is in a mount namespace of its own with private
# propagation, and the work directory is deleted only after everything below
# it is unmounted (tools/mounts.sh).
#
# Usage: tools/bare_debian.sh [--keep] [--suite bullseye]   (as root; 3 to 6 minutes)
#   --keep leaves the root file system in place for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
. tools/mounts.sh
need mmdebstrap mmdebstrap
need git git
need unshare util-linux
((EUID == 0)) || { echo "bare_debian: needs root (mmdebstrap, mount, chroot): su -c '$0'" >&2; exit 1; }
enter_private_namespace "tools/$(basename "$0")" "$@"
keep=0 suite=bookworm allowed_skip=""
while (($#)); do
  case $1 in
    --keep) keep=1 ;;
    --suite) suite=${2:-}; shift ;;
    *) echo "usage: $0 [--keep] [--suite bullseye]" >&2; exit 2 ;;
  esac
  shift
done

say() { echo "=== bare_debian: $* ($(date -u +%H:%M:%S))"; }
fail() { echo "bare_debian: FAIL: $*" >&2; exit 1; }

case $suite in
  bookworm)
    variant=important
    first=$(tools/quickstart.sh 1)
    second=$(tools/quickstart.sh 2) ;;
  bullseye)
    variant=minbase
    first="tools/deps.sh test"
    second=$(tools/readme_block.sh --file HACKING.md "Building and installing from source" 2)
    # Debian 11 has no rpmlint: there the package test makes, installs and
    # removes the .rpms, but cannot lint them.
    allowed_skip="skipped: rpmlint is not installed" ;;
  *) fail "no check for the suite '$suite' (bookworm, bullseye)" ;;
esac

# This machine's apt sources, as mmdebstrap takes them: one file each.
sources=()
[[ -n "$(grep -v -E '^\s*(#|$)' /etc/apt/sources.list 2>/dev/null || true)" ]] &&
  sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && sources+=("$f")
done
((${#sources[@]})) || fail "no apt sources configured on this machine"

work=$(mktemp -d /var/tmp/deployid-bare.XXXXXX)
root=$work/root
cleanup() {
  if ((keep)); then
    unmount_below "$work" || exit 1
    echo "bare_debian: root file system kept in $root"
  else
    remove_tree "$work" || exit 1
  fi
}
trap cleanup EXIT

# The same sources for the suite checked: this machine's suite names
# (bookworm, bookworm-updates, bookworm-security) changed to that suite's.
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n "$host_suite" ]] || fail "this machine's Debian suite is unknown (no VERSION_CODENAME in /etc/os-release)"
mkdir "$work/apt"
for ((i = 0; i < ${#sources[@]}; i++)); do
  f=$work/apt/$i-$(basename "${sources[i]}")
  sed -E "s/\b$host_suite\b/$suite/g" "${sources[i]}" >"$f"
  sources[i]=$f
done
grep -q -w "$suite" "${sources[@]}" || fail "this machine's apt sources name no suite $host_suite to change to $suite"

say "mmdebstrap --variant=$variant $suite from this machine's sources: ${sources[*]}"
mkdir "$root"
mmdebstrap --quiet --variant="$variant" "$suite" "$root" "${sources[@]}"
for tool in cmake g++ git; do
  [[ ! -e "$root/usr/bin/$tool" ]] || fail "the bare system already has $tool"
done

# The root bind-mounted onto itself, so that mount namespaces work inside.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
git clone -q --no-hardlinks . "$root/root/deployid"

run_in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/deployid && $1"
}

say "command 1: $first"
id="" status=0
run_in_root "$first" 2>&1 | tee "$work/first.log" || status=$?
((status == 0)) || fail "command 1 exited with $status"
if [[ $suite == bookworm ]]; then
  id=$(tail -n 1 "$work/first.log")
  [[ -n "$id" && "$id" != *" "* ]] || fail "command 1 printed no ID last: '$id'"
  say "command 1 printed the ID $id"
fi

say "command 2: $second"
status=0
run_in_root "$second" 2>&1 | tee "$work/second.log" || status=$?
((status == 0)) || fail "command 2 exited with $status"
grep -q -E '^100% tests passed, 0 tests failed out of [0-9]+' "$work/second.log" ||
  fail "command 2 did not report every test passed"
# Skips show in ctest's summary, and inside a test's output, which ctest
# keeps in its log. CMake's status lines ("-- Check for working CXX
# compiler: ... - skipped") are no test's.
log=$root/root/deployid/build/Testing/Temporary/LastTest.log
[[ -f "$log" ]] || fail "no ctest log at $log"
skips=$(grep -i -h -E 'skipped|did not run' "$work/second.log" "$log" | grep -v '^-- ' | sort -u || true)
if [[ -n "$allowed_skip" ]]; then
  skips=$(grep -v -F "$allowed_skip" <<<"$skips" || true)
fi
if [[ -n "$skips" ]]; then
  echo "$skips" | head -20
  fail "command 2 skipped something"
fi
tests=$(grep -o -E "out of [0-9]+" "$work/second.log" | tail -n 1 | cut -d" " -f3)

if [[ $suite == bookworm ]]; then
  # The README's other commands, as written there: the .debs installed, the
  # script example, the C++ example built with pkg-config, and the release
  # archive checked and installed; all of them must give one ID.
  say "the README's install, script and library commands"
  mkdir "$root/tmp/example" "$root/tmp/download"
  tools/readme_block.sh "Using the getter from C++" 1 cpp >"$root/tmp/example/myprog.cpp"
  run_in_root "cmake --workflow --preset package >/dev/null &&
    cmake --build build-package --target deployid_archive >/dev/null &&
    cp build-package/deployid-*.tar.gz /tmp/download/ &&
    cd /tmp/download && sha256sum deployid-*.tar.gz >SHA256SUMS" ||
    fail "building the packages and the archive failed"
  steps=(
    "cd build-package && $(tools/readme_block.sh Install 1) </dev/null"
    "$(tools/readme_block.sh Usage 1)"
    "cd /tmp/example && $(tools/readme_block.sh "Using the getter from C++" 1) && ./myprog"
    "cd /tmp/download && $(tools/readme_block.sh Install 2) && /usr/local/bin/deployid -dir /var/lib/deployid"
  )
  # The archive's commands must stop at a checksum that does not match.
  run_in_root "mkdir /tmp/bad && cp /tmp/download/deployid-*.tar.gz /tmp/bad/ &&
    awk '{ print (substr(\$1, 1, 1) == \"0\" ? \"1\" : \"0\") substr(\$1, 2) \"  \" \$2 }' \
      /tmp/download/SHA256SUMS >/tmp/bad/SHA256SUMS" || fail "preparing a bad checksum failed"
  if run_in_root "cd /tmp/bad && $(tools/readme_block.sh Install 2)" >"$work/step.log" 2>&1 ||
     [[ -n "$(run_in_root "ls /usr/local/bin")" ]]; then
    cat "$work/step.log"
    fail "the README's archive commands went on after a checksum that does not match"
  fi
  for step in "${steps[@]}"; do
    status=0
    run_in_root "$step" >"$work/step.log" 2>&1 || status=$?
    ((status == 0)) || { cat "$work/step.log"; fail "exited with $status: $step"; }
  done
  want=$(run_in_root "deployid -dir /var/lib/deployid")
  script_out=$(run_in_root "$(tools/readme_block.sh Usage 1)")
  [[ "$script_out" == "deploying to $want" ]] || fail "the script example printed '$script_out'"
  [[ "$(run_in_root "/tmp/example/myprog")" == "$want" ]] || fail "the C++ example printed another ID"
  [[ "$(run_in_root "/usr/local/bin/deployid -dir /var/lib/deployid")" == "$want" ]] ||
    fail "the archive's tool printed another ID"
  say "the README's commands work as written: one ID, $want"
fi
say "passed on $suite: ${id:+ID printed, }all $tests tests passed, nothing skipped"
