#!/bin/sh
# Traces the system calls of deployid and checks that whatever ID it prints
# is on the disk first, even where the file system promises no more than
# POSIX (check_durable in lib.sh), and that a read of a finished store costs
# no sync at all:
# - a first run into a new absolute -dir syncs every directory from / down,
#   the new file's data before publishing it and the store directory after,
#   one sync per directory on the path plus one for the data; only then does
#   the file lose its write bits (0444 narrowed by the umask, whatever the
#   umask took away while it was written);
# - a first run into a relative -dir syncs from / down too: the working
#   directory's ancestors hold its entry;
# - a first run through a symbolic link in -dir syncs the directories the
#   path really passes: the one that holds the link and the link's target's;
# - a first run through /proc/PID/fd/N syncs from / down to where it leads;
# - a run that finds a store file written by hand, with its write bit, syncs
#   it and every directory from / down before it prints;
# - where the caller may pass through a directory but not read it, syncfs(2)
#   makes its file system durable, and its failure fails the run;
# - a run that finds an ID in a file without write bits makes no sync call,
#   takes no lock and writes nothing but standard output;
# - a run that finds a file that a killed first run left with its write bit
#   (killed before its directory sync, or before it took the bit away) syncs
#   the file and its directory before it prints, and takes the bit away, so
#   that later runs need no sync;
# - where the store file is a link to a blank file elsewhere, the run that
#   fills it syncs the directory that holds the link as well as the
#   target's, and leaves the target without write bits.
# Usage: durability_order.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
begin_strace_test "$@"
trace=$work/trace
calls=openat,openat2,mkdirat,write,writev,fsync,fdatasync,sync,renameat,renameat2,linkat,flock,fcntl,pwrite64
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
strace -f -qq -y -o "$trace" -e trace=$calls,syncfs,sync_file_range,chmod,fchmod,fchmodat \
  "$tool" -dir "$work/store" >"$work/out2"
[ "$(cat "$work/out2")" = "$id" ] || show "second run printed $(cat "$work/out2")"
if grep -q -E 'sync|flock\(|F_OFD_SETLK|rename|link|mkdir|chmod|O_WRONLY|O_RDWR|O_CREAT' "$trace"; then
  show "a run that found its ID synced, locked, created, changed or opened a file for writing"
fi
echo "steady run: no sync, no lock, no write but stdout"

# --- the final permission bits, whatever the umask ------------------------------------
for case in 022:444 077:400 277:400 222:444 0:444; do
  mask=${case%%:*}
  (umask "$mask" && "$tool" -dir "$work/umask$mask" >/dev/null) || fail "umask $mask: status $?"
  mode=$(stat -c %a "$(store_of "$work/umask$mask")/.product_uuid")
  [ "$mode" = "${case#*:}" ] || fail "umask $mask: the store file has mode $mode, not ${case#*:}"
done
echo "final bits: 0444 narrowed by the umask, with no write bit under any umask"

# --- a first run killed after it published ---------------------------------------------
# Killed at its directory sync, and killed as it takes the write bits away:
# either way the file keeps a write bit, and the next run syncs it.
for k in fsync fchmod; do
  store=$(store_of "$work/killed-$k")
  # The directory sync after the publish follows one sync for each directory
  # that the walk down to the store looked a name up in.
  kill_at=fchmod:when=2  # the second: the first gives the final read bits
  [ "$k" = fchmod ] || kill_at=fsync:when=$(($(printf '%s' "$store" | tr -s / '\n' | grep -c .) + 1))
  status=0
  strace -f -qq -y -o "$work/killed.trace" -e trace=$calls,fchmod -e inject="$kill_at:signal=KILL" \
    "$tool" -dir "$work/killed-$k" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 137 ] || fail "killed at $k: status $status"
  grep -q -E '^[0-9]+ +renameat2\(.* = 0$' "$work/killed.trace" || show "killed at $k: nothing published"
  [ -n "$(find "$store/.product_uuid" -perm -u+w)" ] || fail "killed at $k: the file lost its write bit"
  strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/killed-$k" >"$work/out3"
  [ "$(cat "$work/out3")" = "$(cat "$store/.product_uuid")" ] || show "killed at $k: the next run printed $(cat "$work/out3")"
  grep -q -E "^[0-9]+ +fsync\([0-9]+<$store/\.product_uuid>\)" "$trace" || show "killed at $k: the next run did not sync the file"
  grep -q -E "^[0-9]+ +fsync\([0-9]+<$store>\)" "$trace" || show "killed at $k: the next run did not sync the directory"
  cat "$work/killed.trace" "$trace" >"$work/both.trace"
  why=$(check_durable "$work/both.trace" / "$store") || { cat "$work/both.trace"; fail "killed at $k: $why"; }
  # That run took the write bit away: the one after reads as any steady run.
  [ -z "$(find "$store/.product_uuid" -perm /0222)" ] || fail "killed at $k: the file still has a write bit"
  strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/killed-$k" >/dev/null
  ! grep -q -E '^[0-9]+ +([a-z_]*sync[a-z_]*|flock)\(|F_OFD_SETLK' "$trace" || show "killed at $k: a later run synced or locked"
