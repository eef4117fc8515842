#!/bin/sh
# The store on a file system with 64-bit inode numbers and a store file larger
# than 2 GiB. XFS numbers inodes by their place on the disk, so on a large
# sparse disk image (8 TiB, costing no space) most new files get numbers above
# 2^32, which a 32-bit build without 64-bit file interfaces cannot stat
# (EOVERFLOW). Checks that the ID created there is read back on every later
# run, and that a 3 GiB store file is reported as too large to be an ID.
# Runs the tool under $DEPLOYID_TEST_WRAPPER (qemu-user in cross builds).
# Usage: large_inodes.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
[ "$(id -u)" -eq 0 ] || skip "mounting a disk image needs root"
need mkfs.xfs xfsprogs
need truncate coreutils
enter_namespace "$@"

work=$(mktemp -d)
mnt=$work/mnt
cleanup() {
  umount -R "$mnt" 2>/dev/null || true
  if grep -q -F " $work/" /proc/self/mountinfo; then
    echo "FAIL: still mounted below $work; left in place"
    exit 1
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

truncate -s 8T "$work/disk.img"
mkfs.xfs -q "$work/disk.img" || fail "mkfs.xfs failed on a sparse 8 TiB image"
mkdir "$mnt"
# Another test taking a free loop device at the same moment makes a mount
# fail now and then; a few tries tell that from a system without loop devices.
tries=0
until mount -o loop "$work/disk.img" "$mnt" 2>"$work/mount.err"; do
  tries=$((tries + 1))
  [ "$tries" -lt 3 ] || skip "cannot mount a loop device here: $(cat "$work/mount.err")"
  sleep 1
done

# shellcheck disable=SC2086  # the wrapper is a command with its arguments
run() { ${DEPLOYID_TEST_WRAPPER:-} "$tool" -dir "$1" 2>"$work/err"; }

# New stores in several directories: XFS spreads new directories over its
# allocation groups, and every group but the first two numbers its inodes
# above 2^32.
large=0
for n in 1 2 3 4 5 6 7 8; do
  dir=$mnt/d$n
  first=$(run "$dir") || fail "first run in $dir: $(cat "$work/err")"
  is_uuid_v4 "$first" || fail "first run in $dir printed '$first'"
  inode=$(stat -c %i "$dir/devices/virtual/dmi/id/.product_uuid")
  for again in 2 3; do
    out=$(run "$dir") || fail "run $again in $dir (store inode $inode): $(cat "$work/err")"
    [ "$out" = "$first" ] || fail "run $again in $dir printed '$out', the first '$first'"
  done
  [ "$inode" -le 4294967295 ] || large=$((large + 1))
done
[ "$large" -gt 0 ] || fail "no store file got an inode number above 2^32; the image proves nothing"
echo "8 stores, $large of them with inode numbers above 2^32: each ID read back twice"

dir=$mnt/big
store=$dir/devices/virtual/dmi/id/.product_uuid
mkdir -p "$(dirname "$store")"
truncate -s 3G "$store"
if run "$dir" >/dev/null; then fail "a 3 GiB store file gave an ID"; fi
is_stamped_line "$work/err" && grep -q -F "read $store: file too large" "$work/err" ||
  fail "a 3 GiB store file: $(cat "$work/err")"
echo "a 3 GiB store file: reported as too large"
