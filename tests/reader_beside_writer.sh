#!/bin/sh
# A run that reads the store while another run writes it, held inside the
# writer's window by strace: between the moment the new ID is at the store's
# name and the moment the writer may no longer take it back. The writer
# fails there (EIO, after which it takes its ID back) or is killed there
# (and its ID stays). Every ID that any run printed is the one that every
# later run prints, and the reader, which must wait for the writer, is seen
# waiting. The windows:
# - a first run, at the directory sync after it put the file in place;
# - a first run, as it gives the file its final permission bits;
# - a run filling a blank file, which it replaces with a new one, at the
#   directory sync after the rename;
# - a run filling a blank file in place (the store file a link to it), at
#   the sync of its data.
# A reader whose lock fails for a reason that may pass (no lock record,
# ENOLCK; no memory, ENOMEM, also where flock(2) fails alike), inside a
# writer's window that then fails, prints nothing and says to try again.
# Usage: reader_beside_writer.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
begin_strace_test "$@"
trap 'kill $writer 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
writer=
store_of() { echo "$work/$1/devices/virtual/dmi/id"; }

# prepare WINDOW ROOT: the store as the writer finds it: for a fill, a blank
# file without write bits, at the name or (in place) where a link there
# leads.
prepare() {
  case $1 in
    fill-*)
      mkdir -p "$(store_of "$2")"
      f=$(store_of "$2")/.product_uuid
      if [ "$1" = fill-in-place ]; then
        mkdir -p "$work/$2-target"
        f=$work/$2-target/id
        ln -s "$f" "$(store_of "$2")/.product_uuid"
      fi
      printf ' \n' >"$f"
      chmod 0444 "$f" ;;
  esac
}

# in_window WINDOW ROOT: true once the writer's new ID is at the name.
in_window() {
  f=$(store_of "$2")/.product_uuid
  case $1 in
    fill-*) [ -n "$(tr -d ' \n' <"$f" 2>/dev/null)" ] ;;
    *) [ -e "$f" ] ;;
  esac
}

# call_of WINDOW ROOT: "name K", the writer's call held, counted from a
# clean run of the same depth (strace's when=K).
call_of() {
  prepare "$1" "$2-probe"
  strace -f -qq -o "$work/probe" -e trace=fsync,fdatasync,fchmod,renameat,renameat2 "$tool" -dir "$work/$2-probe" >/dev/null
  case $1 in
    # The directory's sync after the rename that puts the file at the name.
    publish-fsync | fill-fsync)
      awk '/renameat2?\(.*"\.product_uuid"(, |\))/ { after = 1 }
           /fsync\(/ { n++; if (after) { print "fsync", n; exit } }' "$work/probe" ;;
    publish-fchmod) echo "fchmod $(grep -c 'fchmod(' "$work/probe")" ;;
    fill-in-place) echo "fdatasync 1" ;;
  esac
}

# row WINDOW FAULT ROUND [LOCK_ERROR]: one writer held in WINDOW, one reader
# beside it (whose lock fails with LOCK_ERROR, if given), and a later run.
# Returns 2 where the reader never had to wait (it came too late: the row
# is taken again).
row() {
  what="$1 x $2${4:+ x reader's lock $4}"
  root=$1-$2-$3${4:+-$4}
  lock_error=${4:-}
  set -- $(call_of "$1" "$root") "$1" "$2"
  call=$1 k=$2 window=$3 fault=$4
  prepare "$window" "$root"
  # Held 0.6 s: within the reader's wait of about a second. Killed while
  # held, else failing when let go.
  case $fault in
    EIO) inject=$call:error=EIO:delay_enter=600000:when=$k ;;
    KILL) inject=$call:delay_enter=5000000:when=$k ;;
  esac
  strace -f -qq -o /dev/null -e inject="$inject" "$tool" -dir "$work/$root" >"$work/a.out" 2>"$work/a.err" &
  writer=$!
  i=0
  until in_window "$window" "$root"; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || fail "$what: the writer never reached its window"
    sleep 0.01
  done
  set -- -e trace=fcntl,flock
  case $lock_error in
    "") ;;
    # Both kinds of lock failing alike: still no file system without locks.
    both-*) set -- "$@" -e inject=fcntl:error="${lock_error#both-}" -e inject=flock:error="${lock_error#both-}" ;;
    *) set -- "$@" -e inject=fcntl:error="$lock_error" ;;
  esac
  strace -f -qq -o "$work/b.trace" "$@" "$tool" -dir "$work/$root" >"$work/b.out" 2>"$work/b.err" &
  reader=$!
  if [ "$fault" = KILL ]; then
    sleep 0.3  # the reader is waiting by now (its trace tells, below)
    # A tracee held by strace dies only once strace is gone too.
    kill -KILL "$(pgrep -P "$writer")" "$writer" 2>/dev/null || true
  fi
  a=0 b=0
  wait "$writer" || a=$?
  writer=
  wait "$reader" || b=$?
  c=$("$tool" -dir "$work/$root") || fail "$what: the run after both failed: status $?"
  # Whatever any run printed is what the later run prints, and is stored.
  for run in a b; do
    [ ! -s "$work/$run.out" ] || [ "$(cat "$work/$run.out")" = "$c" ] ||
      fail "$what: run $run printed $(cat "$work/$run.out"), the later run $c"
  done
  [ "$(cat "$(store_of "$root")/.product_uuid")" = "$c" ] || fail "$what: the store holds $(cat "$(store_of "$root")/.product_uuid"), not $c"
  if [ -n "$lock_error" ]; then
    grep -q "F_RDLCK.*${lock_error#both-}" "$work/b.trace" || return 2
    [ "$b" -eq 1 ] && grep -q -F 'try again' "$work/b.err" ||
      fail "$what: the reader ended with status $b: $(cat "$work/b.out" "$work/b.err")"
    echo "$what: writer status $a; reader's lock failed, status 1: $(cat "$work/b.err"); later run $c"
    return 0
  fi
  case $b in
    0) ;;
    1) grep -q -F 'locked by another process; try again' "$work/b.err" || fail "$what: the reader failed: $(cat "$work/b.err")" ;;
    *) fail "$what: the reader ended with status $b: $(cat "$work/b.err")" ;;
  esac
  grep -q 'F_RDLCK.*EAGAIN' "$work/b.trace" || return 2
  echo "$what: writer status $a, printed '$(cat "$work/a.out")'; reader waited, status $b, printed '$(cat "$work/b.out")'; later run $c"
}

