#!/bin/sh
# Faults that strace holds or injects at one system call of deployid:
# - an ID written into the store by someone else while a first run is held
#   just before it publishes its own: the run prints that ID, which stays;
# - getrandom(2) missing (ENOSYS, kernels before 3.17) or forbidden (EPERM,
#   seccomp): the ID comes from /dev/urandom; with /dev/urandom not a
#   character device as well, the run ends with status 71 and stores nothing;
# - a firmware UUID file that fails to open or read for a passing reason
#   (too many open files, an I/O error): status 1 and nothing stored, since a
#   new ID would be a second one;
# - out of descriptors as a run reads its umask, or at any other call of a
#   first run or a fill: the shortage named and the store left as it was,
#   or the ID stored with its final mode;
# - a write that takes no bytes: status 1, not a loop;
# - the directory sync after a publish failing: status 1, the new file
#   removed again;
# - filling a blank store file: without a lock (ENOLCK, where the file
#   system gives locks) it is not done, and when its data cannot be synced
#   the file stays blank;
# - the name found taken on every attempt but the last, which fills the
#   blank file standing there: status 0, the ID stored.
# Usage: injected_faults.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
begin_strace_test "$@"
trap 'umount /dev/urandom 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
store_of() { echo "$work/$1/devices/virtual/dmi/id"; }
firmware=/sys/devices/virtual/dmi/id/product_uuid

# --- someone else writes the store while a first run is held ------------------
dir=$(store_of held)
strace -f -qq -o /dev/null -e inject=renameat2:delay_enter=1500000 \
  "$tool" -dir "$work/held" >"$work/out" 2>"$work/err" &
pid=$!
i=0
until ls -A "$dir" 2>/dev/null | grep -q '\.tmp$'; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || fail "the first run never wrote its temporary file"
  sleep 0.05
done
printf 'written-by-hand\n' >"$dir/.product_uuid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "held run: status $status: $(cat "$work/err")"
[ "$(cat "$work/out")" = "written-by-hand" ] || fail "held run printed $(cat "$work/out")"
[ "$(cat "$dir/.product_uuid")" = "written-by-hand" ] || fail "the hand-written ID was replaced"
[ "$(ls -A "$dir")" = ".product_uuid" ] || fail "left behind: $(ls -A "$dir")"
echo "held publish: the ID written meanwhile is printed and kept"

# --- the directory sync after the publish fails ------------------------------------
# A later sync may say nothing of the failure: the new file goes again, and
# the next run makes the store anew.
dir=$(store_of dirsync)
after=$(($(printf '%s' "$dir" | tr -s / '\n' | grep -c .) + 1))  # one per directory looked in, then this
status=0
strace -f -qq -o /dev/null -e inject=fsync:error=EIO:when=$after "$tool" -dir "$work/dirsync" \
  >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] && [ ! -s "$work/out" ] && grep -q -F "fsync $dir/: input/output error" "$work/err" ||
  fail "failed directory sync: status $status: $(cat "$work/out" "$work/err")"
[ -z "$(ls -A "$dir")" ] || fail "failed directory sync: left $(ls -A "$dir")"
id=$("$tool" -dir "$work/dirsync") && is_uuid_v4 "$id" || fail "failed directory sync: the next run printed '$id'"
echo "failed directory sync after the publish: status 1, the new file removed, the next run stores anew"

# --- getrandom(2) unavailable ----------------------------------------------------
for errno in ENOSYS EPERM; do
  strace -f -qq -o "$work/trace" -e trace=getrandom,openat -e inject=getrandom:error=$errno \
    "$tool" -dir "$work/$errno" >"$work/out" 2>"$work/err" ||
    fail "getrandom $errno: status $?: $(cat "$work/err")"
  id=$(cat "$work/out")
  is_uuid_v4 "$id" || fail "getrandom $errno: printed '$id'"
  [ "$id" = "$(cat "$(store_of "$errno")/.product_uuid")" ] || fail "getrandom $errno: not stored"
  grep -q '"/dev/urandom"' "$work/trace" || fail "getrandom $errno: /dev/urandom was not read"
  echo "getrandom $errno: ID drawn from /dev/urandom: $id"
done

# Both sources unusable: /dev/urandom replaced by a regular file.
: >"$work/not-a-device"
mount --bind "$work/not-a-device" /dev/urandom
status=0
strace -f -qq -o /dev/null -e inject=getrandom:error=ENOSYS \
  "$tool" -dir "$work/none" >"$work/out" 2>"$work/err" || status=$?
