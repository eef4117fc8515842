#!/bin/sh
# Another local user (nobody) against root's store: nothing that user does
# may make root's run print a file that user chose, hang, or leave a store
# that user can rewrite.
# - A lock that nobody holds on the store directory delays root's first run
#   by about a second (less than 3 s, on a loaded machine too); one on a
#   blank store file makes the refill fail.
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

mkdir -p "$(store_of filelock)"
: >"$(store_of filelock)/.product_uuid"
chmod 0644 "$(store_of filelock)/.product_uuid"
as_nobody flock -s "$(store_of filelock)/.product_uuid" sleep 30 &
pids="$pids $!"
sleep 0.3
status=0
"$tool" -dir "$work/filelock" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] && is_stamped_line "$work/err" &&
  grep -q -F "write $(store_of filelock)/.product_uuid: locked by another process; try again" "$work/err" ||
  fail "blank store file locked by nobody: status $status: $(cat "$work/err")"
[ ! -s "$(store_of filelock)/.product_uuid" ] || fail "the locked blank file was written"
echo "blank store file locked by nobody: status 1, file left blank"
stop_helpers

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
  case $status:$(cat "$work/out") in
    0:root-id) printed_id=$((printed_id + 1)) ;;
    1:) grep -q -F 'symbolic link owned by another user' "$work/err" ||
          fail "race: run $i failed with $(cat "$work/err")"
        refused=$((refused + 1)) ;;
    *) fail "race: run $i printed '$(cat "$work/out")' with status $status" ;;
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
  i=0
  until [ -d "$work/open/$new" ]; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || fail "$what: root never made the directory"
    sleep 0.01
  done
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
  # Its first line: a sanitizer's runtime may add lines of its own after it
  # (LeakSanitizer cannot run set-group-ID).
  head -n 1 "$work/err" >"$work/first"
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && is_stamped_line "$work/first" &&
    grep -q -F 'refusing to run with privileges that the caller lacks (set-user-ID, set-group-ID or file capabilities)' "$work/first" ||
    fail "$name copy run by nobody: status $status: $(cat "$work/out" "$work/err")"
  [ ! -e "$work/priv/store-$name" ] || fail "$name copy: the store was made"
done
echo "privileged copies (set-user-ID root, set-group-ID, file capabilities): refused for nobody, status 1, no store"