done
echo "killed first runs: the file kept its write bit; the next run made it durable and took it away"

# --- a first run through a link in -dir ----------------------------------------------
# -dir a/lib/deployid/x, where deployid is root's link to b/persist: the
# entries of persist (in b) and of x (in persist) are as much on the way as
# that of the link (in lib).
mkdir -p "$work/a/lib" "$work/b/persist"
ln -s ../../b/persist "$work/a/lib/deployid"
strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/a/lib/deployid/x" >/dev/null
publish=$(grep -n -E '^[0-9]+ +renameat2\(' "$trace" | head -n 1 | cut -d: -f1)
[ -n "$publish" ] || show "linked -dir: nothing published"
for d in "$work/a/lib" "$work/b" "$work/b/persist" "$work/b/persist/x"; do
  head -n "$publish" "$trace" | grep -q -E "^[0-9]+ +fsync\([0-9]+<$d>\)" ||
    show "linked -dir: $d was not synced before the publish"
done
echo "linked -dir: the link's directory and its target's synced before the publish"

# --- the store file a link to a blank file elsewhere -------------------------------
# Filled in place, syncing the link's directory and the target's; then the
# target has no write bit (root's without one is lent one meanwhile), and is
# read without a sync.
for mode in 0400 0600; do
  store=$(store_of "$work/linked$mode")
  mkdir -p "$store" "$work/persist$mode"
  install -m "$mode" /dev/null "$work/persist$mode/id"
  ln -s "$work/persist$mode/id" "$store/.product_uuid"
  for run in fill read; do
    strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$work/linked$mode" >"$work/out4"
    [ "$(cat "$work/out4")" = "$(cat "$work/persist$mode/id")" ] || show "linked $mode, $run: printed $(cat "$work/out4")"
    if [ "$run" = read ]; then
      ! grep -q sync "$trace" || show "linked $mode, $run: synced a file without write bits"
      continue
    fi
    print=$(grep -n -E '^[0-9]+ +writev\(1' "$trace" | cut -d: -f1)
    for d in "$store" "$work/persist$mode"; do
      head -n "$print" "$trace" | grep -q -E "^[0-9]+ +fsync\([0-9]+<$d>\)" ||
        show "linked $mode, $run: $d was not synced before the print"
    done
  done
  [ "$(stat -c %a "$work/persist$mode/id")" = 400 ] || fail "linked $mode: the target has mode $(stat -c %a "$work/persist$mode/id")"
done
echo "store file a link: the link's directory and the target's synced before the print"

# --- first run, relative -dir --------------------------------------------------------
# The entries of the working directory and its ancestors lead to the store
# as much as those of -dir do.
mkdir "$work/cwd"
(cd "$work/cwd" && strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir rel >/dev/null)
durable / "$(store_of "$work/cwd/rel")"
echo "relative -dir: synced from / down, the working directory's ancestors included"

# --- a first run through a directory held open --------------------------------------
# /proc/PID/fd/N leads into the middle of the tree: the entries of the
# directories above the one it leads to are on the way too.
mkdir -p "$work/fd/held"
exec 7<"$work/fd/held"
strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "/proc/$$/fd/7" >/dev/null
exec 7<&-
durable / "$(store_of "$work/fd/held")"
echo "-dir through /proc/PID/fd/N: synced from / down to where it leads"