umount /dev/urandom
[ "$status" -eq 71 ] || fail "no random source: status $status"
[ ! -s "$work/out" ] || fail "no random source: printed $(cat "$work/out")"
want="deployid: cannot read random source: getrandom: function not implemented, /dev/urandom: not a character device"
[ "$(cat "$work/err")" = "$want" ] || fail "no random source: stderr: $(cat "$work/err")"
[ -z "$(ls -A "$(store_of none)")" ] || fail "no random source: the store holds $(ls -A "$(store_of none)")"
echo "no random source: status 71, nothing stored"

# --- out of descriptors ------------------------------------------------------------
# Out of descriptors as it reads its umask, a first run stores nothing: the
# stricter mask it takes where /proc is missing would make the file its
# owner's alone for good.
status=0
strace -f -qq -o /dev/null -P /proc/self/status -e inject=openat:error=EMFILE \
  "$tool" -dir "$work/umask" >"$work/out" 2>"$work/all" || status=$?
grep -v '^strace: ' "$work/all" >"$work/err" || true  # strace names the path it resolved
[ "$status" -eq 1 ] && [ ! -s "$work/out" ] && is_stamped_line "$work/err" &&
  grep -q -F "open /proc/self/status: too many open files" "$work/err" ||
  fail "umask unreadable: status $status: $(cat "$work/out" "$work/err")"
