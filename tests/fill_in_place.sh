#!/bin/sh
# Blank store files that a fill cannot replace with a new file, each a row:
# - one bind-mounted at the name (as a container's runtime mounts it): it is
#   filled in place, and the file it is mounted from holds the same ID;
# - one whose source was filled first, which replaced the file it is
#   mounted from: the run says so and writes nothing;
# - one on a file system without a free inode: filled in place;
# - the caller's own, in a directory of root's that it may not write:
#   filled in place (needs root and nobody; skipped otherwise); and one whose
#   owner the run cannot tell for want of a descriptor: that is the failure.
# Usage: fill_in_place.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
enter_namespace "$@"
work=$(mktemp -d)
chmod 0755 "$work"
cleanup() {
  for m in "$work"/c/devices/virtual/dmi/id/.product_uuid "$work"/inodes; do
    umount "$m" 2>/dev/null || true
  done
  if grep -q -F " $work/" /proc/self/mountinfo; then
    echo "FAIL: still mounted below $work; left in place"
    exit 1
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
store_of() { echo "$work/$1/devices/virtual/dmi/id"; }
# shellcheck disable=SC2086  # the wrapper is a command with its arguments
run() { ${DEPLOYID_TEST_WRAPPER:-} "$tool" -dir "$1"; }

# --- bind-mounted: filled there, seen at the source ----------------------------------
for row in mounted source-filled-first; do
  rm -rf "$work/h" "$work/c"
  mkdir -p "$(store_of h)" "$(store_of c)"
  source=$(store_of h)/.product_uuid
  install -m 0444 /dev/null "$source"
  : >"$(store_of c)/.product_uuid"
  mount --bind "$source" "$(store_of c)/.product_uuid"
  if [ "$row" = mounted ]; then
    id=$(run "$work/c") || fail "$row: status $?"
    is_uuid_v4 "$id" && [ "$(run "$work/h")" = "$id" ] || fail "$row: printed '$id', the source holds $(cat "$source")"
    echo "$row: filled in place, $id, the same at the source"
  else
    id=$(run "$work/h") || fail "$row: the source's run: status $?"
    status=0
    run "$work/c" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] && [ ! -s "$work/out" ] &&
      grep -q -F "write $(store_of c)/.product_uuid: mounted from a file since removed; mount it again" "$work/err" ||
      fail "$row: status $status: $(cat "$work/out" "$work/err")"
    [ "$(run "$work/h")" = "$id" ] || fail "$row: the source's ID changed"
    echo "$row: the mount's run refused, the source keeps $id"
  fi
  umount "$(store_of c)/.product_uuid"
done

# --- no free inode ----------------------------------------------------------------------
mkdir "$work/inodes"
mount -t tmpfs -o size=1m,nr_inodes=8 tmpfs "$work/inodes"
mkdir -p "$work/inodes/devices/virtual/dmi/id"
: >"$work/inodes/devices/virtual/dmi/id/.product_uuid"
i=0
while touch "$work/inodes/f$i" 2>/dev/null; do i=$((i + 1)); done
id=$(run "$work/inodes") || fail "no free inode: status $?"
[ "$id" = "$(cat "$work/inodes/devices/virtual/dmi/id/.product_uuid")" ] || fail "no free inode: printed '$id'"
echo "no free inode: filled in place, $id"

# --- the caller's own blank file in a directory of root's -------------------------------
if [ "$(id -u)" -ne 0 ] || ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  echo "skipped case 'the caller's own blank file in a directory of root's': needs root and nobody"
else
  cp "$tool" "$work/deployid"
  mkdir -p "$(store_of own)"
  install -o 65534 -m 0600 /dev/null "$(store_of own)/.product_uuid"
  # shellcheck disable=SC2086  # the wrapper is a command with its arguments
  id=$(setpriv --reuid=65534 --regid=65534 --clear-groups ${DEPLOYID_TEST_WRAPPER:-} "$work/deployid" -dir "$work/own") ||
    fail "the caller's own blank file: status $?"
  [ "$id" = "$(cat "$(store_of own)/.product_uuid")" ] || fail "the caller's own blank file: printed '$id'"
  echo "the caller's own blank file in a directory of root's: filled in place, $id"
  # Whether the caller owns its blank file unknown, for want of a descriptor
  # to read the overflow uid with: that shortage is the failure named, and
  # the file is left blank.
  if [ -z "${DEPLOYID_TEST_WRAPPER:-}" ] && command -v strace >/dev/null 2>&1; then
    mkdir -p "$(store_of unknown)"
    install -m 0444 /dev/null "$(store_of unknown)/.product_uuid"
    chown -R 65534:65534 "$work/unknown"
    status=0
    setpriv --reuid=65534 --regid=65534 --clear-groups strace -f -qq -o /dev/null \
      -P /proc/sys/kernel/overflowuid -e inject=openat:error=ENFILE "$work/deployid" -dir "$work/unknown" \
      >"$work/out" 2>"$work/all" || status=$?
    grep -v '^strace: ' "$work/all" >"$work/err" || true  # strace names the path it resolved
    [ "$status" -eq 1 ] && is_stamped_line "$work/err" &&
      grep -q -F "write $(store_of unknown)/.product_uuid: too many open files in system" "$work/err" ||
      fail "owner unknown for want of a descriptor: status $status: $(cat "$work/out" "$work/err")"
    [ ! -s "$(store_of unknown)/.product_uuid" ] || fail "owner unknown for want of a descriptor: the file was filled"
    echo "a fill that cannot tell its blank file's owner for want of a descriptor: too many open files in system, the file blank"
  fi
fi
