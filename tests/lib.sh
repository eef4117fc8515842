# Shared by the shell tests: failing and skipping with a reason, required
# tools (a missing one skips the test), and a private mount namespace in
# which no firmware UUID is seen.
# Sourced with the script's own arguments still in "$@".

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# need COMMAND PACKAGE: skips the test, naming the package to install, when
# COMMAND is missing.
need() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (apt-get install $2)"
}

# Skips a test that builds packages or another project when
# DEPLOYID_TEST_SKIP_BUILDS is set: a second run of the suite as another user
# (CI's as nobody) leaves them to the run as root, where they check more.
skip_builds_if_asked() {
  [ -z "${DEPLOYID_TEST_SKIP_BUILDS:-}" ] ||
    skip "DEPLOYID_TEST_SKIP_BUILDS is set: a run as root builds the packages and other projects"
}

# Skips a test that watches the tool's system calls with strace, which sees
# the emulator's rather than the tool's when the tool runs under one.
no_emulator() {
  [ -z "${DEPLOYID_TEST_WRAPPER:-}" ] ||
    skip "strace cannot watch the tool's own system calls under $DEPLOYID_TEST_WRAPPER"
}

# Re-runs the calling script with its arguments in a private mount namespace
# where /sys/devices/virtual is an empty tmpfs, so that the tool always uses
# its store, and mounts made by the test stay private. A user without root
# enters a user namespace of its own first, in which it is root. Skips where
# the system allows neither.
enter_namespace() {
  # The mark is this process's ID, which exec keeps: another script started
  # from inside still enters a namespace of its own.
  [ "${DEPLOYID_IN_NS:-}" = "$$" ] && return 0
  need unshare util-linux
  if unshare -m true 2>/dev/null; then
    namespaces=-m
  elif unshare -Urm true 2>/dev/null; then
    namespaces=-Urm
  else
    skip "no private mount namespace (unshare -m and unshare -Urm are refused here)"
  fi
  DEPLOYID_IN_NS=$$ exec unshare $namespaces --propagation private sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /sys/devices/virtual && exec sh "$@"' sh "$0" "$@"
}

# Starts a test that watches the tool with strace: skips under an emulator,
# needs strace, re-runs the script in a private mount namespace, and makes
# $work, a scratch directory removed on exit.
begin_strace_test() {
  no_emulator
  need strace strace
  enter_namespace "$@"
  work=$(mktemp -d)
  trap 'rm -rf --one-file-system "$work"' EXIT
}

# Prints the command words that run a program as a caller without
# privileges: nobody where this is root of the machine; where it is root only
# in a user namespace of its own, the same user without capabilities, for
# whom permission bits count; nothing for an ordinary user.
unprivileged_command() {
  if [ "$(id -u)" -ne 0 ]; then
    :
  elif setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    echo setpriv --reuid=65534 --regid=65534 --clear-groups
  else
    echo setpriv --securebits +noroot,+noroot_locked --inh-caps -all --bounding-set -all
  fi
}

# wait_until WHY COMMAND...: waits up to about 5 seconds for COMMAND to
# succeed; fails saying WHY otherwise.
wait_until() {
  why=$1
  shift
  waited=0
  until "$@"; do
    waited=$((waited + 1))
    [ "$waited" -lt 500 ] || fail "$why"
    sleep 0.01
  done
}

# The checks below start no process: the fault sweep makes them after each
# of thousands of runs.
nl='
'

# read_file FILE: sets $text to what FILE holds (a small text file).
read_file() {
  text=
  while IFS= read -r line; do text=$text$line$nl; done <"$1"
  text=$text$line
}

# True for the canonical lower-case text of a version 4 UUID.
is_uuid_v4() {
  h='[0-9a-f]'
  # shellcheck disable=SC2254 # the pattern is built to match
  case $1 in
    $h$h$h$h$h$h$h$h-$h$h$h$h-4$h$h$h-[89ab]$h$h$h-$h$h$h$h$h$h$h$h$h$h$h$h) return 0 ;;
  esac
  return 1
}

