#!/bin/sh
# A disk that refuses to store new data, and a power cut after it. The store
# sits on ext4 or XFS on a loop device whose image lives on a tmpfs; the
# image's free blocks are punched out of the tmpfs (fstrim), and the tmpfs
# is then filled, so that any write of a new data block fails, while the
# blocks already written (metadata, the journal) still take writes. After a
# write-back has failed once, the kernel keeps the data cached and reports
# success to a later sync through another descriptor. A blank store file
# without write bits is filled:
# - killed-at-sync: the run is killed as it syncs the data;
# - sync-fails: the sync fails;
# - in-place-killed: the store file is a link to the blank file, which is
#   filled in place; the sync fails, and the run is killed as it empties
#   the file again;
# - in-place-undo-fails: the same, emptying the file fails.
# Two more runs follow, then the power cut (the file system is unmounted,
# the tmpfs emptied, and it is mounted again: what was only cached is gone),
# and two runs after it. Any ID printed before the cut must be printed after
# it; where none was, the runs after it print one ID, the same twice.
# Needs root, loop devices and fstrim.
# Usage: write_back_errors.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
no_emulator
[ "$(id -u)" -eq 0 ] || skip "mounting a disk image needs root"
need strace strace
need fstrim util-linux
need fallocate util-linux
need mkfs.ext4 e2fsprogs
need mkfs.xfs xfsprogs
enter_namespace "$@"

work=$(mktemp -d)
cleanup() {
  for m in "$work"/*/mnt; do umount "$m" 2>/dev/null || true; done
  for d in $devices; do losetup -d "$d" 2>/dev/null || true; done
  for m in "$work"/*/tmpfs; do umount "$m" 2>/dev/null || true; done
  if grep -q -F " $work/" /proc/self/mountinfo; then
    echo "FAIL: still mounted below $work; left in place"
    exit 1
  fi
  rm -rf --one-file-system "$work"
}
devices=
trap cleanup EXIT

# fixture FS ROW: $base with a tmpfs, the image on it, mounted at $mnt, the
# store's blank file made; then free blocks punched out and the tmpfs full.
fixture() {
  base=$work/$1-$2 mnt=$work/$1-$2/mnt
  mkdir -p "$base/tmpfs" "$mnt"
  case $1 in
    ext4) size=32 ;;
    xfs) size=300 ;;  # the least XFS makes
  esac
  mount -t tmpfs -o size=$((size + 16))m tmpfs "$base/tmpfs"
  truncate -s "${size}m" "$base/tmpfs/img"
  mkfs."$1" -q "$base/tmpfs/img"
  # Every block of the image taken on the tmpfs, so that what the file system
  # uses (its journal, which mkfs leaves as holes, included) keeps its place
  # when fstrim gives the rest back.
  fallocate -l "${size}m" "$base/tmpfs/img"
  dev=$(losetup -f --show "$base/tmpfs/img") || skip "no loop device"
  devices="$devices $dev"
  mount "$dev" "$mnt"
  store=$mnt/s/devices/virtual/dmi/id
  mkdir -p "$store"
  blank=$store/.product_uuid
  case $2 in
    in-place-*)
      mkdir "$mnt/keep"
      blank=$mnt/keep/id
      ln -s "$blank" "$store/.product_uuid" ;;
  esac
  : >"$blank"
  chmod 0444 "$blank"
  sync
  fstrim "$mnt" || skip "fstrim: the loop device does not punch its image's free blocks here"
  head -c $((size + 16))m /dev/zero >"$base/tmpfs/filler" 2>/dev/null || true
}

# power_cut: what was only cached goes; the space comes back.
power_cut() {
  umount "$mnt" 2>/dev/null || umount -l "$mnt"
  rm -f "$base/tmpfs/filler"
  mount "$dev" "$mnt"
}

# run NAME [STRACE INJECTION]: one run; its status and line in $base/NAME.
run() {
  name=$1
  shift
  status=0
  if [ $# -gt 0 ]; then
    strace -f -qq -o /dev/null -e inject="$1" "$tool" -dir "$mnt/s" >"$base/$name.out" 2>"$base/$name.err" || status=$?
  else
    "$tool" -dir "$mnt/s" >"$base/$name.out" 2>"$base/$name.err" || status=$?
  fi
  echo "$status" >"$base/$name.status"
}
said() { echo "$(cat "$base/$1.status") $(cat "$base/$1.out" "$base/$1.err" | tr '\n' ' ')"; }

for fs in ext4 xfs; do
  for row in killed-at-sync sync-fails in-place-killed in-place-undo-fails; do
    what="$fs, $row"
    # fstrim may leave a free block in place (XFS skips extents still busy
    # from a recent free), and a fill given that block writes its data
    # where the disk has room. An ID printed then must still outlive the
    # cut, as any printed ID must; then the row is run again on a new disk,
    # to see the failed write it is for.
    attempt=1
    while :; do
      fixture "$fs" "$row"
      case $row in
        killed-at-sync) run w fdatasync:signal=KILL:when=1 ;;
        sync-fails) run w ;;
        # The first ftruncate empties the file, the second one undoes the fill.
        in-place-killed) run w ftruncate:signal=KILL:when=2 ;;
        in-place-undo-fails) run w ftruncate:error=EIO:when=2 ;;
      esac
      run r1
      run r2
      power_cut
      run a1
      run a2
      echo "$what: $(said w)| $(said r1)| $(said r2)| after the cut: $(said a1)| $(said a2)"
      after=$(cat "$base/a1.out")
      [ "$(cat "$base/a1.status")" -eq 0 ] && [ -n "$after" ] || fail "$what: after the cut: $(said a1)"
      [ "$(said a2)" = "$(said a1)" ] || fail "$what: two runs after the cut disagree"
      for r in w r1 r2; do
        [ ! -s "$base/$r.out" ] || [ "$(cat "$base/$r.out")" = "$after" ] ||
          fail "$what: run $r printed $(cat "$base/$r.out") before the cut, $after after it"
      done
      umount "$mnt"
      losetup -d "$dev"
      devices=${devices% "$dev"}
      umount "$base/tmpfs"
      # The row saw what it is for once a run before the cut was refused by
      # the disk: a run killed on purpose says nothing of whether its data
      # had room.
      ! grep -q -e 'no space left on device' -e 'input/output error' "$base/w.err" "$base/r1.err" "$base/r2.err" ||
        break
      [ "$attempt" -lt 3 ] || fail "$what: the disk took the fill's data on $attempt new disks; no failed write was seen"
      echo "$what: the disk had room for the fill's data after all; again on a new disk"
      attempt=$((attempt + 1))
    done
  done
done
echo "a disk that refuses new data: no ID printed before a power cut was lost or changed by it"
