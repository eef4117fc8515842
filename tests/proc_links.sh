#!/bin/sh
# procfs's own symbolic links on the way to the store, whose text does not
# say where they lead, lead where the kernel leads them when they belong to
# the caller or to root, and are refused otherwise:
# - -dir /proc/PID/root/..., where PID is a container's process (a
#   pivot_root into a tmpfs, or a chroot): the store is made inside it, and
#   links and ".." there stay inside it (a table of cases);
# - -dir /proc/PID/root/... of root's process that entered a mount
#   namespace of nobody's user namespace: refused;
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
# Two containers: one whose root is a tmpfs that pivot_root made the root of
# a mount namespace of its own (its /proc/PID/root reads as "/" from here),
# and one chrooted into a directory of this file system, whose ".." leads
# here. Below /proc/PID/root the container's root is the walk's root, as it
# is for the container's own processes: an absolute link target starts
# there again, and ".." goes no higher, whether it stands in the path given
# or in a link's target, and for a link put there while the run is under
# way. Both sides hold files at the same paths with different IDs: the
# container's are the ones to print or fill, this side's must stay as they
# are; a link to a path that exists only on this side is refused, and so is
# one through this side's /proc, which the containers share
# (/proc/self/root leads back out).
here_id=11111111-1111-4111-8111-111111111111
their_id=22222222-2222-4222-8222-222222222222
# Beside the containers, on this side: the files that the links name, and
# those that exist here alone.
mkdir -p "$work/same" "$work/hostonly"
echo "$here_id" >"$work/same/id"
: >"$work/same/blank"
echo "$here_id" >"$work/hostonly/secret"
: >"$work/hostonly/blank"
ups=$(printf '../%.0s' $(seq 24))  # more ".." than $work is deep, in any container
mkdir -p "$work/chroot"
# start_container KIND: starts a container of KIND (pivot or chroot) whose
# process stays in $container until the test ends; skips where it cannot.
start_container() {
  if [ "$1" = pivot ]; then
    # shellcheck disable=SC2016
    unshare -m --propagation private sh -c '
      mount -t tmpfs -o mode=0755 tmpfs "$1" && cd "$1" && mkdir -p bin lib lib64 usr proc old &&
      for d in bin lib lib64 usr proc; do [ ! -d "/$d" ] || mount --rbind "/$d" "$d"; done &&
      : >container-root && pivot_root . old && exec /bin/sleep 300' sh "$work/pivot" &
  else
    # shellcheck disable=SC2016
    unshare -m --propagation private sh -c '
      cd "$1" && for d in bin lib lib64 usr proc; do
        [ ! -d "/$d" ] || { mkdir -p "$d" && mount --rbind "/$d" "$d"; }; done &&
      exec chroot . /bin/sleep 300' sh "$work/chroot" &
  fi
  container=$!
  pids="$pids $container"
  i=0
  until [ -e "/proc/$container/root/container-root" ] &&
        [ "$(readlink "/proc/$container/exe" 2>/dev/null | sed 's,.*/,,')" = sleep ]; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || skip "no container could be started here (unshare, $1)"
    sleep 0.01
  done
}
mkdir -p "$work/pivot"
: >"$work/chroot/container-root"
# in_container PATH: the container's PATH, seen from here.
in_container() { echo "/proc/$container/root$1"; }
# link_store DIR TARGET: makes DIR's store file in the container a link to TARGET.
link_store() {
  mkdir -p "$(dirname "$(store_in "$(in_container "$1")")")"
  ln -s "$2" "$(store_in "$(in_container "$1")")"
}
# expect WHAT STATUS WANT: checks the run's status and output ($work/out,
# $work/err): an ID (a printed ID that must be WANT), or "refused" (status
# 1, nothing printed, a line naming WANT).
expect() {
  if [ "$2" = refused ]; then
    [ "$status" -eq 1 ] && [ ! -s "$work/out" ] && grep -q -F "$3" "$work/err" ||
      fail "container, $1: status $status: $(cat "$work/out" "$work/err")"
  else
    [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "$3" ] ||
      fail "container, $1: status $status, printed '$(cat "$work/out")', wanted $3: $(cat "$work/err")"
  fi
}
can_strace=no
if [ -z "${DEPLOYID_TEST_WRAPPER:-}" ] && command -v strace >/dev/null; then
  can_strace=yes