# try ROW...: runs row until the reader came while the writer was held.
try() {
  round=1
  until row "$1" "$2" "$round" ${3:-}; do
    [ $? -eq 2 ] || exit 1
    round=$((round + 1))
    [ "$round" -le 3 ] || fail "$1 x $2: the reader never came while the writer was held (3 rounds)"
  done
}

for window in publish-fsync publish-fchmod fill-fsync fill-in-place; do
  for fault in EIO KILL; do
    try "$window" "$fault"
  done
done
for window in publish-fsync fill-in-place; do
  for lock_error in ENOLCK ENOMEM both-ENOMEM; do
    try "$window" EIO "$lock_error"
  done
done

# --- a fill taken back and done again while a reader holds the first ID -----------
# A fill in place that fails empties the file, and another fill then writes
# an ID of the same size there. A reader held between reading the first ID
# and taking the file's status must not print it: the status tells that the
# file changed while it was read.
root=twice
prepare fill-in-place "$root"
file=$work/$root-target/id
strace -f -qq -o /dev/null -e inject=fdatasync:error=EIO:delay_enter=1500000:when=1 \
  "$tool" -dir "$work/$root" >"$work/a.out" 2>"$work/a.err" &
writer=$!
i=0
until in_window fill-in-place "$root"; do
  i=$((i + 1))
  [ "$i" -lt 500 ] || fail "filled twice: the first fill never wrote its ID"
  sleep 0.01
done
# Its status comes from fstat or, with newer C libraries, newfstatat: the
# first such call on the file after its first read, counted from a run that
# reads such a file.
mkdir -p "$(store_of twice-probe)" "$work/twice-probe-target"
printf 'an-id' >"$work/twice-probe-target/id"
ln -s "$work/twice-probe-target/id" "$(store_of twice-probe)/.product_uuid"
strace -f -qq -o "$work/probe" -P "$work/twice-probe-target/id" -e trace=fstat,newfstatat,read \
  "$tool" -dir "$work/twice-probe" >/dev/null
k=$(awk '/read\(/ { print n + 1; exit } /stat/ { n++ }' "$work/probe")
strace -f -qq -o /dev/null -P "$file" -e inject=fstat,newfstatat:delay_enter=3000000:when="$k" \
  "$tool" -dir "$work/$root" >"$work/b.out" 2>"$work/b.err" &
reader=$!
wait "$writer" && fail "filled twice: the first fill did not fail"
writer=
c=$("$tool" -dir "$work/$root") || fail "filled twice: the second fill failed: status $?"
b=0
wait "$reader" || b=$?
later=$("$tool" -dir "$work/$root")
[ "$c" = "$later" ] || fail "filled twice: the second fill printed $c, the later run $later"
[ "$b" -eq 0 ] || fail "filled twice: the reader ended with status $b: $(cat "$work/b.err")"
[ "$(cat "$work/b.out")" = "$later" ] || fail "filled twice: the reader printed $(cat "$work/b.out"), the later run $later"
echo "filled twice while a reader held the first ID: it printed the second, $later"
