#!/bin/sh
# Fault sweep: traces one run of deployid, then reruns it once per system
# call of its own work (from its first look at the firmware file on), with an
# error injected at that call (EIO; ENOSPC too for writes and syncs, EROFS
# for syncs, ENOLCK for locks, nothing read for reads), with EIO at that call
# and every later one of its kind (a failing disk; not for writes, which
# would take the failure line with them), and once killing it as it enters
# that call. Does so for a new store, a stored ID, a blank store
# file, and a firmware UUID in place. After every rerun:
# - status 0 with one line, the ID that the store (or the firmware) holds; or
#   status 1 with one stamped line; or 71; or killed;
# - the store file is absent, holds a whole ID (the stored one, if there was
#   one), or is still blank; with a firmware UUID, the store stays absent;
# - a blank file without write bits has them back after a run that
#   succeeded, unless taking the lent bit back was what failed; a run that
#   failed to fill it leaves it blank with the write bit lent (which costs
#   later reads a lock and a sync, and loses nothing);
# - no temporary file is left, unless the run was killed;
# - the next clean run prints the same ID as any run before it, and whatever
#   either run printed was on the disk first, even by the weakest POSIX
#   rules (check_durable, over the traces of both runs).
# Prints how many faults it injected. Each scenario can run on its own, so
# that the suite runs them side by side.
# Usage: fault_sweep.sh <path to deployid> [new|stored|blank|blank-ro|firmware ...]
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
begin_strace_test "$@"
shift
scenarios=${*:-new stored blank blank-ro firmware}
for scenario in $scenarios; do
  case $scenario in
    new | stored | blank | blank-ro | firmware) ;;
    *) fail "no scenario '$scenario' (new, stored, blank, blank-ro, firmware)" ;;
  esac
done
root=$work/store
dir=$root/devices/virtual/dmi/id
file=$dir/.product_uuid
firmware=/sys/devices/virtual/dmi/id/product_uuid
stored_id=5e0f3c1a-9b7d-4e2a-8c61-0d4f2b9a7e13
firmware_id=4C4C4544-0039-4410-8056-B4C04F4E3832

# prepare SCENARIO: the store and the firmware file as the scenario starts.
prepare() {
  rm -rf "$root" /sys/devices/virtual/dmi
  case $1 in
    new) ;;
    stored) mkdir -p "$dir" && printf '%s' "$stored_id" >"$file" && chmod 0444 "$file" && sync "$file" "$dir" ;;
    blank) mkdir -p "$dir" && printf ' \n' >"$file" ;;
    blank-ro) mkdir -p "$dir" && printf ' \n' >"$file" && chmod 0444 "$file" && sync "$file" "$dir" ;;
    firmware) mkdir -p "${firmware%/*}" && printf '%s\n' "$firmware_id" >"$firmware" ;;
  esac
}

# Sets $now to the store file's state: absent, blank, or the ID it holds
# (less any newline at its end). Starts no process, as nothing in check()
# does but the next run and the durability check.
store_state() {
  if [ ! -e "$file" ]; then now=absent; return; fi
  read_file "$file"
  now=$text
  while [ "${now%"$nl"}" != "$now" ]; do now=${now%"$nl"}; done
  case $now in *[!" $nl"]*) ;; *) now=blank ;; esac
}

# Sets $expected to the ID that a run must print in SCENARIO.
expect() {
  if [ "$1" = firmware ]; then expected=$firmware_id; else store_state; expected=$now; fi
}