else
  echo "skipped case 'a link planted in a container during a run': runs under a wrapper, or no strace (apt-get install strace)"
fi
kinds="pivot chroot"
if [ -n "${DEPLOYID_TEST_WRAPPER:-}" ]; then
  # qemu-user answers an ioctl it does not know, NS_GET_USERNS among them,
  # with ENOSYS: the user namespace of a container's mounts cannot be told.
  kinds=
  echo "skipped case 'a container's root': $DEPLOYID_TEST_WRAPPER passes no NS_GET_USERNS"
fi
for kind in $kinds; do
  start_container "$kind"
  c_same=$(in_container "$work/same")
  mkdir -p "$c_same"
  echo "$their_id" >"$c_same/id"
  : >"$c_same/blank"
  for row in made abs-only-here abs-blank-only-here abs-same abs-blank-same dotdot-dir dotdot-link proc-link planted; do
    dir=$work/s-$row
    status=0
    case $row in
      made)
        # Nothing there: the store is made inside the container, and
        # nothing at the same path outside it; the next run agrees.
        run "$(in_container "$dir")" >"$work/out" 2>"$work/err" || status=$?
        expect "$row" 0 "$(cat "$(store_in "$(in_container "$dir")")" 2>&1)"
        [ ! -e "$dir" ] || fail "container, $row: the store was made outside the container, in $dir"
        [ "$(run "$(in_container "$dir")")" = "$(cat "$work/out")" ] || fail "container, $row: the next run printed another ID" ;;
      abs-only-here | abs-blank-only-here)
        [ "$row" = abs-only-here ] && target=$work/hostonly/secret || target=$work/hostonly/blank
        link_store "$dir" "$target"
        run "$(in_container "$dir")" >"$work/out" 2>"$work/err" || status=$?
        expect "$row" refused "$(store_in "$(in_container "$dir")")"
        [ ! -s "$work/hostonly/blank" ] || fail "container, $row: this side's blank file was filled" ;;
      abs-same | dotdot-link)
        [ "$row" = abs-same ] && target=$work/same/id || target=$ups${work#/}/same/id
        link_store "$dir" "$target"
        run "$(in_container "$dir")" >"$work/out" 2>"$work/err" || status=$?
        expect "$row" 0 "$their_id" ;;
      proc-link)
        # This side's /proc, which the container shares, leads back out.
        # (Where root shows as the overflow user, its /proc/self is
        # refused first.)
        link_store "$dir" "/proc/self/root$work/hostonly/secret"
        run "$(in_container "$dir")" >"$work/out" 2>"$work/err" || status=$?
        why="procfs link inside a process's root"
        [ "$(stat -c %u /proc/self)" -eq 0 ] || why="symbolic link owned by another user"
        expect "$row" refused "$why" ;;
      abs-blank-same)
        link_store "$dir" "$work/same/blank"
        run "$(in_container "$dir")" >"$work/out" 2>"$work/err" || status=$?
        expect "$row" 0 "$(cat "$c_same/blank")"
        [ ! -s "$work/same/blank" ] || fail "container, $row: this side's blank file was filled" ;;
      dotdot-dir)
        # The same store on both sides, reached with ".." past the root.
        mkdir -p "$(dirname "$(store_in "$dir")")" "$(dirname "$(store_in "$(in_container "$dir")")")"
        echo "$here_id" >"$(store_in "$dir")"
        echo "$their_id" >"$(store_in "$(in_container "$dir")")"
        run "/proc/$container/root/$ups${dir#/}" >"$work/out" 2>"$work/err" || status=$?
        expect "$row" 0 "$their_id" ;;
      planted)
        # The store file is missing when the run first looks, and a link
        # stands there once the run has opened the store directory (held in
        # its lock): the link is followed inside the container too.
        [ "$can_strace" = yes ] || continue
        mkdir -p "$(dirname "$(store_in "$(in_container "$dir")")")"
        : >"$work/trace"
        strace -f -qq -o "$work/trace" -e trace=flock -e inject=flock:delay_enter=2000000:when=1 \
          "$tool" -dir "$(in_container "$dir")" >"$work/out" 2>"$work/err" &
        traced=$!
        i=0
        until grep -q flock "$work/trace"; do
          i=$((i + 1))
          [ "$i" -lt 1000 ] || fail "container, $row: the run never took its lock"
          sleep 0.01
        done
        link_store "$dir" "$work/same/id"
        wait "$traced" || status=$?
        expect "$row" 0 "$their_id" ;;
    esac
    echo "container ($kind), $row: $(if [ "$status" -eq 0 ]; then cat "$work/out"; else sed 's/^[^ ]* [^ ]* //' "$work/err"; fi)"
  done
  kill -KILL "$container"
