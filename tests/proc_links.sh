#!/bin/sh
# procfs's own symbolic links on the way to the store, whose text does not
# say where they lead, lead where the kernel leads them when they belong to
# the caller or to root, and are refused otherwise:
# - -dir /proc/PID/root/..., where PID runs in a mount namespace of its own
#   whose root is a tmpfs (a container's): the store is made in that tmpfs,
#   and nothing at the same path outside it;
# - -dir /proc/PID/fd/N and /proc/self/fd/N, a directory held open;
# - -dir /proc/PID/cwd/... of another user's process (nobody's): refused,
#   nothing made, also where the process made itself undumpable and procfs
#   shows root as the link's owner (with root and a second user only).
# Usage: proc_links.sh <path to deployid> <path to undumpable>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1 undumpable=$2
PATH=$PATH:/usr/sbin:/sbin  # pivot_root, outside an ordinary user's PATH on Debian
enter_namespace "$@"
work=$(mktemp -d)
pids=
trap 'kill -KILL $pids 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
# shellcheck disable=SC2086
run() { ${DEPLOYID_TEST_WRAPPER:-} "$tool" -dir "$1"; }
store_in() { echo "$1/devices/virtual/dmi/id/.product_uuid"; }
# wait_cwd PID DIR WHAT: waits until process PID has DIR as its working directory.
wait_cwd() {
  i=0
  until [ "$(readlink "/proc/$1/cwd" 2>/dev/null)" = "$2" ]; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || fail "$3: the process never reached $2"
    sleep 0.01
  done
}

# --- a container's root ---------------------------------------------------------------
croot=$work/croot
mkdir -p "$croot"
# shellcheck disable=SC2016
unshare -m --propagation private sh -c '
  mount -t tmpfs -o mode=0755 tmpfs "$1" && cd "$1" && mkdir -p bin lib lib64 usr old &&
  for d in bin lib lib64 usr; do [ ! -d "/$d" ] || mount --rbind "/$d" "$d"; done &&
  pivot_root . old && exec /bin/sleep 300' sh "$croot" &
container=$!
pids="$pids $container"
i=0
until [ "$(readlink "/proc/$container/exe" 2>/dev/null)" = /bin/sleep ] ||
      [ "$(readlink "/proc/$container/exe" 2>/dev/null)" = /usr/bin/sleep ]; do
  i=$((i + 1))
  [ "$i" -lt 500 ] || skip "no container could be started here (unshare, pivot_root)"
  sleep 0.01
done
# The same path inside the container and outside it: only the inside one
# may hold the store.
inside=/proc/$container/root$work/store
id=$(run "$inside") || fail "container: status $?"
[ "$(cat "$(store_in "$inside")")" = "$id" ] || fail "container: printed $id, the container's store holds $(cat "$(store_in "$inside")" 2>&1)"
[ ! -e "$work/store" ] || fail "container: the store was made outside the container, in $work/store"
[ "$(run "$inside")" = "$id" ] || fail "container: the next run printed another ID"
echo "container's root through /proc/$container/root: the store is inside it, $id"

# --- a directory held open ------------------------------------------------------
# Through the shell's /proc/PID/fd, and through the tool's own /proc/self,
# which is root's link: where root shows as the overflow user (a user
# namespace that maps the caller alone), that one is refused.
mkdir "$work/held"
exec 7<"$work/held"
for link in "/proc/$$/fd/7" /proc/self/fd/7; do
  rm -rf "$work/held/devices"
  status=0
  run "$link" >"$work/out" 2>"$work/err" || status=$?
  if [ "$link" = /proc/self/fd/7 ] && [ "$(stat -c %u /proc/self)" -ne 0 ]; then
    [ "$status" -eq 1 ] && grep -q -F "open /proc/self: symbolic link owned by another user" "$work/err" ||
      fail "$link, root shown as the overflow user: status $status: $(cat "$work/out" "$work/err")"
    [ ! -e "$work/held/devices" ] || fail "$link, root shown as the overflow user: the store was made"
    echo "a directory held open, $link: root's /proc/self shows as the overflow user here: refused"
    continue
  fi
  [ "$status" -eq 0 ] || fail "$link: status $status: $(cat "$work/err")"
  [ "$(cat "$(store_in "$work/held")")" = "$(cat "$work/out")" ] || fail "$link: printed $(cat "$work/out"), not stored in the directory held open"
  echo "a directory held open, $link: the store is in it"
done
exec 7<&-

# --- out of descriptors on the way -----------------------------------------------------
# With too few descriptors to read the status of the process whose
# /proc/PID/cwd is on the way, a run says so: "too many open files", which
# is worth a retry, never a refusal of the link. (An emulator or valgrind in
# between needs descriptors of its own.)
if [ -z "${DEPLOYID_TEST_WRAPPER:-}" ] && command -v prlimit >/dev/null; then
  mkdir "$work/few"
  (cd "$work/few" && exec sleep 300) &
  sleeper=$!
  pids="$pids $sleeper"
  wait_cwd "$sleeper" "$work/few" "out of descriptors"
  short=0
  for n in $(seq 4 16); do
    status=0
    prlimit --nofile="$n" "$tool" -dir "/proc/$sleeper/cwd/store" >"$work/out" 2>"$work/err" || status=$?
    # 127: too few for the dynamic loader (a sanitizer's runtime) to start it.
    [ "$status" -ne 127 ] || continue
    ! grep -q -F "symbolic link owned by" "$work/err" || fail "$n descriptors: $(cat "$work/err")"
    grep -q -F "too many open files" "$work/err" && short=$((short + 1))
    [ "$status" -eq 0 ] || grep -q -F "too many open files" "$work/err" || fail "$n descriptors: status $status: $(cat "$work/err")"
  done
  kill "$sleeper"
  [ "$short" -gt 0 ] || fail "out of descriptors: no run ran short of them"
  echo "out of descriptors on /proc/PID/cwd: 'too many open files' ($short of 13 limits), never a refusal"
else
  echo "skipped case 'out of descriptors on /proc/PID/cwd': runs under a wrapper, or no prlimit"
fi

# --- another user's process ----------------------------------------------------------
if [ "$(id -u)" -ne 0 ] || ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  echo "skipped case 'another user's /proc/PID/cwd': needs root and a second user (nobody)"
  exit 0
fi
mkdir -m 0777 "$work/theirs"
cp "$undumpable" "$work/undumpable"  # the build tree may be out of nobody's reach
chmod 0755 "$work" "$work/undumpable"
for how in dumpable undumpable; do
  if [ "$how" = dumpable ]; then
    # It enters the directory as nobody: one that reached it as root would
    # be root's until setpriv ran.
    # shellcheck disable=SC2016
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cd "$1" && exec sleep 300' sh "$work/theirs" &
  else
    # shellcheck disable=SC2086
    setpriv --reuid=65534 --regid=65534 --clear-groups ${DEPLOYID_TEST_WRAPPER:-} "$work/undumpable" "$work/theirs" &
  fi
  theirs=$!
  pids="$pids $theirs"
  wait_cwd "$theirs" "$work/theirs" "another user's cwd, $how"
  status=0
  run "/proc/$theirs/cwd/store" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] &&
    grep -q -F "/proc/$theirs/cwd: symbolic link owned by another user" "$work/err" ||
    fail "another user's cwd, $how: status $status: $(cat "$work/out" "$work/err")"
  [ ! -e "$work/theirs/store" ] || fail "another user's cwd, $how: the store was made there"
  echo "another user's /proc/PID/cwd, $how (owner shown: $(stat -c %U "/proc/$theirs/cwd")): refused, nothing made"
done
