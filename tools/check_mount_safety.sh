#!/usr/bin/env bash
# Runs a script that mounts into a root file system (tools/bare_debian.sh by
# default) as it would run on a host whose / has shared mount propagation,
# the systemd default, and checks that it removes nothing outside its work
# directory and leaves no mount behind.
#
# It cannot harm the machine it runs on: it works in a private mount
# namespace of its own, where /dev and /sys are throwaway tmpfs mounts that
# hold a marker file and the few device nodes a shell and the test suite
# need; only then does it make / shared. A fault in the script under test
# can delete nothing but those throwaway files.
#
# Usage: tools/check_mount_safety.sh [SCRIPT [ARGS...]]   (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
. tools/mounts.sh
need unshare util-linux
((EUID == 0)) || { echo "check_mount_safety: needs root (mount, mknod)" >&2; exit 1; }
(($#)) || set -- tools/bare_debian.sh
enter_private_namespace "tools/$(basename "$0")" "$@"

say() { echo "=== check_mount_safety: $* ($(date -u +%H:%M:%S))"; }
fail() { echo "check_mount_safety: FAIL: $*" >&2; exit 1; }

# Throwaway /dev: character devices (name, major, minor) and links.
mount -t tmpfs -o mode=0755 tmpfs /dev
for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
  read -r name major minor <<<"$node"
  mknod -m 0666 "/dev/$name" c "$major" "$minor"
done
# The loop devices through which a test mounts a disk image.
mknod -m 0600 /dev/loop-control c 10 237
for ((n = 0; n < 64; n++)); do mknod -m 0600 "/dev/loop$n" b 7 "$n"; done
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
mkdir /dev/pts /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /dev/shm  # shared-ok: the namespace's own /dev/shm, as every system has one
# Throwaway /sys: the tests mount their fake firmware on /sys/devices/virtual.
mount -t tmpfs -o mode=0755 tmpfs /sys
mkdir -p /sys/devices/virtual
for dir in /dev /sys; do echo "must survive" >"$dir/deployid-marker"; done

mount --make-rshared /
# Kept in memory: a file of root's in /tmp would be a name that others may
# plant first.
snapshot() { find /dev /sys -xdev | sort; }
before=$(snapshot)
mounts_before=$(awk '{ print $5 }' /proc/self/mountinfo | sort)
say "running $* under shared propagation"

status=0
"$@" || status=$?

lost=$(comm -23 <(echo "$before") <(snapshot))
[[ -z "$lost" ]] || fail "files outside the work directory were removed: $(echo "$lost" | head -n 20)"
left=$(comm -13 <(echo "$mounts_before") <(awk '{ print $5 }' /proc/self/mountinfo | sort))
[[ -z "$left" ]] || fail "mounts left behind: $left"
((status == 0)) || fail "$1 exited with $status"
say "passed: $1 removed nothing outside its work directory and left no mount"
