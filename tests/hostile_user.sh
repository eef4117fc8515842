#!/bin/sh
# Another local user (nobody) against root's store: nothing that user does
# may make root's run print a file that user chose, hang, or leave a store
# that user can rewrite.
# - A lock that nobody holds on the store directory delays root's first run
#   by about a second (less than 3 s, on a loaded machine too); those nobody
#   holds on a store file that root has to fill or finish (a failed fill, a
#   run killed before it took the write bits away, a file written by hand)
#   delay nothing, and root's next run leaves a file that later runs read
#   at a steady read's cost. A file that root is still writing is root's
#   alone: nobody's run says to try again.
# - Where any user may link any file (fs.protected_hardlinks=0), nobody's
#   hard link to a file of root's, as the store file or a fill's claim, is
#   refused; nobody's link elsewhere to root's store file changes nothing. A
#   fill of root's killed in nobody's store leaves a claim nobody removes.
# - Directories root creates are 0755 whatever root's umask, so nobody
#   cannot rename the store file away and plant another.
# - nobody swapping two directories of the store path, one holding root's
#   symbolic link and one holding nobody's link to a file only root may
#   read, never gets root's run to print that file.
# - nobody swapping a directory that root has just made, in a directory
#   nobody may write, for a link to a file only root may change, while root
#   gives that directory back the owner's bits that its umask took away
#   (held there, and racing 1,500 runs, or DEPLOYID_TEST_RACE_RUNS): the
#   file never changes.
# - Copies of the tool that run set-user-ID root, set-group-ID or with file
#   capabilities refuse to run for nobody, touching no file.
# Needs root and a second user; skipped otherwise.
# Usage: hostile_user.sh <path to deployid> <path to swap_names>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1 swap=$2
[ -z "${DEPLOYID_TEST_WRAPPER:-}" ] || skip "runs the tool as two users, which the emulator wrapper does not"
[ "$(id -u)" -eq 0 ] || skip "needs root and a second user (nobody)"
need setpriv util-linux
need flock util-linux
need setcap libcap2-bin
need python3 python3
setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null || skip "cannot run as nobody here"
enter_namespace "$@"
work=$(mktemp -d)
# stop_helpers: kills the helpers started as nobody, and what they started
# (flock's sleep), which would hold the test's output open.
stop_helpers() {
  for pid in $pids; do pkill -KILL -P "$pid" 2>/dev/null || true; done
  kill -KILL $pids 2>/dev/null || true
  pids=
}
pids=
trap 'stop_helpers; rm -rf --one-file-system "$work"' EXIT
chmod 0755 "$work"
# nobody may not reach the build tree; the helper runs from here.
cp "$swap" "$work/swap_names"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
store_of() { echo "$work/$1/devices/virtual/dmi/id"; }
# seconds since the epoch, with a fraction
now() { date +%s.%N; }

# --- locks held by nobody -------------------------------------------------------------
mkdir -p "$(store_of dirlock)"
as_nobody flock "$(store_of dirlock)" sleep 30 &
pids="$pids $!"
sleep 0.3
start=$(now)
id=$("$tool" -dir "$work/dirlock") || fail "store directory locked by nobody: status $?"
took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
is_uuid_v4 "$id" || fail "store directory locked by nobody: printed '$id'"
awk -v t="$took" 'BEGIN { exit !(t < 3) }' || fail "store directory locked by nobody: took ${took}s"
echo "store directory locked by nobody: ID stored after ${took}s"

