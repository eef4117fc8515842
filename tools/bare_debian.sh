#!/usr/bin/env bash
# Proves the README's Quick start on a bare Debian 12: makes a minimal root
# file system with mmdebstrap (--variant=important: no compiler, cmake or
# git) from this machine's own apt sources, clones the project's HEAD into it,
# and runs the README's two Quick start commands exactly as written, as root
# in that root (pivoted to, not a chroot, so that user namespaces work) with
# an empty environment. Passes when the first prints an ID,
# the second runs the whole suite with no test failing or skipped, the
# README's other commands (installing the .debs, and the release archive
# under BusyBox alone, the script and C++ examples) work as written and give
# that ID, and the fleet commands of the README and the man page (a user of
# its own, images and clones, backup, reset and restore, logs, the installed
# version, the man page's example) work as written, in that order.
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
# Usage: tools/bare_debian.sh [--keep] [--suite bullseye]   (as root; about 10 minutes, bullseye 5)
#   --keep leaves the root file system in place for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
. tools/mounts.sh
need mmdebstrap mmdebstrap
need git git
need unshare util-linux
((EUID == 0)) || { echo "bare_debian: needs root (mmdebstrap, mount, pivot_root): su -c '$0'" >&2; exit 1; }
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
# A signal (CI stopping this step) cleans up too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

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