# check SCENARIO FAULT STATUS: the outcome of one faulty run, and of the
# clean run after it.
check() {
  what="$1, $2"
  read_file "$work/out"
  out=$text
  store_state
  case $3 in
    0) expect "$1"
       [ "$out" = "$expected$nl" ] || fail "$what: printed '${out%"$nl"}', stored $now" ;;
    1) [ ! -s "$work/out" ] || fail "$what: status 1 but printed $out"
       is_stamped_line "$work/err" || fail "$what: stderr is not one stamped line: $text" ;;
    71) read_file "$work/err"
        case $text in "deployid: cannot read random source: "*) ;; *) fail "$what: status 71: $text" ;; esac ;;
    137) case $2 in *signal=KILL*) ;; *) fail "$what: killed" ;; esac ;;
    *) read_file "$work/err"; fail "$what: status $3: $text" ;;
  esac
  case $1:$now in
    new:absent | blank*:blank | stored:"$stored_id" | firmware:absent) ;;
    new:* | blank*:*) is_uuid_v4 "$now" || fail "$what: the store holds '$now'" ;;
    *) fail "$what: the store holds '$now'" ;;
  esac
  if [ "$1" = blank-ro ] && [ "$3" -eq 0 ] && [ "${2%% *}" != fchmod ] &&
     [ "$(stat -c %a "$file")" != 444 ]; then
    fail "$what: the file was left with mode $(stat -c %a "$file")"
  fi
  if [ "$3" -ne 137 ] && [ -d "$dir" ]; then
    for entry in "$dir"/* "$dir"/.[!.]* "$dir"/..?*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      [ "$entry" = "$file" ] || fail "$what: left behind: ${entry##*/}"
    done
  fi
  strace -f -qq -y -o "$work/next.trace" "$tool" -dir "$root" >"$work/next" 2>&1 ||
    { read_file "$work/next"; fail "$what: the next clean run failed: $text"; }
  read_file "$work/next"
  next=${text%"$nl"}
  expect "$1"
  [ "$next" = "$expected" ] || fail "$what: the next run printed $next"
  [ "$1" != stored ] || [ "$next" = "$stored_id" ] || fail "$what: the stored ID changed"
  [ "$3" -ne 0 ] || [ "$next$nl" = "$out" ] || fail "$what: printed ${out%"$nl"}, then $next"
  if [ "$1" != firmware ]; then
    # Each run's print: the faulty run's alone, the next one's after it.
    cat "$work/fault.trace" "$work/next.trace" >"$work/both.trace"
    why=$(check_durable "$work/both.trace" / "$dir") || fail "$what: $why"
  fi
}

injected=0
for scenario in $scenarios; do
  prepare "$scenario"
  strace -f -qq -o "$work/trace" "$tool" -dir "$root" >/dev/null 2>&1 ||
    fail "$scenario: the clean run failed"
  # Each call of the tool's own work as "name K": the K-th call of that name
  # since the process started, which is how strace counts for when=K. Memory
  # management belongs to the allocator (and a sanitizer's runtime), not to
  # the store.
  awk '{ sub(/^[0-9]+ +/, ""); name = $0; sub(/\(.*/, "", name); n[name]++ }
       /\/sys\/devices\/virtual\/dmi/ { own = 1 }
       own && name !~ /^(exit_group|brk|mmap|munmap|mremap|mprotect|madvise)$/ {
         print name, n[name] }' "$work/trace" >"$work/calls"
  [ -s "$work/calls" ] || fail "$scenario: no calls of the tool's own work in the trace"
  while read -r name k; do
    faults="error=EIO:when=$k signal=KILL:when=$k"
    case $name in
      # A write that keeps failing would take the failure line with it.
      write | writev) faults="$faults error=ENOSPC:when=$k" ;;
      # ext4 answers syncs with EROFS once it has stopped writing.
      fsync | fdatasync) faults="$faults error=ENOSPC:when=$k error=EROFS:when=$k error=EIO:when=$k+" ;;
      # Network file systems may give no locks at all.
      flock) faults="$faults error=ENOLCK:when=$k+" ;;
      # A read that gives nothing is the end of the file, or a fault; the
      # store's file sizes tell which. sysfs gives no size that could, so
      # there a firmware file that reads as empty is blank.
      read) faults="$faults error=EIO:when=$k+"
            [ "$scenario" = firmware ] || faults="$faults retval=0:when=$k retval=0:when=$k+" ;;
      *) faults="$faults error=EIO:when=$k+" ;;
    esac
    for fault in $faults; do
      prepare "$scenario"
      status=0
      strace -f -qq -y -o "$work/fault.trace" -e inject="$name:$fault" "$tool" -dir "$root" \
        >"$work/out" 2>"$work/err" || status=$?
      check "$scenario" "$name $fault" "$status"
      injected=$((injected + 1))
    done
  done <"$work/calls"
  echo "$scenario: $(wc -l <"$work/calls") calls of its own work: $(awk '{printf "%s ", $1}' "$work/calls")"
done
echo "fault sweep ($scenarios): $injected faults injected; the ID never lost, changed or printed before it was durable"
