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
# Needs root and a second user; skipped otherwise.
# Usage: hostile_user.sh <path to deployid> <path to swap_names>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1 swap=$2
[ -z "${DEPLOYID_TEST_WRAPPER:-}" ] || skip "runs the tool as two users, which the emulator wrapper does not"
[ "$(id -u)" -eq 0 ] || skip "needs root and a second user (nobody)"
need setpriv util-linux
need flock util-linux
setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null || skip "cannot run as nobody here"
enter_namespace "$@"
work=$(mktemp -d)
trap 'kill $pids 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
pids=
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
  grep -q -F "write $(store_of filelock)/.product_uuid: resource temporarily unavailable" "$work/err" ||
  fail "blank store file locked by nobody: status $status: $(cat "$work/err")"
[ ! -s "$(store_of filelock)/.product_uuid" ] || fail "the locked blank file was written"
echo "blank store file locked by nobody: status 1, file left blank"
kill $pids 2>/dev/null || true
pids=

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
kill $pids 2>/dev/null || true
pids=
echo "race: $runs runs of root against nobody's swaps: $printed_id printed root's ID," \
     "$refused refused nobody's link, none printed the secret"