# --- a store written by hand, with a write bit ---------------------------------------
# Nothing says that its path was ever synced: the run that finds it syncs
# the file and every directory from / down before it prints, for a relative
# -dir the working directory's ancestors included.
for dir in "$work/byhand" rel-byhand; do
  store=$(cd "$work/cwd" && mkdir -p "$(store_of "$dir")" && cd "$(store_of "$dir")" && pwd -P)
  printf 'by-hand\n' >"$store/.product_uuid"
  (cd "$work/cwd" && strace -f -qq -y -o "$trace" -e trace=$calls "$tool" -dir "$dir" >"$work/out5")
  [ "$(cat "$work/out5")" = by-hand ] || show "by hand, $dir: printed $(cat "$work/out5")"
  print=$(grep -n -E '^[0-9]+ +writev\(1' "$trace" | cut -d: -f1)
  d=$store/.product_uuid
  while :; do
    head -n "$print" "$trace" | grep -q -E "^[0-9]+ +fsync\([0-9]+<$d>\)" ||
      show "by hand, $dir: $d was not synced before the print"
    [ "$d" != / ] || break
    d=$(dirname "$d")
  done
done
echo "store written by hand: the file and every directory from / down synced before the print"

# --- directories the caller may pass through but not read ---------------------------
# Opened as a path only, they cannot be fsynced: their file system is
# synced with syncfs(2) instead, once, through a descriptor on it that can
# be, and its failure fails the run, naming the first such directory. Only
# where no descriptor can be had would sync(2), which reports nothing, do.
# - a parent 0333, in which the caller makes the store;
# - two parents 0311 (search alone, for whoever is not their owner; no read
#   for an owner without capabilities), above the caller's own directory;
# - the store directory itself 0333 (root's), which the run that publishes
#   the store syncs through the new file.
# Each clean, and with syncfs failing (EIO): the walk's, or the publish's.
chmod 0755 "$work"
cp "$tool" "$work/deployid"  # the build tree may be out of an unprivileged caller's reach
unprivileged=$(unprivileged_command)
mkdir -m 0333 "$work/wx"
mkdir -p "$work/x/in"
for d in "$work/x/in/clean" "$work/x/in/eio"; do
  mkdir "$d"
  case $unprivileged in setpriv\ --reuid=65534*) chown 65534:65534 "$d" ;; esac
done
chmod 0311 "$work/x/in" "$work/x"
for row in wx-parent:clean x-parents:clean x-parents:eio store-dir:clean store-dir:eio; do
  how=${row#*:}
  case $row in
    wx-parent:*) dir=$work/wx/$how named=$work/wx ;;
    x-parents:*) dir=$work/x/in/$how/store named=$work/x ;;
    store-dir:*)
      dir=$work/root-$how
      named=$(store_of "$dir")/  # as the run names the store directory
      mkdir -p "$(store_of "$dir")"
      chmod 0333 "$(store_of "$dir")"
      ;;
  esac
  set -- -e trace=$calls,syncfs
  [ "$how" = clean ] || set -- "$@" -e inject=syncfs:error=EIO:when=1
  status=0
  # shellcheck disable=SC2086
  strace -f -qq -y -o "$trace" "$@" $unprivileged "$work/deployid" -dir "$dir" >"$work/out" 2>"$work/err" ||
    status=$?
  if [ "$how" = clean ]; then
    [ "$status" -eq 0 ] || show "$row: status $status: $(cat "$work/err")"
    durable / "$(store_of "$dir")"
    ! grep -q -E '^[0-9]+ +sync\(\)' "$trace" || show "$row: sync(2), which reports no failure"
    syncs=$(grep -c -E '^[0-9]+ +syncfs\(.* = 0$' "$trace") || show "$row: no syncfs(2)"
    echo "unreadable directories, $row: made durable by $syncs syncfs(2) before printing"
  else
    [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && is_stamped_line "$work/err" &&
      grep -q -F "fsync $named: input/output error" "$work/err" ||
      show "$row: status $status: $(cat "$work/out" "$work/err")"
    echo "unreadable directories, $row: $(sed 's/^[^ ]* [^ ]* //' "$work/err")"
  fi
done