# A store file that root has still to fill, or to finish (one with a write
# bit), goes on whatever locks nobody holds: a flock(2) of either kind, and a
# shared fcntl(2) lock, where nobody may open the file. The three ways a
# file keeps a write bit, or a blank file is left, each a row:
# - a fill that failed (a file-size limit of 0) on a blank file without
#   write bits: the file stays as it was;
# - a first run killed before it took the write bit away: the file has its
#   read bits, and nobody's run says to try again;
# - a store written by hand, 0644.
# After root's next run the file has no write bit, and a run after that
# costs what a steady read costs: no lock, no sync, as many calls as a run
# on a finished store, and nobody's run prints the ID.
hold_locks() {
  as_nobody flock -x "$1" sleep 30 2>/dev/null &
  pids="$pids $!"
  as_nobody python3 -c 'import fcntl, sys, time
f = open(sys.argv[1])
fcntl.lockf(f, fcntl.LOCK_SH)
time.sleep(30)' "$1" 2>/dev/null &
  pids="$pids $!"
  sleep 0.5
}
# steady_calls DIR: how many system calls a run on DIR makes from its first
# open of a file on, memory mappings left out: a sanitizer's allocator maps
# memory as paths of other lengths need it, and its start-up reads its own
# maps in as many reads as they take.
steady_calls() {
  strace -f -qq -o "$work/count" "$tool" -dir "$1" >/dev/null &&
    sed -n '/openat2(/,$p' "$work/count" |
    grep -c -v -E '^[0-9]+ +(\+\+\+|---|(mmap|munmap|mprotect|madvise|brk)\()'
}
"$tool" -dir "$work/steady" >/dev/null
steady=$(steady_calls "$work/steady")
for way in failed-fill killed written-by-hand; do
  root=$work/way-$way
  f=$(store_of "way-$way")/.product_uuid
  case $way in
    failed-fill)
      mkdir -p "$(dirname "$f")" && : >"$f" && chmod 0444 "$f"
      # Its line goes through a pipe: a file would be over the limit too.
      err=$(sh -c 'ulimit -f 0; "$@"; echo "status $?" >&2' sh "$tool" -dir "$root" 2>&1 >/dev/null)
      case $err in *"file too large"*"status 1") ;; *) fail "$way: $err" ;; esac
      [ ! -s "$f" ] && [ "$(stat -c %a "$f")" = 444 ] || fail "$way: the file became $(stat -c %a "$f"): $(cat "$f")" ;;
    killed)
      # Killed as it takes the write bit away: the file has its read bits.
      status=0
      strace -f -qq -o /dev/null -e inject=fchmod:signal=KILL:when=2 "$tool" -dir "$root" >/dev/null 2>&1 || status=$?
      [ "$status" -eq 137 ] && [ "$(stat -c %a "$f")" = 644 ] || fail "$way: status $status, mode $(stat -c %a "$f")"
      status=0
      as_nobody "$tool" -dir "$root" >/dev/null 2>"$work/err" || status=$?
      [ "$status" -eq 1 ] && grep -q -F 'being written by its owner; try again' "$work/err" ||
        fail "$way: nobody's run: status $status: $(cat "$work/err")" ;;
    written-by-hand)
      mkdir -p "$(dirname "$f")" && printf 'by-hand\n' >"$f" && chmod 0644 "$f" ;;
  esac
  hold_locks "$f"
  start=$(now)
  id=$("$tool" -dir "$root" 2>"$work/err") || fail "$way, nobody's locks: status $?: $(cat "$work/err")"
  took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  stop_helpers
  awk -v t="$took" 'BEGIN { exit !(t < 3) }' || fail "$way, nobody's locks: took ${took}s"
  [ "$id" = "$(tr -d '\n' <"$f")" ] || fail "$way: printed $id, the file holds $(cat "$f")"
  [ -z "$(find "$f" -perm /0222)" ] || fail "$way: the file kept a write bit: $(stat -c %a "$f")"
  strace -f -qq -o "$work/trace" "$tool" -dir "$root" >/dev/null
  ! grep -q -E '^[0-9]+ +([a-z_]*sync[a-z_]*|flock)\(|F_OFD_SETLK' "$work/trace" || fail "$way: a later run locked or synced"
  calls=$(steady_calls "$root")
  [ "$calls" -eq "$steady" ] || fail "$way: a later run made $calls calls, a steady one $steady"
  [ "$(as_nobody "$tool" -dir "$root")" = "$id" ] || fail "$way: nobody's run after root's disagrees"
  echo "$way, nobody's locks held: root's next run printed $id after ${took}s; the file lost its write bits; later runs: $calls calls from the first open (as a steady read), no lock, no sync"
