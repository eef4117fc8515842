#!/usr/bin/env bash
# Proves the README and the man page on a bare Debian 12: makes a minimal
# root file system with mmdebstrap (--variant=important: no compiler, cmake
# or git) from this machine's own apt sources, clones the project's HEAD into
# it, and runs the README's two Quick start commands exactly as written, as
# root in that root (pivoted to, not a chroot, so that user namespaces work)
# with an empty environment. Passes when the first prints an ID, the second
# runs the whole suite with no test failing or skipped, the README's other
# commands (the .deb checked and installed, the archive under BusyBox alone,
# the C++ example) work as written and give that ID, and
# the man page's commands work as written, as the users they name, under
# umask 022 and 077: the directory for the user deploy, an image prepared,
# resets (one that cannot remove the store file must fail), a backup,
# restores that fail at each kind of step (leaving the store and the ID as
# they were) and ones that succeed, the script with its retries, the systemd
# unit (checked with systemd-analyze verify: no systemd runs there), and the
# container, on a machine with a DMI directory and on one without.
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
keep=0 suite=bookworm allowed_skip="" mmdebstrap_cache=()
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
    second=$(tools/readme_block.sh --file HACKING.md Build 2)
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
  unmount_below "$work" || exit 1
  # What the root downloaded, for the next run (linked once the root is no
  # longer a mount of its own).
  if ((${#mmdebstrap_cache[@]})) && compgen -G "$root/var/cache/apt/archives/*.deb" >/dev/null; then
    cp -l -n "$root"/var/cache/apt/archives/*.deb "$apt_cache" || true
  fi
  if ((keep)); then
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

# The root is thrown away: dpkg syncs nothing there (eatmydata while
# mmdebstrap installs, force-unsafe-io for good, as the README's commands
# install more), and man-db keeps no index of the manual pages, which
# nothing here reads (building it took Debian 11 a minute and a half of
# the test packages' two).
# A root of this machine's suite takes this machine's downloaded packages
# (hard links, so that nothing is copied) and keeps what it downloads, which
# goes back to this machine's cache at the end: nothing is downloaded twice.
# Another suite's packages are kept the same way in a cache of their own,
# $DEPLOYID_BARE_CACHE/SUITE (/var/cache/deployid-bare/SUITE), which apt on
# this machine never reads.
# apt takes a package from the cache only under its exact file name (name,
# version, architecture), which the archive never gives other contents.
eval "$(apt-config shell apt_cache Dir::Cache::archives/d)"
if [[ $suite != "$host_suite" ]]; then
  apt_cache=${DEPLOYID_BARE_CACHE:-/var/cache/deployid-bare}/$suite/
  mkdir -p "$apt_cache" || fail "cannot make the package cache $apt_cache"
fi
if [[ -d "$apt_cache" ]]; then
  mmdebstrap_cache=(--skip=essential/unlink --skip=cleanup/apt/cache
    --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" &&
      { ! ls $(printf %q "$apt_cache")*.deb >/dev/null 2>&1 ||
        cp -l -n $(printf %q "$apt_cache")*.deb \"\$1/var/cache/apt/archives/\" ||
        echo 'bare_debian: the cached packages cannot be linked here: downloading them'; }")
fi
say "mmdebstrap --variant=$variant $suite from this machine's sources: ${sources[*]}"
mkdir "$root"
mmdebstrap --quiet --variant="$variant" --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
  --dpkgopt=force-unsafe-io \
  --essential-hook='echo "man-db man-db/auto-update boolean false" | chroot "$1" debconf-set-selections' \
  "${mmdebstrap_cache[@]}" "$suite" "$root" "${sources[@]}"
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
  # The README's other commands, as written there: the .deb checked with
  # SHA256SUMS and installed, the archive checked and installed under
  # BusyBox alone, and the C++ example built with pkg-config; all of them
  # must give the ID that the Quick start printed.
  say "the README's install and library commands"
  # Root's own directory there: the bare system's /tmp is open to the users
  # that the tests run as.
  mkdir -p "$root/root/ci/example" "$root/root/ci/download"
  tools/readme_block.sh "The library" 1 cpp >"$root/root/ci/example/myprog.cpp"
  run_in_root "cmake --workflow --preset package >/dev/null &&
    cmake --build build-package --target deployid_archive >/dev/null &&
    cp build-package/deployid*.deb build-package/deployid*.rpm build-package/deployid-*.tar.gz /root/ci/download/ &&
    cd /root/ci/download && sha256sum * >SHA256SUMS" ||
    fail "building the packages and the archive failed"
  # BusyBox's applets alone, in PATH: Debian's busybox, as other systems
  # have it. A stand-in uname shows the archive that the commands pick for
  # another machine.
  run_in_root "apt-get install -y -qq busybox >/dev/null && mkdir /root/ci/bb /root/ci/uname &&
    busybox --install -s /root/ci/bb" || fail "installing busybox failed"
  deb_install=$(tools/readme_block.sh Install 1)
  archive=$(tools/readme_block.sh Install 2)
  busybox_archive() {  # busybox_archive MACHINE|- DIR: the archive's commands in DIR
    local path=/root/ci/bb
    if [[ $1 != - ]]; then
      printf '#!/bin/sh\necho %s\n' "$1" >"$root/root/ci/uname/uname"
      chmod 0755 "$root/root/ci/uname/uname"
      path=/root/ci/uname:/root/ci/bb
    fi
    # Under root's strictest usual umask: what they make must serve every user.
    run_in_root "cd $2 && umask 077 && PATH=$path /bin/busybox sh -c $(printf '%q' "$archive")"
  }
  # A checksum that does not match stops both the package's install and the
  # archive's commands.
  run_in_root "mkdir /root/ci/bad && cp /root/ci/download/deployid-*.tar.gz /root/ci/download/deployid_*.deb /root/ci/bad/ &&
    awk '{ print (substr(\$1, 1, 1) == \"0\" ? \"1\" : \"0\") substr(\$1, 2) \"  \" \$2 }' \
      /root/ci/download/SHA256SUMS >/root/ci/bad/SHA256SUMS" || fail "preparing a bad checksum failed"
  ! run_in_root "cd /root/ci/bad && $deb_install </dev/null" >"$work/step.log" 2>&1 &&
    ! run_in_root "dpkg -s deployid" >/dev/null 2>&1 ||
    { cat "$work/step.log"; fail "the README's install took a package that does not match SHA256SUMS"; }
  if busybox_archive - /root/ci/bad >"$work/step.log" 2>&1 ||
     [[ -n "$(run_in_root "ls /usr/local/bin")" ]]; then
    cat "$work/step.log"
    fail "the README's archive commands went on after a checksum that does not match"
  fi
  # Where uname -m names no archive (i686), they stop with status 1 and
  # leave nothing behind; an armv8l machine takes the armv7l archive (a
  # stand-in here).
  listing=$(run_in_root "ls -A /root/ci/download")
  status=0
  busybox_archive i686 /root/ci/download >"$work/step.log" 2>&1 || status=$?
  ((status == 1)) && [[ -z "$(run_in_root "ls /usr/local/bin")" ]] ||
    { cat "$work/step.log"; fail "the archive's commands on i686: status $status"; }
  [[ "$(run_in_root "ls -A /root/ci/download")" == "$listing" ]] || fail "the archive's commands on i686 left files behind"
  run_in_root "mkdir -p /root/ci/armv7l/deployid-1.0.0-linux-armv7l/bin /root/ci/armv7l/deployid-1.0.0-linux-armv7l/share/man/man1 &&
    cd /root/ci/armv7l && printf '#!/bin/sh\necho armv7l\n' >deployid-1.0.0-linux-armv7l/bin/deployid &&
    echo man | gzip >deployid-1.0.0-linux-armv7l/share/man/man1/deployid.1.gz &&
    tar -czf deployid-1.0.0-linux-armv7l.tar.gz deployid-1.0.0-linux-armv7l &&
    rm -r deployid-1.0.0-linux-armv7l && sha256sum deployid-*.tar.gz >SHA256SUMS" ||
    fail "preparing a stand-in armv7l archive failed"
  busybox_archive armv8l /root/ci/armv7l >"$work/step.log" 2>&1 &&
    [[ "$(run_in_root "/usr/local/bin/deployid")" == armv7l ]] ||
    { cat "$work/step.log"; fail "the archive's commands on armv8l did not install the armv7l archive"; }
  run_in_root "rm -rf /usr/local/share/man/man1"  # made afresh by the commands
  busybox_archive - /root/ci/download >"$work/step.log" 2>&1 ||
    { cat "$work/step.log"; fail "the archive's commands failed under BusyBox"; }
  [[ "$(run_in_root "ls -A /root/ci/download")" == "$listing" ]] || fail "the archive's commands left files behind"
  modes=$(run_in_root "stat -c '%a %n' /usr/local/share/man/man1 /usr/local/bin/deployid /usr/local/share/man/man1/deployid.1.gz")
  [[ "$modes" == "755 /usr/local/share/man/man1"$'\n'"755 /usr/local/bin/deployid"$'\n'"644 /usr/local/share/man/man1/deployid.1.gz" ]] ||
    fail "the archive's commands under umask 077 left modes that not every user can use: $modes"
  steps=(
    "cd /root/ci/download && $deb_install </dev/null"
    # What the library's example needs besides the tool: the -dev package.
    "cd /root/ci/download && apt-get install -y -qq ./deployid-dev_*.deb >/dev/null"
    "cd /root/ci/example && $(tools/readme_block.sh "The library" 1) && ./myprog"
  )
  for step in "${steps[@]}"; do
    status=0
    run_in_root "$step" >"$work/step.log" 2>&1 || status=$?
    ((status == 0)) || { cat "$work/step.log"; fail "exited with $status: $step"; }
  done
  want=$(run_in_root "deployid -dir /var/lib/deployid")
  [[ "$want" == "$id" ]] || fail "the Quick start printed $id, the installed tool $want"
  [[ "$(run_in_root "/root/ci/example/myprog")" == "$want" ]] || fail "the C++ example printed another ID"
  [[ "$(run_in_root "/usr/local/bin/deployid -dir /var/lib/deployid")" == "$want" ]] ||
    fail "the archive's tool printed another ID"
  say "the README's commands work as written: one ID, $want"

  # The -dev package with a C compiler alone: with the C++ library's
  # development files (and g++ with them) removed, installing deployid-dev
  # brings them back, and the C example links with the .pc file's flags.
  run_in_root "apt-get purge -y -qq '^libstdc\+\+-[0-9]+-dev\$' >/dev/null &&
    ! command -v g++ >/dev/null && cd /root/ci/download && apt-get install -y -qq ./deployid-dev_*.deb >/dev/null &&
    cc -o /root/ci/example/c-example /root/deployid/tests/package/consumer.c \$(pkg-config --cflags --libs deployid)" \
    >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "the C example against deployid-dev with a C compiler alone"; }
  [[ "$(run_in_root "/root/ci/example/c-example /var/lib/deployid")" == "$want" ]] ||
    fail "the C example printed another ID"
  run_in_root "apt-get install -y -qq g++ >/dev/null" || fail "installing g++ again failed"
  say "deployid-dev with a C compiler alone: it brought the C++ library's files, the C example linked"

  # The man page's commands, as written there, as root and as the user
  # deploy that they name, under umask 022 and 077: the directory for that
  # user, a reset, a backup, restores that fail at each kind of step (each
  # must leave the store whole and the ID as it was) and ones that succeed,
  # the script with its retries, the systemd unit, the container.
  man_block() { tools/readme_block.sh --file man/deployid.1 "$@"; }
  choose=$(man_block "Choosing dir and a user" 1)
  image=$(man_block "Images, clones and resets" 1)
  reset=$(man_block "Images, clones and resets" 2)
  backup=$(man_block "Backup and restore" 1)
  restore=$(man_block "Backup and restore" 2)
  script=$(man_block "A script" 1)
  store=/var/lib/deployid/devices/virtual/dmi/id/.product_uuid
  run_in_root "useradd --system deploy" || fail "useradd deploy failed"
  as_root() {  # as_root WHAT COMMANDS: runs them as root under $umask, prints their output
    run_in_root "umask $umask && $2" 2>"$work/step.log" ||
      { cat "$work/step.log"; fail "$1 failed under umask $umask: $2"; }
  }
  deploy_id() { run_in_root "runuser -u deploy -- deployid -dir /var/lib/deployid"; }
  # The store file's owner, mode, size and content, and what its directory
  # holds, read as deploy: root opens nothing by name in deploy's directories.
  as_deploy() { printf 'runuser -u deploy -- sh -c %q' "$1"; }
  store_state() { run_in_root "$(as_deploy "stat -c '%U %a %s' $store && cat $store && echo && ls -A ${store%/*}")"; }
  failed_restore() {  # failed_restore WHAT PREPARE UNDO [WRAPPER]: a restore that must fail
    local status=0 before
    before=$(store_state)
    run_in_root "$2" || fail "preparing a restore from $1 failed"
    run_in_root "umask $umask && ${4:-} sh -c $(printf '%q' "$restore")" >"$work/step.log" 2>&1 || status=$?
    run_in_root "$3" || fail "undoing $1 failed"
    ((status != 0)) || { cat "$work/step.log"; fail "a restore from $1 succeeded"; }
    [[ "$(store_state)" == "$before" ]] || fail "a failed restore from $1 changed the store: $(store_state)"
    [[ "$(deploy_id)" == "$first" ]] || fail "a failed restore from $1 changed the ID"
    echo "bare_debian: a restore from $1 failed (status $status) and left the store whole"
  }
  previous=$want
  for umask in 022 077; do
    say "the man page's fleet commands, umask $umask"
    if [[ $umask == 077 ]]; then
      run_in_root "$(as_deploy "rm -rf /var/lib/deployid/devices") && rmdir /var/lib/deployid &&
        rm /var/backups/deployid.id" || fail "clearing the store failed"
    fi
    as_root "man page, Choosing dir and a user" "$choose"
    if [[ $umask == 022 ]]; then
      # Root's store from the Quick start, handed over to deploy.
      [[ "$(as_root "man page, a run as deploy" "$(tail -n 1 <<<"$reset")")" == "$want" ]] ||
        fail "the user deploy does not get root's stored ID"
    fi
    first=$(as_root "man page, reset" "$reset")
    [[ -n "$first" && "$first" != "$previous" ]] || fail "a reset gave '$first' after '$previous'"
    as_root "man page, backup" "$backup"
    [[ "$(run_in_root "cat /var/backups/deployid.id")" == "$first" ]] || fail "the backup does not hold $first"
    # Preparing an image removes the store file and runs nothing: the file
    # is gone, and the next run makes a new ID. A reset where deploy may not
    # write the store directory fails, prints nothing, and changes nothing.
    as_root "man page, preparing an image" "$image"
    [[ "$(run_in_root "$(as_deploy "ls -A ${store%/*}")")" == "" ]] || fail "preparing an image left: $(store_state)"
    [[ "$(deploy_id)" != "$first" ]] || fail "the run after preparing an image printed the old ID"
    first=$(as_root "man page, reset" "$reset")
    run_in_root "$(as_deploy "chmod a-w ${store%/*}")" || fail "making the store directory read-only failed"
    status=0
    run_in_root "umask $umask && $reset" >"$work/step.log" 2>&1 || status=$?
    run_in_root "$(as_deploy "chmod u+w ${store%/*}")" || fail "making the store directory writable failed"
    ((status != 0)) && ! grep -q -x -F "$first" "$work/step.log" && [[ "$(deploy_id)" == "$first" ]] ||
      { cat "$work/step.log"; fail "a reset that could not remove the store file: status $status"; }
    as_root "man page, backup" "$backup"
    failed_restore "a backup of two lines" \
      "cp -p /var/backups/deployid.id /root/ci/good && echo second >>/var/backups/deployid.id" \
      "mv /root/ci/good /var/backups/deployid.id"
    failed_restore "an empty backup" \
      "cp -p /var/backups/deployid.id /root/ci/good && : >/var/backups/deployid.id" "mv /root/ci/good /var/backups/deployid.id"
    failed_restore "a missing backup" "mv /var/backups/deployid.id /root/ci/good" "mv /root/ci/good /var/backups/deployid.id"
    failed_restore "a store directory that deploy may not write" \
      "$(as_deploy "chmod a-w ${store%/*}")" "$(as_deploy "chmod u+w ${store%/*}")"
    # SIGXFSZ kills the writing cat and then the shell, which leaves its
    # temporary file (never read).
    failed_restore "a write cut short (prlimit --fsize=10)" : \
      "$(as_deploy "find ${store%/*} -name '.product_uuid.*.tmp' -delete")" "prlimit --fsize=10"
    second=$(as_root "man page, reset" "$reset")
    [[ -n "$second" && "$second" != "$first" ]] || fail "a reset gave '$second' after '$first'"
    as_root "man page, restore" "$restore"
    [[ "$(deploy_id)" == "$first" ]] || fail "the restored store does not give the backed-up ID $first"
    [[ "$(store_state)" == "deploy 400 37"$'\n'"$first"$'\n\n'.product_uuid ]] ||
      fail "the restored store is not deploy's alone, without write bits: $(store_state)"
    run_in_root "$(as_deploy "rm -rf /var/lib/deployid/devices")" || fail "removing the store failed"
    as_root "man page, restore on a new system" "$restore"
    [[ "$(deploy_id)" == "$first" ]] || fail "the restore on a new system does not give $first"
    [[ "$(as_root "man page, the script as deploy" "runuser -u deploy -- sh -c $(printf '%q' "$script")")" == "deploying to $first" ]] ||
      fail "the man page's script printed another ID"
    previous=$first
  done

  say "the man page's script: retries, the hint, the systemd unit, the container"
  # A stand-in deployid that fails twice with a cause worth a retry, then
  # runs the real one; and one that fails with a cause that is not.
  run_in_root "mkdir -p /root/ci/stub/retry /root/ci/stub/fatal &&
    printf '%s\n' '#!/bin/sh' 'n=\$((\$(cat /root/ci/stub/count 2>/dev/null || echo 0) + 1)); echo \$n >/root/ci/stub/count' \
      '[ \$n -lt 3 ] || exec /usr/bin/deployid \"\$@\"' 'echo \"2026/12/16 10:00:00 read /x: input/output error\" >&2; exit 1' \
      >/root/ci/stub/retry/deployid &&
    printf '%s\n' '#!/bin/sh' 'n=\$((\$(cat /root/ci/stub/count 2>/dev/null || echo 0) + 1)); echo \$n >/root/ci/stub/count' \
      'echo \"2026/12/16 10:00:00 open /x: permission denied\" >&2; exit 1' >/root/ci/stub/fatal/deployid &&
    chmod 0755 /root/ci/stub/retry/deployid /root/ci/stub/fatal/deployid" || fail "making the stand-ins failed"
  root_id=$(run_in_root "deployid -dir /var/lib/deployid")
  [[ "$(run_in_root "PATH=/root/ci/stub/retry:\$PATH sh -c $(printf '%q' "$script") && cat /root/ci/stub/count && rm /root/ci/stub/count")" == \
     "deploying to $root_id"$'\n'3 ]] || fail "the man page's script did not retry an input/output error"
  ! run_in_root "PATH=/root/ci/stub/fatal:\$PATH sh -c $(printf '%q' "$script")" >"$work/step.log" 2>&1 &&
    [[ "$(run_in_root "cat /root/ci/stub/count")" == 1 ]] || { cat "$work/step.log"; fail "the man page's script retried permission denied"; }
  ! run_in_root "sh -c $(printf '%q' "$(sed 's|^DIR=.*|DIR=|' <<<"$script")")" >"$work/step.log" 2>&1 ||
    { cat "$work/step.log"; fail "the man page's script took the hint for an ID"; }
  # No systemd runs here: the unit is checked, with the tool installed.
  man_block "A systemd service" 1 >"$root/etc/systemd/system/deployid-example.service"
  verify=$(run_in_root "systemd-analyze verify /etc/systemd/system/deployid-example.service 2>&1") ||
    { echo "$verify"; fail "systemd-analyze verify failed on the man page's unit"; }
  [[ -z "$verify" ]] || { echo "$verify"; fail "systemd-analyze verify found faults in the man page's unit"; }
  # The container's commands on a machine whose firmware UUID root reads
  # (a stand-in in this command's own mount namespace), and on one without
  # a DMI directory at all.
  firmware=4c4c4544-0042-3010-8044-b2c04f4c4d31
  container=$(run_in_root "mount -t tmpfs none /sys/devices/virtual && mkdir -p /sys/devices/virtual/dmi/id &&
    echo $firmware >/sys/devices/virtual/dmi/id/product_uuid && deployid -dir /srv/web1/deployid &&
    $(man_block "A container" 1) && $(man_block "A container" 1)") ||
    fail "the man page's container commands failed"
  { read -r host_id && read -r c1 && read -r c2; } <<<"$container"
  [[ "$host_id" == "$firmware" && "$c1" != "$firmware" && -n "$c1" && "$c2" == "$c1" ]] ||
    fail "the container's commands printed: $container"
  c3=$(run_in_root "mount -t tmpfs none /sys/devices/virtual && [ ! -e /sys/devices/virtual/dmi ] &&
    $(man_block "A container" 1)") || fail "the container's commands failed where there is no DMI directory"
  [[ "$c3" == "$c1" ]] || fail "the container's commands printed '$c3' where there is no DMI directory"
  say "the man page's commands work as written"
fi
say "passed on $suite: ${id:+ID printed, }all $tests tests passed, nothing skipped"