# Each command runs with the root file system as its root: in a private
# mount namespace of its own whose root is pivoted there and the old root
# detached, rather than in a chroot, to which the kernel gives no user
# namespace (the suite's tests make some, as on any Debian 12 machine).
mkdir "$root/.old-root"
run_in_root() {
  unshare --mount --propagation private /bin/sh -c '
    cd "$1" && pivot_root . .old-root && cd / && umount -l /.old-root &&
    exec /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /root/deployid && $2"' sh "$root" "$1"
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
  # archive checked and installed under BusyBox alone; all of them must give
  # the ID that the Quick start printed.
  say "the README's install, script and library commands"
  # Root's own directory there: the bare system's /tmp is open to the users
  # that the tests run as.
  mkdir -p "$root/root/ci/example" "$root/root/ci/download"
  tools/readme_block.sh "The library" 1 cpp >"$root/root/ci/example/myprog.cpp"
  run_in_root "cmake --workflow --preset package >/dev/null &&
    cmake --build build-package --target deployid_archive >/dev/null &&
    cp build-package/deployid-*.tar.gz /root/ci/download/ &&
    cd /root/ci/download && sha256sum deployid-*.tar.gz >SHA256SUMS" ||
    fail "building the packages and the archive failed"
  # BusyBox's applets alone, in PATH: Debian's busybox, as other systems
  # have it. A stand-in uname shows the archive that the commands pick for
  # another machine.
  run_in_root "apt-get install -y -qq busybox >/dev/null && mkdir /root/ci/bb /root/ci/uname &&
    busybox --install -s /root/ci/bb" || fail "installing busybox failed"
  archive=$(tools/readme_block.sh Install 2)
  busybox_archive() {  # busybox_archive MACHINE|- DIR: the archive's commands in DIR
    local path=/root/ci/bb
    if [[ $1 != - ]]; then
      printf '#!/bin/sh\necho %s\n' "$1" >"$root/root/ci/uname/uname"
      chmod 0755 "$root/root/ci/uname/uname"
      path=/root/ci/uname:/root/ci/bb
    fi
    run_in_root "cd $2 && PATH=$path /bin/busybox sh -c $(printf '%q' "$archive")"
  }
  steps=(
    "cd build-package && $(tools/readme_block.sh Install 1) </dev/null"
    "$(tools/readme_block.sh Usage 1)"
    "cd /root/ci/example && $(tools/readme_block.sh "The library" 1) && ./myprog"
  )
  # The archive's commands must stop at a checksum that does not match.
  run_in_root "mkdir /root/ci/bad && cp /root/ci/download/deployid-*.tar.gz /root/ci/bad/ &&
    awk '{ print (substr(\$1, 1, 1) == \"0\" ? \"1\" : \"0\") substr(\$1, 2) \"  \" \$2 }' \
      /root/ci/download/SHA256SUMS >/root/ci/bad/SHA256SUMS" || fail "preparing a bad checksum failed"
  if busybox_archive - /root/ci/bad >"$work/step.log" 2>&1 ||
     [[ -n "$(run_in_root "ls /usr/local/bin")" ]]; then
    cat "$work/step.log"
    fail "the README's archive commands went on after a checksum that does not match"
  fi
  # Where uname -m names no archive (i686), they stop with status 1, and an
  # armv8l machine takes the armv7l archive (a stand-in here).
  status=0
  busybox_archive i686 /root/ci/download >"$work/step.log" 2>&1 || status=$?
  ((status == 1)) && [[ ! -s "$work/step.log" && -z "$(run_in_root "ls /usr/local/bin")" ]] ||
    { cat "$work/step.log"; fail "the archive's commands on i686: status $status"; }
  run_in_root "mkdir -p /root/ci/armv7l/deployid-1.0.0-linux-armv7l/bin /root/ci/armv7l/deployid-1.0.0-linux-armv7l/share/man/man1 &&
    cd /root/ci/armv7l && printf '#!/bin/sh\necho armv7l\n' >deployid-1.0.0-linux-armv7l/bin/deployid &&
    echo man | gzip >deployid-1.0.0-linux-armv7l/share/man/man1/deployid.1.gz &&
    tar -czf deployid-1.0.0-linux-armv7l.tar.gz deployid-1.0.0-linux-armv7l &&
    rm -r deployid-1.0.0-linux-armv7l && sha256sum deployid-*.tar.gz >SHA256SUMS" ||
    fail "preparing a stand-in armv7l archive failed"
  busybox_archive armv8l /root/ci/armv7l >"$work/step.log" 2>&1 &&
    [[ "$(run_in_root "/usr/local/bin/deployid")" == armv7l ]] ||
    { cat "$work/step.log"; fail "the archive's commands on armv8l did not install the armv7l archive"; }
  busybox_archive - /root/ci/download >"$work/step.log" 2>&1 ||
    { cat "$work/step.log"; fail "the archive's commands failed under BusyBox"; }
  for step in "${steps[@]}"; do
    status=0
    run_in_root "$step" >"$work/step.log" 2>&1 || status=$?
    ((status == 0)) || { cat "$work/step.log"; fail "exited with $status: $step"; }
  done
  want=$(run_in_root "deployid -dir /var/lib/deployid")
  [[ "$want" == "$id" ]] || fail "the Quick start printed $id, the installed tool $want"
  script_out=$(run_in_root "$(tools/readme_block.sh Usage 1)")
  [[ "$script_out" == "deploying to $want" ]] || fail "the script example printed '$script_out'"
  [[ "$(run_in_root "/root/ci/example/myprog")" == "$want" ]] || fail "the C++ example printed another ID"
  [[ "$(run_in_root "/usr/local/bin/deployid -dir /var/lib/deployid")" == "$want" ]] ||
    fail "the archive's tool printed another ID"
  say "the README's commands work as written: one ID, $want"

  # The fleet commands of the README and the man page, in the order in
  # which a machine meets them, for a user deploy. Each must succeed, and
  # the IDs follow: the store that root made is handed over, an image's
  # store is removed, a backup is restored over a reset.
  say "the fleet commands of the README and the man page"
  man=(--file man/deployid.1)
  fleet() {  # fleet WHAT COMMANDS: runs them as root, prints their output
    run_in_root "$2" 2>"$work/step.log" || { cat "$work/step.log"; fail "$1 failed: $2"; }
  }
  run_in_root "useradd --system deploy" || fail "useradd deploy failed"
  [[ "$(fleet "README, the directory for a user" "$(tools/readme_block.sh "Deploying on a fleet" 1)")" == "$want" ]] ||
    fail "the user deploy does not get root's stored ID"
  fleet "man page, Which user" "$(tools/readme_block.sh "${man[@]}" "Which user" 1)" >/dev/null
  fleet "README, before an image" "$(tools/readme_block.sh "Deploying on a fleet" 2)"
  fleet "man page, before an image" "$(tools/readme_block.sh "${man[@]}" "Images and clones" 1)"
  clone=$(fleet "man page, checking a clone" "$(tools/readme_block.sh "${man[@]}" "Images and clones" 2)")
  clone_id=$(head -n 1 <<<"$clone")
  [[ "$clone_id" != "$want" ]] && grep -q ' deploy deploy .*/\.product_uuid$' <<<"$clone" ||
    fail "checking a clone: $clone"
  fleet "man page, backup" "$(tools/readme_block.sh "${man[@]}" "Backup and restore" 1)"
  reset=$(fleet "man page, reset" "$(tools/readme_block.sh "${man[@]}" "Resetting an ID" 1)")
  [[ -n "$reset" && "$reset" != "$clone_id" ]] || fail "a reset gave '$reset'"
  restore=$(tools/readme_block.sh "${man[@]}" "Backup and restore" 2)
  fleet "man page, restore as deploy" "runuser -u deploy -- sh -c $(printf '%q' "$restore")"
  [[ "$(fleet "man page, logs" "$(tools/readme_block.sh "${man[@]}" Logs 1)")" == "$clone_id" ]] ||
    fail "the restored store does not give the backed-up ID $clone_id"
  [[ "$(run_in_root "stat -c '%U %a' /var/lib/deployid/devices/virtual/dmi/id/.product_uuid")" == "deploy 444" ]] ||
    fail "the restored store file is not deploy's, mode 0444"
  [[ "$(fleet "man page, installed version" "$(tools/readme_block.sh "${man[@]}" "The installed version" 1)")" == deployid$'\t'1.0.0 ]] ||
    fail "dpkg-query did not name deployid 1.0.0"
  [[ "$(fleet "man page, example" "$(tools/readme_block.sh "${man[@]}" EXAMPLES 1)")" == "deploying to $clone_id" ]] ||
    fail "the man page's example printed another ID"
  say "the fleet commands work as written"
fi
say "passed on $suite: ${id:+ID printed, }all $tests tests passed, nothing skipped"