done

# Another user who meets a store file that its owner is still writing (held
# at the directory's sync after it put the file in place): a line worth a
# retry, not "permission denied".
root=$work/committing
dirs=$(printf '%s' "$(store_of committing)" | tr -s / '\n' | grep -c .)
strace -f -qq -o /dev/null -e inject=fsync:delay_enter=2000000:when=$((dirs + 1)) \
  "$tool" -dir "$root" >"$work/a.out" 2>&1 &
held=$!
wait_until "committing: root's run never put its file in place" test -e "$(store_of committing)/.product_uuid"
status=0
as_nobody "$tool" -dir "$root" >"$work/out" 2>"$work/err" || status=$?
wait "$held" || fail "committing: root's run failed: $(cat "$work/a.out")"
[ "$status" -eq 1 ] && grep -q -F "open $(store_of committing)/.product_uuid: being written by its owner; try again" "$work/err" ||
  fail "committing: nobody's run: status $status: $(cat "$work/out" "$work/err")"
[ "$(as_nobody "$tool" -dir "$root")" = "$(cat "$work/a.out")" ] || fail "committing: nobody's later run disagrees"
echo "nobody beside root's run that is still writing: status 1, being written by its owner; try again"

# --- hard links of nobody's choosing ---------------------------------------------
# Where the kernel lets any user link any file (fs.protected_hardlinks=0,
# its own default), nobody links a file of root's into its own store
# directory: root's run neither prints it (a file with an ID) nor fills it
# (a blank one).
protected=$(cat /proc/sys/fs/protected_hardlinks)
restore_sysctl() { echo "$protected" >/proc/sys/fs/protected_hardlinks; }
trap 'restore_sysctl; stop_helpers; rm -rf --one-file-system "$work"' EXIT
mkdir -m 0711 "$work/rootonly"  # nobody may pass through, not look in
printf 'secret of root\n' >"$work/rootonly/secret"
: >"$work/rootonly/blank"
chmod 0600 "$work/rootonly/secret" "$work/rootonly/blank"
echo 0 >/proc/sys/fs/protected_hardlinks
for target in secret blank; do
  mkdir -p "$(store_of "hard-$target")"
  chown 65534:65534 "$(store_of "hard-$target")"
  as_nobody ln "$work/rootonly/$target" "$(store_of "hard-$target")/.product_uuid" ||
    { restore_sysctl; skip "nobody cannot link root's file here, with fs.protected_hardlinks=0"; }
  status=0
  "$tool" -dir "$work/hard-$target" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] &&
    grep -q -F "open $(store_of "hard-$target")/.product_uuid: hard-linked elsewhere" "$work/err" ||
    fail "nobody's hard link to root's $target: status $status: $(cat "$work/out" "$work/err")"
done
# The same with a second name for a symbolic link of root's to a file of
# one name (the files above have two by now), as the store file, and for
# one to a directory, one level up.
printf 'secret of root\n' >"$work/rootonly/secret1"
: >"$work/rootonly/blank1"
chmod 0600 "$work/rootonly/secret1" "$work/rootonly/blank1"
ln -s "$work/rootonly/secret1" "$work/rootonly/to-secret"
ln -s "$work/rootonly/blank1" "$work/rootonly/to-blank"
mkdir -p "$work/rootonly/dir/dmi/id"
printf 'secret of root\n' >"$work/rootonly/dir/dmi/id/.product_uuid"
ln -s "$work/rootonly/dir" "$work/rootonly/to-dir"
for target in to-secret to-blank to-dir; do
  if [ "$target" = to-dir ]; then
    mkdir -p "$work/hard-$target/devices"
    at=$work/hard-$target/devices/virtual
  else
    mkdir -p "$(store_of "hard-$target")"
    at=$(store_of "hard-$target")/.product_uuid
  fi
  chown -R 65534:65534 "$work/hard-$target"
  as_nobody ln -P "$work/rootonly/$target" "$at" || fail "nobody cannot link root's link $target"
  status=0
  "$tool" -dir "$work/hard-$target" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && grep -q -F ": hard-linked elsewhere" "$work/err" ||
    fail "nobody's hard link to root's link $target: status $status: $(cat "$work/out" "$work/err")"
  [ ! -s "$work/rootonly/blank1" ] || fail "nobody's hard link to root's link $target: root's blank file was filled"
