#!/bin/sh
# Traces the system calls of deployid and checks that whatever ID it prints
# is on the disk first, even where the file system promises no more than
# POSIX (check_durable in lib.sh):
# - a first run into a new absolute -dir syncs every directory from / down,
#   the new file's data before publishing it and the store directory after,
#   one sync per directory on the path plus one for the data;
# - a first run into a relative -dir syncs from the working directory down,
#   not from /;
# - where the caller may not read a parent, sync(2) makes the path durable;
# - a run that finds its ID syncs the file and the store directory, and
#   takes no lock and writes nothing but standard output.
# Usage: durability_order.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
begin_strace_test "$@"
trace=$work/trace
calls=openat,mkdirat,write,writev,fsync,fdatasync,sync,renameat2,linkat,flock
show() { echo "--- trace:"; cat "$trace"; fail "$*"; }
store_of() { echo "$1/devices/virtual/dmi/id"; }
# durable TOP STORE_DIR: the traced run made its ID durable.
durable() { why=$(check_durable "$trace" "$1" "$2") || show "$why"; }

# --- first run, absolute -dir ------------------------------------------------------
strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/store" >"$work/out"
id=$(cat "$work/out")
store=$(store_of "$work/store")
[ "$id" = "$(cat "$store/.product_uuid")" ] || show "printed $id, stored $(cat "$store/.product_uuid")"
durable / "$store"
dirs=$(printf '%s' "$store" | tr -s / '\n' | grep -c .)
syncs=$(grep -c -E '^[0-9]+ +f(data)?sync\(' "$trace") || true
[ "$syncs" -eq $((dirs + 2)) ] ||
  show "expected $((dirs + 2)) syncs (/, $dirs directories below it, the data), saw $syncs"
echo "first run: durable before printed; $syncs syncs for a path of $((dirs + 1)) directories"

# --- steady run ----------------------------------------------------------------------
strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/store" >"$work/out2"
[ "$(cat "$work/out2")" = "$id" ] || show "second run printed $(cat "$work/out2")"
durable / "$store"
if grep -q -E 'flock\(|fdatasync\(|rename|link|mkdir|O_WRONLY|O_RDWR|O_CREAT' "$trace"; then
  show "a run that found its ID locked, created or opened a file for writing"
fi
echo "steady run: file and store directory synced before printing; no lock, no write but stdout"

# --- first run, relative -dir --------------------------------------------------------
(cd "$work" && strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir rel >/dev/null)
durable "$work" "$(store_of "$work/rel")"
! grep -q -E '^[0-9]+ +fsync\([0-9]+</>\)' "$trace" || show "a relative -dir synced / instead of the working directory"
echo "relative -dir: synced from the working directory down"

# --- a parent the caller may not read ------------------------------------------------
chmod 0755 "$work"
cp "$tool" "$work/deployid"  # the build tree may be out of an unprivileged caller's reach
mkdir -m 0333 "$work/noread"  # the caller may create in it and pass through it, not read it
# shellcheck disable=SC2046
strace -f -qq -y -o "$trace" -e trace=$calls $(unprivileged_command) \
  "$work/deployid" -dir "$work/noread/store" >/dev/null
durable / "$(store_of "$work/noread/store")"
grep -q -E '^[0-9]+ +sync\(\)' "$trace" || show "no sync(2) for a parent that could not be opened"
echo "unreadable parent: made durable by sync(2) before printing"