[ -z "$(ls -A "$(store_of umask)")" ] || fail "umask unreadable: the store holds $(ls -A "$(store_of umask)")"
echo "umask unreadable (too many open files): status 1, nothing stored"
# Each limit from 3 to 12 descriptors, for a first run and for a fill of a
# blank file: the run stores the ID with its final mode, or fails with the
# shortage named and leaves the store as it was; the next run then works.
for n in 3 4 5 6 7 8 9 10 11 12; do
  for start in new blank; do
    what="nofile=$n, $start"
    dir=$(store_of "nofile-$start-$n")
    mkdir -p "$dir"
    [ "$start" = new ] || { : >"$dir/.product_uuid" && chmod 0644 "$dir/.product_uuid"; }
    status=0
    (umask 022 && exec prlimit --nofile="$n" "$tool" -dir "$work/nofile-$start-$n") >"$work/out" 2>"$work/err" ||
      status=$?
    # A dynamic build's loader needs a few descriptors before the tool runs.
    [ "$status" -ne 127 ] || ! grep -q "error while loading shared libraries" "$work/err" || continue
    if [ "$status" -eq 0 ]; then
      [ "$(cat "$work/out")" = "$(cat "$dir/.product_uuid")" ] && [ "$(stat -c %a "$dir/.product_uuid")" = 444 ] ||
        fail "$what: printed $(cat "$work/out"), stored $(cat "$dir/.product_uuid" 2>/dev/null) with mode $(stat -c %a "$dir/.product_uuid")"
    else
      [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && is_stamped_line "$work/err" &&
        grep -q -F ": too many open files" "$work/err" || fail "$what: status $status: $(cat "$work/out" "$work/err")"
      [ -z "$(ls -A "$dir" | grep -v -x '\.product_uuid')" ] && [ ! -s "$dir/.product_uuid" ] ||
        fail "$what: status 1, and the store holds $(ls -A "$dir" | tr '\n' ' ')"
    fi
    "$tool" -dir "$work/nofile-$start-$n" >"$work/next" 2>&1 || fail "$what: the next run failed: $(cat "$work/next")"
    [ "$status" -ne 0 ] || [ "$(cat "$work/next")" = "$(cat "$work/out")" ] || fail "$what: the next run printed $(cat "$work/next")"
  done
done
echo "nofile 3 to 12, first run and fill: the ID stored with mode 444, or too many open files and the store as it was"

# --- passing firmware failures ---------------------------------------------------
mkdir -p "$(dirname "$firmware")"
printf '4c4c4544-0039-4410-8056-b4c04f4e3832\n' >"$firmware"
# -P counts only the calls on the firmware's paths, whatever a sanitizer's
# runtime opens before main.
for fault in "$firmware openat2:error=EMFILE:when=1 open $firmware: too many open files" \
             "$firmware read:error=EIO:when=1 read $firmware: input/output error"; do
  path=${fault%% *}
  fault=${fault#* }
  inject=${fault%% *}
  want=${fault#* }
  status=0
  strace -f -qq -o /dev/null -P "$path" -e inject="$inject" "$tool" -dir "$work/fw" \
    >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "firmware $inject: status $status, printed $(cat "$work/out")"
  is_stamped_line "$work/err" && grep -q -F -- "$want" "$work/err" ||
    fail "firmware $inject: stderr: $(cat "$work/err")"
  [ ! -e "$work/fw" ] || fail "firmware $inject: the store was created"
  echo "firmware $inject: status 1, nothing stored"
done
rm -rf /sys/devices/virtual/dmi

# --- a write that takes nothing ----------------------------------------------------
status=0
timeout 20 strace -f -qq -o /dev/null -e inject=write:retval=0:when=1 \
  "$tool" -dir "$work/zero" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "write of 0 bytes: status $status: $(cat "$work/err")"
grep -q -F "write $(store_of zero)/.product_uuid: input/output error" "$work/err" ||
  fail "write of 0 bytes: stderr: $(cat "$work/err")"
[ -z "$(ls -A "$(store_of zero)")" ] || fail "write of 0 bytes: left $(ls -A "$(store_of zero)")"
echo "write of 0 bytes: status 1, nothing left behind"

# --- filling a blank store file -----------------------------------------------------
for fault in "fcntl:error=ENOLCK:when=1+ no locks available; try again" \
             "fdatasync:error=EIO:when=1 input/output error"; do
  inject=${fault%% *}
  dir=$(store_of "fill-${inject%%:*}")
  mkdir -p "$dir"
  printf ' \n' >"$dir/.product_uuid"
  status=0
  strace -f -qq -o /dev/null -e inject="$inject" "$tool" -dir "$work/fill-${inject%%:*}" \
    >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] && grep -q -F "write $dir/.product_uuid: ${fault#* }" "$work/err" ||
    fail "fill with $inject: status $status: $(cat "$work/err")"
  [ -z "$(tr -d ' \n' <"$dir/.product_uuid")" ] || fail "fill with $inject: the file holds $(cat "$dir/.product_uuid")"
  echo "fill with $inject: status 1, the file is blank"
done

# --- the name taken on every attempt but the last ----------------------------------
# A blank file stands at the name, but the first three attempts are shown it
# missing (ENOENT injected at their openat2 of the store file): each makes its
# own file and finds the name taken. The last attempt finds the blank file
# and fills it, which is a success like any other.
probe=$(store_of taken-probe)
mkdir -p "$probe"
: >"$probe/.product_uuid"
strace -f -qq -o "$work/trace" -e trace=openat2 "$tool" -dir "$work/taken-probe" >/dev/null 2>&1 ||
  fail "name taken: the probe run failed"
# The attempts' reads are the openat2 calls relative to the store directory.
first=$(grep -n -v -E '^([0-9]+ +)?openat2\(AT_FDCWD,' "$work/trace" | grep -m 1 '"\.product_uuid"' | cut -d: -f1)
if [ -z "$first" ]; then
  echo "skipped case 'name taken on every attempt but the last': this build does not use openat2"
else
  dir=$(store_of taken)
  mkdir -p "$dir"
  : >"$dir/.product_uuid"
  status=0
  strace -f -qq -o "$work/trace" -e trace=openat2,renameat2 -e inject=openat2:error=ENOENT:when=$first..$((first + 2)) \
    "$tool" -dir "$work/taken" >"$work/out" 2>"$work/err" || status=$?
  [ "$(grep -c 'renameat2(.*= -1 EEXIST' "$work/trace")" -eq 3 ] ||
    { cat "$work/trace"; fail "name taken on three attempts: not three publishes refused"; }
  id=$(cat "$work/out")
  [ "$status" -eq 0 ] && is_uuid_v4 "$id" && [ ! -s "$work/err" ] ||
    fail "name taken on three attempts: status $status: $(cat "$work/out" "$work/err")"
  [ "$(cat "$dir/.product_uuid")" = "$id" ] || fail "name taken on three attempts: the file holds $(cat "$dir/.product_uuid")"
  [ "$(ls -A "$dir")" = ".product_uuid" ] || fail "name taken on three attempts: left $(ls -A "$dir")"
  echo "name taken on every attempt but the last: the last one fills the blank file, status 0"
fi
