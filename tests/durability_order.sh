#!/bin/sh
# Traces the system calls of deployid and checks that a first run into a new
# -dir makes everything the printed ID depends on durable before printing it:
# each directory it created (its parent synced), the file's data, the rename
# into place and the store directory, with 2 syncs plus one per directory
# created; and that a run that finds the ID takes no lock, syncs nothing and
# writes nothing but stdout.
# Usage: durability_order.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
begin_strace_test "$@"
trace=$work/trace
store=$work/store/devices/virtual/dmi/id/.product_uuid
calls=openat,mkdir,write,writev,fsync,fdatasync,rename,renameat2,link,linkat,flock
show() { echo "--- trace:"; cat "$trace"; fail "$*"; }

strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/store" >"$work/out"
id=$(cat "$work/out")
[ "$id" = "$(cat "$store")" ] || show "printed $id, stored $(cat "$store")"

# Line numbers and the paths that fsync(2) was given, from strace -y.
print=$(grep -n -E '^[0-9]+ +(write|writev)\(1' "$trace" | head -n 1 | cut -d: -f1)
[ -n "$print" ] || show "nothing was written to stdout"
head -n "$print" "$trace" >"$work/before"
created=$(sed -n 's/.* mkdir("\(.*\)", 0777) = 0$/\1/p' "$work/before" | sed 's|/*$||')
ndirs=$(printf '%s\n' "$created" | grep -c . || true)
[ "$ndirs" -eq 5 ] || show "expected 5 new directories, saw $ndirs"
synced() { grep -q -E "fsync\\([0-9]+<$1>\\)" "$work/before"; }
for dir in $created; do
  synced "$(dirname "$dir")" || show "the entry of $dir was not synced (fsync of its parent)"
done

line_of() { grep -n -E "$1" "$work/before" | tail -n 1 | cut -d: -f1; }
data_sync=$(line_of 'fdatasync\(') || true
publish=$(line_of "(rename|renameat2|link|linkat)\(.*\"\\.product_uuid\"") || true
dir_sync=$(line_of "fsync\\([0-9]+<$(dirname "$store")>\\)") || true
[ -n "$data_sync" ] || show "the new file's data was not synced"
[ -n "$publish" ] || show "the store file was not put in place"
[ -n "$dir_sync" ] || show "the store directory was not synced"
[ "$data_sync" -lt "$publish" ] || show "the file was put in place before its data was synced"
[ "$publish" -lt "$dir_sync" ] || show "the store directory was synced before the file was put in place"
syncs=$(grep -c -E 'f(data)?sync\(' "$trace") || true
[ "$syncs" -eq $((2 + ndirs)) ] || show "expected $((2 + ndirs)) syncs, saw $syncs"
echo "first run: $ndirs new directories, each parent synced; data sync (line $data_sync)" \
     "< publish ($publish) < directory sync ($dir_sync) < stdout ($print); $syncs syncs"

strace -f -qq -o "$trace" -e trace=$calls "$tool" -dir "$work/store" >"$work/out2"
[ "$(cat "$work/out2")" = "$id" ] || show "second run printed $(cat "$work/out2")"
if grep -q -E 'flock\(|f(data)?sync\(|rename|link|mkdir|O_WRONLY|O_RDWR|O_CREAT' "$trace"; then
  show "a run that found the ID locked, synced, created or opened a file for writing"
fi
echo "steady run: no lock, no sync, no write but stdout"