done
# The link as -dir itself, named relative to the working directory; and
# root's own link with a second name in root's own directory, followed.
mkdir -p "$work/rootonly/root2/devices/virtual/dmi/id" "$work/hard-to-root" "$work/root-names"
printf 'secret of root\n' >"$work/rootonly/root2/devices/virtual/dmi/id/.product_uuid"
ln -s "$work/rootonly/root2" "$work/rootonly/to-root"
chown 65534:65534 "$work/hard-to-root"
as_nobody ln -P "$work/rootonly/to-root" "$work/hard-to-root/store" || fail "nobody cannot link root's link to-root"
ln -s "$work/rootonly/root2" "$work/root-names/store"
ln -P "$work/root-names/store" "$work/root-names/second"
for case in hard-to-root root-names; do
  status=0
  (cd "$work/$case" && exec "$tool" -dir store) >"$work/out" 2>"$work/err" || status=$?
  if [ "$case" = hard-to-root ]; then
    [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && grep -q -F "open store: hard-linked elsewhere" "$work/err" ||
      fail "nobody's hard link to root's link as a relative -dir: status $status: $(cat "$work/out" "$work/err")"
  else
    [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "secret of root" ] ||
      fail "root's own link with two names, as a relative -dir: status $status: $(cat "$work/out" "$work/err")"
  fi
done
# A link of nobody's elsewhere to root's store file (or a copy made with
# hard links, as backups are) is no name that nobody gave it: root's runs
# go on.
id=$("$tool" -dir "$work/linked-away") || fail "linked away: status $?"
mkdir "$work/nobodys"
chown 65534:65534 "$work/nobodys"
as_nobody ln "$(store_of linked-away)/.product_uuid" "$work/nobodys/kept"
[ "$("$tool" -dir "$work/linked-away")" = "$id" ] || fail "root's store file that nobody linked elsewhere was refused"
# A claim that nobody planted, as a link to a file of root's, in nobody's
# store directory: root neither takes it over nor opens it for writing.
mkdir -p "$(store_of planted)"
chown 65534:65534 "$(store_of planted)"
as_nobody touch "$(store_of planted)/.product_uuid"
as_nobody ln "$work/rootonly/blank" "$(store_of planted)/.product_uuid.fill.tmp"
status=0
strace -f -qq -y -o "$work/trace" -e trace=openat,openat2 "$tool" -dir "$work/planted" >/dev/null 2>"$work/err" || status=$?
! grep -E 'O_RDWR.* = [0-9]+<'"$work"'/rootonly/blank>' "$work/trace" || fail "planted claim: root opened its own file for writing"
[ "$status" -eq 1 ] && grep -q -F 'try again' "$work/err" || fail "planted claim: status $status: $(cat "$work/err")"
restore_sysctl
[ "$(cat "$work/rootonly/secret")" = "secret of root" ] && [ ! -s "$work/rootonly/blank" ] &&
  [ "$(stat -c %a "$work/rootonly/secret" "$work/rootonly/blank" | sort -u)" = 600 ] ||
  fail "a file of root's that nobody linked changed"
echo "nobody's hard links to root's files (fs.protected_hardlinks=0): refused as the store file, a claim or a link of root's;" \
     "nobody's link elsewhere to root's store file changes nothing"

# A fill of root's in nobody's store directory, killed as it holds its
# claim: the claim is nobody's (the blank file's owner's), and nobody's next
# run removes it and fills the file.
mkdir -p "$(store_of claimed)"
chown 65534:65534 "$(store_of claimed)"
as_nobody touch "$(store_of claimed)/.product_uuid"
status=0
strace -f -qq -o /dev/null -e inject=fcntl:signal=KILL:when=2 "$tool" -dir "$work/claimed" >/dev/null 2>&1 || status=$?
[ "$status" -eq 137 ] && [ -e "$(store_of claimed)/.product_uuid.fill.tmp" ] ||
  fail "claim killed: status $status, left $(ls -A "$(store_of claimed)")"
id=$(as_nobody "$tool" -dir "$work/claimed") || fail "claim killed: nobody's next run: status $?"
is_uuid_v4 "$id" && [ "$(ls -A "$(store_of claimed)")" = .product_uuid ] ||
  fail "claim killed: nobody's next run printed '$id', left $(ls -A "$(store_of claimed)")"
echo "root's fill killed holding its claim in nobody's store: nobody's next run removed it and filled the file"

# --- root's umask 000 --------------------------------------------------------------------
id=$(umask 000 && "$tool" -dir "$work/umask") || fail "umask 000: status $?"
d=$work/umask
for sub in "" /devices /devices/virtual /devices/virtual/dmi /devices/virtual/dmi/id; do
  [ "$(stat -c %a "$d$sub")" = 755 ] || fail "umask 000: $d$sub has mode $(stat -c %a "$d$sub")"
done
if as_nobody mv "$(store_of umask)/.product_uuid" "$work/taken" 2>/dev/null; then
  fail "umask 000: nobody moved root's store file away"
fi
[ "$("$tool" -dir "$work/umask")" = "$id" ] || fail "umask 000: the ID changed"
echo "umask 000: directories 0755, nobody cannot replace the store file"

# --- nobody swaps the directories that hold root's link and nobody's ------------------
# The store path runs through dmi/, which nobody owns; in it, id/ holds
# root's link to root's ID file, and other/ holds nobody's link to a file
# only root may read.
base=$work/race
mkdir -p "$base/devices/virtual/dmi/id" "$base/devices/virtual/dmi/other"
printf 'root-id\n' >"$work/root-id"
printf 'secret of root\n' >"$work/secret"
chmod 0600 "$work/secret"
ln -s "$work/root-id" "$base/devices/virtual/dmi/id/.product_uuid"
chown 65534:65534 "$base/devices/virtual/dmi" "$base/devices/virtual/dmi/other"
as_nobody ln -s "$work/secret" "$base/devices/virtual/dmi/other/.product_uuid"
(cd "$base/devices/virtual/dmi" && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$work/swap_names" id other) &
pids="$pids $!"
runs=1000 printed_id=0 refused=0
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  status=0
  "$tool" -dir "$base" >"$work/out" 2>"$work/err" || status=$?
  read_file "$work/out"
  out=${text%"$nl"}
  case $status:$out in
    0:root-id) printed_id=$((printed_id + 1)) ;;
    1:) read_file "$work/err"
        case $text in
          *"symbolic link owned by another user"*) ;;
          *) fail "race: run $i failed with $text" ;;
        esac
        refused=$((refused + 1)) ;;
    *) fail "race: run $i printed '$out' with status $status" ;;
  esac
