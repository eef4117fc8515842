#!/bin/sh
# Traces the system calls of deployid and checks that a first run makes the
# new ID durable before printing it (file data synced, renamed into place,
# directory synced, then stdout), with exactly two syncs, and that a run that
# finds the ID takes no lock and writes nothing but stdout.
# Usage: durability_order.sh <path to deployid>
set -eu
tool=$1
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; echo "--- trace:"; cat "$trace"; exit 1; }

command -v strace >/dev/null 2>&1 || skip "strace is not installed (apt-get install strace)"

# A readable firmware UUID would be printed without touching the store:
# hide it in a private mount namespace when the system lets us.
if [ -z "${DEPLOYID_IN_NS:-}" ] && [ -r /sys/devices/virtual/dmi/id/product_uuid ]; then
  if unshare -m true 2>/dev/null; then
    exec unshare -m sh -c 'mount -t tmpfs tmpfs /sys/devices/virtual && DEPLOYID_IN_NS=1 exec sh "$0" "$1"' "$0" "$tool"
  fi
  skip "this machine's firmware UUID is readable and no mount namespace can hide it"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trace=$work/trace
store=$work/store/devices/virtual/dmi/id/.product_uuid

strace -f -qq -o "$trace" -e trace=openat,write,writev,fsync,fdatasync,rename,link,flock \
  "$tool" -dir "$work/store" >"$work/out"
id=$(cat "$work/out")
[ "$id" = "$(cat "$store")" ] || fail "printed $id, stored $(cat "$store")"

line_of() { grep -n -E "$1" "$trace" | head -n 1 | cut -d: -f1; }
file_sync=$(line_of 'fdatasync\(|fsync\(') || true
rename=$(line_of "rename\(.*\"$store\"") || true
dir_sync=$(grep -n -E 'fsync\(' "$trace" | tail -n 1 | cut -d: -f1) || true
print=$(line_of "^[0-9]+ +(write|writev)\(1,") || true
syncs=$(grep -c -E 'f(data)?sync\(' "$trace") || true

[ -n "$file_sync" ] || fail "the store file's data was not synced"
[ -n "$rename" ] || fail "the store file was not renamed into place"
[ -n "$dir_sync" ] && [ "$dir_sync" -gt "$rename" ] || fail "the store directory was not synced after the rename"
[ -n "$print" ] || fail "nothing was written to stdout"
[ "$file_sync" -lt "$rename" ] || fail "the rename came before the file's sync"
[ "$dir_sync" -lt "$print" ] || fail "the ID was printed before the directory was synced"
[ "$syncs" -eq 2 ] || fail "expected 2 syncs, saw $syncs"
echo "first run: file sync (line $file_sync) < rename ($rename) < directory sync ($dir_sync) < stdout ($print); $syncs syncs"

strace -f -qq -o "$trace" -e trace=openat,write,writev,fsync,fdatasync,rename,link,flock \
  "$tool" -dir "$work/store" >"$work/out2"
[ "$(cat "$work/out2")" = "$id" ] || fail "second run printed $(cat "$work/out2")"
if grep -q -E 'flock\(|f(data)?sync\(|rename\(|O_WRONLY|O_RDWR|O_CREAT' "$trace"; then
  fail "a run that found the ID locked, synced or opened a file for writing"
fi
echo "steady run: no lock, no sync, no write but stdout"