done
[ "$(cat "$work/same/id")" = "$here_id" ] && [ ! -s "$work/same/blank" ] || fail "container: this side's files changed"

# --- a mount namespace of nobody's user namespace ---------------------------------------
# nobody, in a user and mount namespace of its own, puts root's secret at
# the store file's place; a process of root's enters that mount namespace,
# and its /proc/PID/root leads into it: refused as another user's.
if [ -n "${DEPLOYID_TEST_WRAPPER:-}" ]; then
  echo "skipped case 'a mount namespace of nobody's user namespace': $DEPLOYID_TEST_WRAPPER passes no NS_GET_USERNS"
elif [ "$(id -u)" -ne 0 ] || ! setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm true 2>/dev/null; then
  echo "skipped case 'a mount namespace of nobody's user namespace': needs root, and a second user with user namespaces"
else
  chmod 0755 "$work"
  # root's alone to read; nobody may look it up, as a bind mount needs.
  mkdir -m 0711 "$work/rootonly"
  secret=$(mktemp "$work/rootonly/secret.XXXXXX")
  echo "$here_id" >"$secret"
  mkdir -p "$(dirname "$(store_in "$work/userns")")"
  : >"$(store_in "$work/userns")"
  # shellcheck disable=SC2016
  setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm --propagation private sh -c \
    'mount --bind "$1" "$2" && exec sleep 300' sh "$secret" "$(store_in "$work/userns")" &
  theirs=$!
  pids="$pids $theirs"
  i=0
  until grep -q -F " $(store_in "$work/userns") " "/proc/$theirs/mountinfo" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || fail "nobody's mount namespace: nobody's bind mount never came"
    sleep 0.01
  done
  nsenter -t "$theirs" -m sleep 300 &
  entered=$!
  pids="$pids $entered"
  i=0
  until [ "$(readlink "/proc/$entered/ns/mnt")" = "$(readlink "/proc/$theirs/ns/mnt")" ] &&
        [ "$(readlink "/proc/$entered/exe" 2>/dev/null | sed 's,.*/,,')" = sleep ]; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || fail "nobody's mount namespace: root's process never entered it"
    sleep 0.01
  done
  status=0
  run "/proc/$entered/root$work/userns" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] && [ ! -s "$work/out" ] &&
    grep -q -F "open /proc/$entered/root: symbolic link owned by another user" "$work/err" ||
    fail "nobody's mount namespace: status $status: $(cat "$work/out" "$work/err")"
  kill -KILL "$entered" "$theirs"
  echo "root's process in a mount namespace of nobody's user namespace: refused"
fi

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
