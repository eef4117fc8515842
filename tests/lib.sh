# Shared by the shell tests: failing and skipping with a reason, required
# tools, and a private mount namespace in which no firmware UUID is seen.
# Sourced with the script's own arguments still in "$@".

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# need COMMAND PACKAGE: stops the test, naming the package, when COMMAND is
# missing.
. "$(dirname "$0")/../tools/need.sh"

# Skips a test that watches the tool's system calls with strace, which sees
# the emulator's rather than the tool's when the tool runs under one.
no_emulator() {
  [ -z "${DEPLOYID_TEST_WRAPPER:-}" ] ||
    skip "strace cannot watch the tool's own system calls under $DEPLOYID_TEST_WRAPPER"
}

# Re-runs the calling script with its arguments in a private mount namespace
# where /sys/devices/virtual is an empty tmpfs, so that the tool always uses
# its store, and mounts made by the test stay private. Skips where the system
# allows no namespace.
enter_namespace() {
  [ -n "${DEPLOYID_IN_NS:-}" ] && return 0
  need unshare util-linux
  unshare -m true 2>/dev/null || skip "no private mount namespace (unshare -m is refused here)"
  DEPLOYID_IN_NS=1 exec unshare -m --propagation private sh -c \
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

# True for the canonical lower-case text of a version 4 UUID.
is_uuid_v4() {
  printf '%s' "$1" | grep -q -x -E '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'
}

# True when the file $1 holds exactly one stamped failure line.
is_stamped_line() {
  [ "$(wc -l <"$1")" -eq 1 ] &&
    grep -q -x -E '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+' "$1"
}
