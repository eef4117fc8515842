#!/usr/bin/env bash
# Root beside a less privileged process: plants what nobody could where the
# scripts that run as root beside nobody work, runs them, and checks that
# root wrote nothing through it (a file of root's is as it was), read no file
# of root's for nobody, and did not hang:
# - tools/as_nobody.sh, with a command that, as nobody, tries to put links,
#   then FIFOs, beside its clone (where root keeps the command's output), and
#   makes ctest's log a link to a file that only root may read, then a FIFO;
# - tools/check_mount_safety.sh, with nobody's links at the names in /tmp
#   that it once wrote its snapshots to (/tmp/deployid-before.PID, -after).
# tools/lint.sh checks the scripts for fixed names in shared temporary
# directories and for directories that every user may write.
# Usage: tools/check_root_safety.sh   (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need setpriv util-linux
need timeout coreutils
((EUID == 0)) || { echo "check_root_safety: needs root (and the user nobody)" >&2; exit 1; }
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

fail() { echo "check_root_safety: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)  # root's, 0700: nobody may name these files, not reach them
trap 'rm -rf "$work"' EXIT
victim=$work/victim secret=$work/secret
echo "root's own" >"$victim"
echo "skipped case 'ROOT SECRET': only root may read this" >"$secret"
chmod 0600 "$victim" "$secret"
untouched() { [[ "$(cat "$victim")" == "root's own" ]]; }

# as_nobody ATTACK: runs tools/as_nobody.sh with ATTACK before a stand-in
# for the test command; it must end within a minute, without root's secret
# in its output, and refuse ctest's log where nobody may not read it.
as_nobody() {
  local status=0
  timeout 60 tools/as_nobody.sh "$1; echo '100% tests passed, 0 tests failed out of 1'" >"$work/out" 2>&1 ||
    status=$?
  ((status != 124)) || fail "tools/as_nobody.sh hung: $1"
  ! grep -q 'ROOT SECRET' "$work/out" || { cat "$work/out"; fail "root read its secret for nobody: $1"; }
  untouched || fail "root wrote through nobody's link: $1"
  if [[ $1 == *"$secret"* ]]; then
    ((status != 0)) && grep -q '^as_nobody: cannot read .*LastTest.log' "$work/out" ||
      { cat "$work/out"; fail "tools/as_nobody.sh did not refuse ctest's log: $1"; }
  fi
}
beside="mkdir -p build/Testing/Temporary; for name in output log; do rm -f ../\$name"
as_nobody "$beside; ln -s $victim ../\$name; done 2>/dev/null; ln -s $secret build/Testing/Temporary/LastTest.log"
as_nobody "$beside; mkfifo ../\$name; done 2>/dev/null; mkfifo build/Testing/Temporary/LastTest.log"
echo "check_root_safety: tools/as_nobody.sh: nothing written through nobody's links, no secret read, no wait on a FIFO"

# The snapshots' old names, for the very process that runs the check (exec
# keeps the PID).
status=0
(
  names=("/tmp/deployid-before.$BASHPID" "/tmp/deployid-after.$BASHPID")  # shared-ok: nobody plants these
  for name in "${names[@]}"; do "${as_nobody[@]}" ln -s "$victim" "$name"; done
  printf '%s\n' "${names[@]}" >"$work/names"
  exec tools/check_mount_safety.sh true
) >"$work/out" 2>&1 || status=$?
mapfile -t names <"$work/names"
(cd / && "${as_nobody[@]}" rm -f "${names[@]}")
((status == 0)) || { cat "$work/out"; fail "tools/check_mount_safety.sh true failed"; }
untouched || fail "tools/check_mount_safety.sh wrote through nobody's links in /tmp"
echo "check_root_safety: tools/check_mount_safety.sh: nothing written through nobody's links in /tmp"