done
stop_helpers
echo "race: $runs runs of root against nobody's swaps: $printed_id printed root's ID," \
     "$refused refused nobody's link, none printed the secret"

# --- nobody swaps a directory that root has just made ---------------------------------
# Root's umask 0222 takes the owner's write bit from the directories root
# makes, which root gives back at once. open/ is nobody's; in it, d is what
# root makes, and l nobody's link to a file only root may change.
victim=$work/victim
printf 'root only\n' >"$victim"
chmod 0600 "$victim"
mkdir "$work/open"
chown 65534:65534 "$work/open"
unchanged() { [ "$(stat -c %a "$victim")" = 600 ] || fail "$1: root's file became $(stat -c %a "$victim")"; }
# held_swap WHAT NEW OTHER INJECT...: root's run under umask 0222, into
# open/NEW, held where strace's INJECT options say; once it has made NEW,
# nobody swaps NEW and OTHER once, and the run goes on.
held_swap() {
  what=$1 new=$2 other=$3
  shift 3
  (umask 0222 && exec strace -f -qq -o /dev/null "$@" "$tool" -dir "$work/open/$new") >/dev/null 2>&1 &
  held=$!
  wait_until "$what: root never made the directory" test -d "$work/open/$new"
  sleep 0.3
  (cd "$work/open" && as_nobody "$work/swap_names" --once "$new" "$other") || fail "$what: nobody could not swap"
  wait "$held" || true
}
# Held as it changes the mode, whichever call does that, while nobody swaps.
as_nobody ln -s "$victim" "$work/open/l"
held_swap "held mode change" d l -e inject=fchmodat:delay_enter=1000000:when=1 \
  -e inject=fchmod:delay_enter=1000000:when=1