# True when the file $1 holds exactly one stamped failure line.
is_stamped_line() {
  read_file "$1"
  case $text in
    *"$nl"*"$nl"* | *"$nl"?*) return 1 ;;
    [0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]\ [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\ ?*"$nl") return 0 ;;
  esac
  return 1
}

# check_durable TRACE TOP STORE_DIR: fails unless every ID that the traced
# runs printed (strace -f -y output; several runs' traces may be
# concatenated, in the order they ran) could not be lost by a power cut, even
# where the file system promises no more than POSIX. Before each write to
# standard output: where the traced runs wrote the store file, the ID's data
# was synced after it was last written, by an fsync or fdatasync of the store
# file, or, where a run published a new file, of that same temporary file
# before its publish; where they wrote the store, the store directory was
# synced after the last publish; and where a run wrote the store (published
# or refilled it), every directory from TOP down to the store directory's
# parent was synced before that write and after the creation of its entry
# below. A store file that no traced run wrote was durable before them (the
# tests sync what they prepare). sync() counts for everything, and so does
# syncfs(), since a test's files are on one file system.
check_durable() {
  awk -v top="$2" -v store="$3" '
    function fdpath(s) { return match(s, /<[^>]*>/) ? substr(s, RSTART + 1, RLENGTH - 2) : "" }
    function within(lines, after, before,   n, l, i) {
      n = split(lines, l, " ")
      for (i = 1; i <= n; i++) if (l[i] > after && l[i] < before) return 1
      return 0
    }
    function synced(path, after, before) {
      return within(fsynced[path], after, before) || within(everything, after, before)
    }
    function under(dir, name) { return (dir == "/" ? "" : dir) "/" name }
    function fail(why) { print why " (trace line " NR ")"; bad = 1; exit 1 }
    function check_print(   file, n, parts, dir, i, child) {
      file = store "/.product_uuid"
      if (publish) {
        if (!synced(published, written[published], publish)) {
          fail("the published file'"'"'s data was not synced after it was written and before the publish")
        }
      } else if ((file in written) && !synced(file, written[file], NR)) {
        fail("the store file was not synced after it was last written and before the ID was printed")
      }
      if (wrote && !synced(store, publish, NR)) {
        fail("the store directory was not synced after the publish and before the print")
      }
      if (!wrote) return
      n = split(substr(store, length(top) + 1), parts, "/")
      dir = top
      for (i = 1; i <= n; i++) {
        if (parts[i] == "") continue
        child = under(dir, parts[i])
        if (!synced(dir, made[child], wrote)) {
          fail("the entry of " child " was not made durable (no sync of " dir " after it) before the store was written")
        }
        dir = child
      }
    }
    { sub(/^[0-9]+ +/, "") }
    /^(write|writev)\(1</ && / = [0-9]+$/ { check_print(); printed++; next }
    !/ = [0-9]+(<[^>]*>)?$/ { next }
    /^(write|writev|pwrite64|ftruncate)\(/ { written[fdpath($0)] = NR }
    /^openat\(.*O_CREAT/ { written[fdpath(substr($0, index($0, ") = ")))] = NR }
    !/ = 0$/ { next }
    /^(sync\(\)|syncfs\()/ { everything = everything " " NR }
    /^f(data)?sync\(/ { fsynced[fdpath($0)] = fsynced[fdpath($0)] " " NR }
    /^mkdirat\(/ { split($0, a, "\""); made[under(fdpath($0), a[2])] = NR }
    /^(renameat2?|linkat)\(.*"\.product_uuid"/ {
      split($0, a, "\"")
      published = under(fdpath($0), a[2])
      publish = NR
      wrote = NR
    }
    /^ftruncate\(/ && fdpath($0) ~ /\/\.product_uuid$/ { wrote = NR }
    END {
      if (bad) exit 1
      if (!printed) { print "nothing was printed"; exit 1 }
    }' "$1"
}
