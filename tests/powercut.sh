#!/usr/bin/env bash
# A power cut at every point of a run, on ext4, XFS and btrfs under a real
# kernel. One qemu boot (software emulation) of Debian's kernel runs every
# row of the table below on a disk of its own, behind qemu's log of every
# write and flush (blklogwrites); the guest prints what deployid printed,
# writes a mark past the end of the file system (synced), and powers off
# without a sync. Then, on the host, every crash state of each disk
# (tests/powercut_log.cpp: every write before some flush and any subset of
# those after it) is rebuilt from the image as it was before the boot,
# mounted, so that the file system's own recovery runs, and deployid is run
# on it twice. Each state must give one ID, the same twice, with status 0,
# or a failure line worth a retry; a state at or after the mark's epoch,
# whose crash came after the print, must give the printed ID, twice.
#
# Rows, on each file system: a first run; a fill of a blank 0444 store
# file; three first runs at once; a fill whose data write fails once (qemu's
# blkdebug, armed while the run is held as it enters its first write) and
# which is then killed at its second ftruncate, the one that would empty the
# file again, followed by two more runs. btrfs keeps a file this small
# inside its metadata, where a failed write is its own to redo; that row
# mounts it with max_inline=0, so that the ID has a data write of its own.
#
# A missing program, loop device or kernel package skips the test (fails
# it where DEPLOYID_POWERCUT_REQUIRED is set, as in the powercut preset).
#
# The kernel's .deb (linux-image-amd64's current version) is fetched once,
# with apt-get download, into a cache outside the clone
# ($XDG_CACHE_HOME/deployid-powercut, else /var/cache/deployid-powercut);
# the kernel and initramfs pieces made from it are kept in PIECES (the
# build tree). Nothing is installed on the host.
# Usage: powercut.sh <path to deployid> <path to powercut_log> [PIECES]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
# The powercut preset (CI's step) wants the test run: what would skip it fails.
if [[ -n "${DEPLOYID_POWERCUT_REQUIRED:-}" ]]; then skip() { fail "cannot run here: $*"; }; fi
(($# == 2 || $# == 3)) || { echo "usage: $0 DEPLOYID POWERCUT_LOG [PIECES]" >&2; exit 2; }
tool=$(realpath "$1") helper=$(realpath "$2")
pieces=$(realpath -m "${3:-$(dirname "$helper")/powercut}")
started=${DEPLOYID_POWERCUT_STARTED:-$(date +%s)}
export DEPLOYID_POWERCUT_STARTED=$started

# What the test needs, else a skip with the reason.
[[ -z "${DEPLOYID_TEST_WRAPPER:-}" ]] ||
  skip "the guest is x86-64 and runs the tool itself, not under $DEPLOYID_TEST_WRAPPER"
[[ "$(uname -m)" == x86_64 ]] || skip "the crash states are checked on an x86-64 host ($(uname -m) here)"
[[ "$(id -u)" -eq 0 ]] || skip "needs root: it mounts disk images on loop devices"
need qemu-system-x86_64 qemu-system-x86
need busybox busybox-static
need depmod kmod
need modprobe kmod
need cpio cpio
need mkfs.ext4 e2fsprogs
need mkfs.xfs xfsprogs
need mkfs.btrfs btrfs-progs
need strace strace
need fallocate util-linux
need losetup mount
need apt-get apt
need dpkg-deb dpkg
if ldd "$(command -v busybox)" >/dev/null 2>&1; then
  skip "busybox is not the static one (apt-get install busybox-static)"
fi
losetup -f >/dev/null 2>&1 || skip "no free loop device here"

# Re-runs this script in a private mount namespace in which no firmware
# file is seen (an empty tmpfs over /sys/devices/virtual).
if [[ "${DEPLOYID_IN_NS:-}" != "$$" ]]; then
  unshare -m true 2>/dev/null || skip "no private mount namespace (unshare -m is refused here)"
  DEPLOYID_IN_NS=$$ exec unshare -m --propagation private bash -c \
    'mount -t tmpfs -o mode=0755 tmpfs /sys/devices/virtual && exec bash "$@"' bash "$0" "$@"
fi

# The kernel: the version that linux-image-amd64 names, else the newest
# one in the cache.
cache=${XDG_CACHE_HOME:+$XDG_CACHE_HOME/deployid-powercut}
cache=${cache:-/var/cache/deployid-powercut}
mkdir -p "$cache"
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1)
if [[ -z "$package" ]]; then
  deb=$(find "$cache" -maxdepth 1 -name 'linux-image-*-amd64_*_amd64.deb' | sort -V | tail -n 1)
  [[ -n "$deb" ]] ||
    skip "apt knows no linux-image-amd64 (apt-get update) and $cache holds no kernel package"
  package=$(basename "$deb" | cut -d _ -f 1)
else
  deb=$(find "$cache" -maxdepth 1 -name "${package}_*_amd64.deb" | sort -V | tail -n 1)
fi
if [[ -z "$deb" ]]; then
  echo "fetching $package into $cache"
  fetch=$(mktemp -d "$cache/fetch.XXXXXX")
  if ! (cd "$fetch" && apt-get download -q "$package") >"$fetch.log" 2>&1; then
    reason=$(tail -n 1 "$fetch.log")
    rm -rf --one-file-system "$fetch" "$fetch.log"
    skip "cannot fetch $package: $reason"
  fi
  mv "$fetch"/*.deb "$cache/"
  rm -rf --one-file-system "$fetch" "$fetch.log"
  deb=$(find "$cache" -maxdepth 1 -name "${package}_*_amd64.deb" | sort -V | tail -n 1)
fi
version=${package#linux-image-}

work=$(mktemp -d)
# The loop devices of the images clear themselves when they are unmounted
# (powercut_log mount).
cleanup() {
  local _
  umount -R "$work"/*.mnt 2>/dev/null || true
  # A loop device that cleared itself at an unmount lets go of its file a
  # moment later.
  for _ in 1 2 3 4 5; do
    umount -R "$work" 2>/dev/null && break
    sleep 1
  done
  umount -R -l "$work" 2>/dev/null || true
  if grep -q -F " $work" /proc/self/mountinfo; then
    echo "FAIL: still mounted below $work; left in place"
    exit 1
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# Images, logs and crash states live in memory: many states are written and
# mounted, and none need reach a disk.
mount -t tmpfs -o mode=0700 tmpfs "$work"

# The kernel and its modules, numbered in the order they load, kept in
# PIECES (made aside and renamed into place, for a run beside this one).
kernel=$pieces/kernel-$version
if [[ ! -s "$kernel/order" ]]; then
  echo "unpacking $(basename "$deb") into $kernel"
  mkdir -p "$pieces" "$work/deb"
  new=$(mktemp -d "$kernel.XXXXXX")
  mkdir "$new/modules"
  dpkg-deb -x "$deb" "$work/deb"
  depmod -b "$work/deb" "$version"
  cp "$work/deb/boot/vmlinuz-$version" "$new/vmlinuz"
  for m in virtio_pci virtio_blk ext4 xfs btrfs; do
    modprobe -d "$work/deb" -S "$version" --show-depends "$m"
  done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | {
    n=0
    while read -r ko; do
      n=$((n + 1))
      name=$(printf '%02d-%s' "$n" "$(basename "$ko")")
      cp "$ko" "$new/modules/$name"
      echo "$name" >>"$new/order"
    done
  }
  rm -rf --one-file-system "$work/deb"
  chmod 0755 "$new"
  if [[ ! -s "$kernel/order" ]]; then
    rm -rf --one-file-system "$kernel"  # what an interrupted run left
    mv -T "$new" "$kernel"
  fi
  rm -rf --one-file-system "$new"
fi

# The initramfs's fixed part: busybox, the modules, strace and util-linux's
# fallocate (which can ask the disk to write zeroes) with their libraries.
# Kept in PIECES, made again when a program in it changed.
base_cpio=$pieces/initramfs-$version.cpio.gz
stamp=$(cksum "$(command -v busybox)" "$(command -v strace)" "$(command -v fallocate)" "$kernel/order")
if [[ ! -s "$base_cpio" || "$(cat "$base_cpio.stamp" 2>/dev/null)" != "$stamp" ]]; then
  root=$work/initramfs
  mkdir -p "$root/bin" "$root/lib/modules" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/mnt"
  cp "$(command -v busybox)" "$root/bin/busybox"
  cp "$kernel/modules/"*.ko "$kernel/order" "$root/lib/modules/"
  for program in "$(command -v strace)" "$(command -v fallocate)"; do
    for file in "$program" $(ldd "$program" | awk '/=>/ { print $3 } /^[[:space:]]*\// { print $1 }'); do
      mkdir -p "$root$(dirname "$file")"
      cp -L "$file" "$root/$file"
    done
  done
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/base.cpio.gz"
  cp "$work/base.cpio.gz" "$base_cpio.$$"
  mv "$base_cpio.$$" "$base_cpio"
  echo "$stamp" >"$base_cpio.stamp"
  rm -rf --one-file-system "$root"
fi

# The rows: each file system with each scenario. Each image has 1 MiB past
# its file system's end, for the guest's mark and the sector whose zeroing
# arms blkdebug.
filesystems=(ext4 xfs btrfs)
scenarios=(first fill together failed)
declare -A fs_mib=([ext4]=32 [xfs]=300 [btrfs]=110)
declare -A what=(
  [first]="a first run"
  [fill]="a fill of a blank 0444 file"
  [together]="three first runs at once"
  [failed]="a fill whose data write fails, killed, two more runs"
)
# Per row: its file system, scenario, size in bytes, and the sectors of the
# mark and of the arming write, past the file system's end.
rows=()
declare -A fs_of=() options_of=() scenario_of=() bytes_of=() mark_of=() arm_of=()
for fs in "${filesystems[@]}"; do
  for scenario in "${scenarios[@]}"; do
    row=$fs-$scenario
    rows+=("$row")
    fs_of[$row]=$fs scenario_of[$row]=$scenario bytes_of[$row]=$((fs_mib[$fs] * 1048576))
    options_of[$row]=defaults
    [[ $row != btrfs-failed ]] || options_of[$row]=max_inline=0
    mark_of[$row]=$((fs_mib[$fs] * 2048 + 8)) arm_of[$row]=$((fs_mib[$fs] * 2048 + 64))
  done
done

# The images before the boot, each row's made on its own (one UUID per file
# system) and kept as the base of its crash states.
mkdir "$work/prepare.mnt"
for row in "${rows[@]}"; do
  base=$work/$row.base fs=${fs_of[$row]}
  truncate -s $((fs_mib[$fs] + 1))M "$base"
  case $fs in
    ext4) mkfs.ext4 -q -F -T default -E lazy_itable_init=0,lazy_journal_init=0 "$base" "${fs_mib[$fs]}M" ;;
    xfs) mkfs.xfs -q -f -d size="${fs_mib[$fs]}m" "$base" ;;
    btrfs) mkfs.btrfs -q -f -b "${fs_mib[$fs]}m" "$base" >/dev/null ;;
  esac
  case ${scenario_of[$row]} in
    fill | failed)
      "$helper" mount "$base" "$fs" defaults "$work/prepare.mnt"
      mkdir -p "$work/prepare.mnt/devices/virtual/dmi/id"
      install -m 0444 /dev/null "$work/prepare.mnt/devices/virtual/dmi/id/.product_uuid"
      umount "$work/prepare.mnt" ;;
  esac
  fallocate -d "$base"
  cp --sparse=always "$base" "$work/$row.img"
  : >"$work/$row.log"
done

# The guest's part: its init script and the tool, after the fixed part.
cat >"$work/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
while read -r m; do insmod "/lib/modules/$m" 2>/dev/null; done </lib/modules/order
# The firmware's own UUID (qemu gives one) would be printed instead of the store's.
[ ! -d /sys/devices/virtual/dmi/id ] || mount -t tmpfs -o size=64k tmpfs /sys/devices/virtual/dmi/id
say() { echo "powercut: $row: $*"; }
# run NAME: runs deployid on the row's file system, keeping its output.
run() {
  /deployid -dir "$dir" >"/tmp/$1.out" 2>"/tmp/$1.err"
  echo $? >"/tmp/$1.status"
}
report() {
  for r in "$@"; do say "$r: status $(cat /tmp/$r.status), out '$(cat /tmp/$r.out)', err '$(cat /tmp/$r.err)'"; done
}
while read -r row fs options scenario mark arm; do
  dev=
  for b in /sys/block/vd*; do [ "$(cat "$b/serial")" = "$row" ] && dev=/dev/${b##*/}; done
  dir=/mnt/$row
  mkdir -p "$dir"
  if ! mount -t "$fs" -o "$options" "$dev" "$dir" 2>/tmp/mount.err; then
    say "mount $dev failed: $(cat /tmp/mount.err)"
    continue
  fi
  case $scenario in
    first | fill)
      run run1
      report run1 ;;
    together)
      # Released together: each waits for a line on one pipe.
      mkfifo /tmp/go
      exec 3<>/tmp/go
      for r in run1 run2 run3; do (read -r x <&3; exec 3<&-; run $r) & done
      sleep 1
      printf '\n\n\n' >&3
      wait
      exec 3<&-
      rm /tmp/go
      report run1 run2 run3 ;;
    failed)
      # Held as it enters its first write, the ID's, the run waits while
      # what it changed so far is synced and its disk's next write is armed
      # to fail: with nothing else left to write, that is the ID's data, when
      # the run syncs it.
      /usr/bin/strace -qq -o /tmp/trace -e trace=write,ftruncate,fsync,fdatasync,rename,renameat2,link,unlink \
        -e inject=write:delay_enter=3000000:when=1 -e inject=ftruncate:signal=KILL:when=2 \
        /deployid -dir "$dir" >/tmp/w1.out 2>/tmp/w1.err &
      traced=$!
      held=
      for i in $(seq 250); do
        pid=$(pidof deployid) && case $(cat "/proc/$pid/syscall" 2>/dev/null) in 1\ *) held=1; break ;; esac
        usleep 20000
      done
      if [ -n "$held" ]; then
        sync
        /usr/bin/fallocate -z -o $((arm * 512)) -l 4096 "$dev" || say "the arming write failed"
      else
        say "the first run made no write"
      fi
      wait $traced
      echo $? >/tmp/w1.status
      say "write errors on its disk: $(dmesg | grep -c "I/O error, dev ${dev#/dev/},")"
      while read -r line; do say "w1 trace: $line"; done </tmp/trace
      report w1
      run r1
      run r2
      report r1 r2 ;;
  esac
  # The mark: this disk's crash states from its epoch on came after the print.
  echo "mark $row" | dd of="$dev" bs=512 seek="$mark" count=1 conv=sync,notrunc,fsync 2>/dev/null
  say "marked"
done </rows
dmesg | grep -E 'error|warning' | while read -r line; do echo "powercut: kernel: $line"; done
echo "powercut: done"
poweroff -f
EOF
mkdir -p "$work/run"
for row in "${rows[@]}"; do
  echo "$row ${fs_of[$row]} ${options_of[$row]} ${scenario_of[$row]} ${mark_of[$row]} ${arm_of[$row]}"
done >"$work/run/rows"
install -m 0755 "$work/init" "$work/run/init"
install -m 0755 "$tool" "$work/run/deployid"
# A tool built without DEPLOYID_STATIC takes its libraries along.
for file in $(ldd "$tool" 2>/dev/null | awk '/=>/ { print $3 } /^[[:space:]]*\// { print $1 }'); do
  mkdir -p "$work/run$(dirname "$file")"
  cp -L "$file" "$work/run/$file"
done
(cd "$work/run" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/run.cpio.gz"
cat "$base_cpio" "$work/run.cpio.gz" >"$work/initrd"

# One boot. Each disk: its image, behind the write log, and for the failing
# rows behind blkdebug, whose zero write at the arming sector makes the next
# write fail, once.
drives=()
for row in "${rows[@]}"; do
  drives+=(-blockdev "driver=file,filename=$work/$row.img,node-name=$row-data"
           -blockdev "driver=file,filename=$work/$row.log,node-name=$row-log"
           -blockdev "driver=blklogwrites,file=$row-data,log=$row-log,log-sector-size=512,node-name=$row")
  top=$row
  if [[ ${scenario_of[$row]} == failed ]]; then
    top=$row-fault
    drives+=(-blockdev "{\"driver\": \"blkdebug\", \"node-name\": \"$top\", \"image\": \"$row\",
      \"set-state\": [{\"event\": \"pwritev_zero\", \"state\": 1, \"new_state\": 2}],
      \"inject-error\": [{\"event\": \"pwritev\", \"state\": 2, \"errno\": 5, \"once\": true}]}")
  fi
  drives+=(-device "virtio-blk-pci,drive=$top,serial=$row,werror=report,rerror=report")
done
booted=$(date +%s)
status=0
timeout 240 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 2 -m 1024 \
  -display none -nic none -monitor none -serial "file:$work/console" -no-reboot \
  -kernel "$kernel/vmlinuz" -initrd "$work/initrd" -append "console=ttyS0 panic=-1 quiet loglevel=1" \
  "${drives[@]}" || status=$?
grep '^powercut: ' "$work/console" | sed 's/\r$//' || true
if ! grep -q '^powercut: done' "$work/console"; then
  tail -n 40 "$work/console"
  fail "the guest did not finish (qemu's status $status)"
fi
echo "the guest ran for $(($(date +%s) - booted)) s"

# A printed ID, a failure line, and one worth a retry (the man page's
# DIAGNOSTICS).
uuid='^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
stamped='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+'
retry='(locked by another process; try again|resource temporarily unavailable|input/output error|too many open files|too many open files in system|cannot allocate memory)$'

# What the guest printed, row by row: the ID that every state after the
# print must give, and what makes a row fail before any state is looked at.
declare -A printed=() guest_fault=()
report_line="^powercut: [a-z0-9-]+: ([a-z0-9]+): status ([0-9]+), out '(.*)', err '(.*)'$"
for row in "${rows[@]}"; do
  fault='' id=''
  while IFS= read -r line; do
    [[ $line =~ $report_line ]] || continue
    run=${BASH_REMATCH[1]} status=${BASH_REMATCH[2]} out=${BASH_REMATCH[3]} err=${BASH_REMATCH[4]}
    if [[ $status == 0 && $out =~ $uuid && -z "$err" ]]; then
      [[ -z "$id" || "$id" == "$out" ]] || fault="${fault:-the runs printed two IDs, $id and $out}"
      id=$out
    elif [[ ${scenario_of[$row]} != failed ]]; then
      fault="${fault:-$run failed on a healthy disk: status $status, out '$out', err '$err'}"
    elif ! [[ ($run == w1 && $status == 137) || ($status == 1 && -z "$out" && $err =~ $stamped && $err =~ $retry) ]]; then
      fault="${fault:-$run: status $status, out '$out', err '$err'}"
    fi
  done < <(grep "^powercut: $row: " "$work/console" | sed 's/\r$//')
  if ! grep -q "^powercut: $row: marked" "$work/console"; then
    fault="the guest did not get to its mark"
  elif [[ ${scenario_of[$row]} == failed ]] && ! grep -q "^powercut: $row: write errors on its disk: [1-9]" "$work/console"; then
    fault="${fault:-the armed write did not fail}"
  elif [[ ${scenario_of[$row]} == failed ]] &&
       ! grep -q -E "^powercut: $row: w1 trace: f(data)?sync\(.* = -1 EIO" "$work/console"; then
    fault="${fault:-the armed write failed, but no sync of the first run saw it (another write took it)}"
  elif [[ -z "$id" ]]; then
    fault="${fault:-no run printed an ID}"
  fi
  guest_fault[$row]=$fault printed[$row]=$id
done

# Every crash state of every row, in one list that two workers take from
# either end: each claims a state by making a directory named after it.
for row in "${rows[@]}"; do
  grep -q "^powercut: $row: marked" "$work/console" || continue
  "$helper" states "$work/$row.log" "${bytes_of[$row]}" "${mark_of[$row]}" 2>"$work/$row.summary" |
    sed "s/^/$row /" || fail "$row: $(cat "$work/$row.summary")"
done >"$work/states"
total=$(wc -l <"$work/states")
mkdir "$work/claims"

# judge AFTER WANT FILES: sets verdict to "ok", or to what is wrong with
# the two runs whose output, errors and status are in FILES.out1, .err1,
# .status1 and the same with 2; where AFTER is 1 and WANT is not empty, both
# must have printed WANT. Without a process of its own: it runs once
# a state.
judge() {
  local after=$1 want=$2 files=$3 i id='' status out err
  for i in 1 2; do
    read -r status <"$files.status$i"
    mapfile -t out <"$files.out$i"
    mapfile -t err <"$files.err$i"
    if [[ $status == 0 && ${#out[@]} == 1 && ${#err[@]} == 0 && ${out[0]} =~ $uuid ]]; then
      if [[ -n "$id" && "${out[0]}" != "$id" ]]; then
        verdict="run 2 printed ${out[0]}, run 1 $id"
        return
      fi
      if [[ $after == 1 && -n "$want" && "${out[0]}" != "$want" ]]; then
        verdict="run $i printed ${out[0]}, after the guest printed $want"
        return
      fi
      id=${out[0]}
    elif [[ ($after == 0 || -z "$want") && $status == 1 && ${#out[@]} == 0 && ${#err[@]} == 1 && ${err[0]} =~ $stamped &&
            ${err[0]} =~ $retry ]]; then
      :
    else
      verdict="run $i: status $status, out '${out[*]}', err '${err[*]}'"
      return
    fi
  done
  verdict=ok
}

# check ROW STATE AFTER SLOT: builds the state in SLOT.img, mounts it on
# SLOT.mnt (through a loop device that goes with the mount) and runs the
# tool twice; prints "ROW STATE AFTER VERDICT".
check() {
  local row=$1 state=$2 after=$3 slot=$4 fs=${fs_of[$1]} options=defaults i status=0 lock
  local mnt=$slot.mnt
  # Two XFS states share their file system's UUID; a kernel before 6.7
  # mounts no two btrfs states with one fsid at the same time.
  [[ $fs != xfs ]] || options=nouuid
  exec {lock}>"$work/$fs.lock"
  [[ $fs != btrfs || -z "$btrfs_one_at_a_time" ]] || flock "$lock"
  "$helper" mount "$slot.img" "$fs" "$options" "$mnt" "$work/$row.log" "$work/$row.base" "${bytes_of[$row]}" \
    "$state" >"$slot.mount" 2>&1 || status=$?
  if ((status == 0)); then
    for i in 1 2; do
      status=0
      "$tool" -dir "$mnt" >"$slot.out$i" 2>"$slot.err$i" || status=$?
      echo "$status" >"$slot.status$i"
    done
    umount "$mnt"
    judge "$after" "${printed[$row]}" "$slot"
  elif ((status == 3)); then
    verdict="the file system did not mount: $(cat "$slot.mount")"
  else
    verdict="the state could not be made: $(tr '\n' ' ' <"$slot.mount")"
  fi
  exec {lock}>&-
  echo "$row $state $after $verdict"
}

# worker N FIRST STEP: checks the states from line FIRST on, STEP lines at a
# time, until it meets one that the other worker claimed.
worker() {
  local slot=$work/slot$1 n=$2 states
  mapfile -t states <"$work/states"
  mkdir "$slot.mnt"
  while ((n >= 1 && n <= total)) && mkdir "$work/claims/$n" 2>/dev/null; do
    # shellcheck disable=SC2086  # three words
    check ${states[n - 1]} "$slot"
    n=$((n + $3))
  done >"$slot.results"
}
btrfs_one_at_a_time=
kernel_release=$(uname -r)
[[ "$(printf '%s\n' 6.7 "${kernel_release%%[!0-9.]*}" | sort -V | head -n 1)" == 6.7 ]] || btrfs_one_at_a_time=1
checking=$(date +%s)
worker 1 1 1 &
worker_pids=$!
worker 2 "$total" -1 &
worker_pids+=" $!"
trap 'kill $worker_pids 2>/dev/null; wait; cleanup' EXIT
wait
trap cleanup EXIT
checked=$(date +%s)

# The table: each row's log (writes to the file system, flushes), its
# states, those after the print, and its verdict.
cat "$work"/slot*.results >"$work/results"
failed_rows=0
echo
echo "crash states per row (each mounted, its recovery run, and deployid run twice on it):"
printf '%-6s %-54s %7s %8s %7s %12s  %s\n' "" row writes flushes states "after print" result
for row in "${rows[@]}"; do
  read -r _ _ flushes _ writes _ <"$work/$row.summary" 2>/dev/null || flushes=- writes=-
  n=$(grep -c "^$row " "$work/results" || true)
  after=$(grep -c "^$row [^ ]* 1 " "$work/results" || true)
  [[ -n "${printed[$row]}" ]] || after=-
  bad=$(grep "^$row " "$work/results" | grep -v ' ok$' || true)
  fault=${guest_fault[$row]}
  if [[ -n "$fault" && -n "$bad" ]]; then
    result="FAILED: $fault; and in $(wc -l <<<"$bad") states"
  elif [[ -n "$fault" ]]; then
    result="FAILED: $fault"
  elif [[ -n "$bad" ]]; then
    result="FAILED in $(wc -l <<<"$bad") states"
  else
    result=passed
  fi
  [[ $result == passed ]] || failed_rows=$((failed_rows + 1))
  printf '%-6s %-54s %7s %8s %7s %12s  %s\n' "${fs_of[$row]}" "${what[${scenario_of[$row]}]}" \
    "$writes" "${flushes%,}" "$n" "$after" "$result"
  # The first few failing states, with what the tool did there.
  [[ -z "$bad" ]] || head -n 3 <<<"$bad" | while read -r _ state after verdict; do
    [[ $after == 1 ]] && after="after the print" || after="before the mark"
    echo "         state $state, $after: $verdict"
  done
done
echo "$total crash states; the boot took $((checking - booted)) s, checking them $((checked - checking)) s;" \
  "the test took $(($(date +%s) - started)) s"
((failed_rows == 0)) || fail "$failed_rows of ${#rows[@]} rows failed"
echo "every row passed"