unchanged "held mode change"
echo "held mode change: nobody swapped the new directory for a link; root's file kept its mode"
# Held just after it made the directory, while nobody swaps it with an
# empty directory of root's that stood beside it (which nobody may swap
# within the directory, though not move away): that one keeps its mode.
mkdir -m 0500 "$work/open/v"
inode=$(stat -c %i "$work/open/v")
held_swap "held after mkdir" s v -e inject=mkdirat:delay_exit=1000000:when=1
mode=$(find "$work/open" -maxdepth 1 -inum "$inode" -printf '%m')
[ "$mode" = 500 ] || fail "held after mkdir: root's directory that stood there became $mode"
echo "held after mkdir: nobody swapped the new directory for root's older one; that one kept its mode"
rm -rf "$work/open/s" "$work/open/v"
# Racing: nobody keeps swapping; root makes d anew on every run.
rm -rf "$work/open/d" "$work/open/l"
(cd "$work/open" && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$work/swap_names" d l "$victim") &
swapper=$!
pids="$pids $swapper"
# Fewer where another build makes the same check (DEPLOYID_TEST_RACE_RUNS).
runs=${DEPLOYID_TEST_RACE_RUNS:-1500}
(
  umask 0222
  i=0
  while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    "$tool" -dir "$work/open/d" >/dev/null 2>&1 || true
    # Stopped meanwhile, so that what is removed stays what it is (once its
    # last swap is done).
    kill -STOP "$swapper"
    until rm -rf "$work/open/d" "$work/open/l" 2>/dev/null; do :; done
    kill -CONT "$swapper"
  done
)
stop_helpers
unchanged "race"
echo "race: $runs runs making a directory that nobody swapped for a link; root's file kept its mode"

# --- privileged copies ------------------------------------------------------------------
# Each refuses before it touches a file: no store, nothing printed.
mkdir "$work/priv"
for copy in setuid:4755 setgid:2755 caps:0755; do
  name=${copy%%:*}
  cp "$tool" "$work/priv/$name"
  chmod "${copy#*:}" "$work/priv/$name"
done
setcap cap_dac_read_search+ep "$work/priv/caps" || fail "setcap failed"
for name in setuid setgid caps; do
  status=0
  as_nobody "$work/priv/$name" -dir "$work/priv/store-$name" >"$work/out" 2>"$work/err" || status=$?
  # Its first line, without a stamp (which would read the time zone's
  # files): a sanitizer's runtime may add lines of its own after it
  # (LeakSanitizer cannot run set-group-ID).
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] &&
    [ "$(head -n 1 "$work/err")" = 'deployid: refusing to run with privileges that the caller lacks (set-user-ID, set-group-ID or file capabilities)' ] ||
    fail "$name copy run by nobody: status $status: $(cat "$work/out" "$work/err")"
  [ ! -e "$work/priv/store-$name" ] || fail "$name copy: the store was made"
done
echo "privileged copies (set-user-ID root, set-group-ID, file capabilities): refused for nobody, status 1, no store"
