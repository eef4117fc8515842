#!/bin/sh
# A file-size limit (RLIMIT_FSIZE) below the 36 bytes of an ID (0 too, where
# nothing fits), with SIGXFSZ
# at its default (which kills) and ignored (which makes the write fail with
# EFBIG): no part of an ID is ever stored. A blank store file stays blank and
# a new store gets no file, the run fails with "file too large" and no
# signal, and the next run without the limit stores a whole ID. At 36 bytes
# the ID fits.
# Usage: size_limit.sh <path to deployid>
set -eu
. "$(dirname "$0")/lib.sh"
tool=$1
need prlimit util-linux
enter_namespace "$@"
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT
# shellcheck disable=SC2086
run() { ${DEPLOYID_TEST_WRAPPER:-} "$tool" -dir "$1"; }

cases=0
for limit in 0 1 10 35 36; do
  for disposition in default ignored; do
    for scenario in blank new; do
      what="limit $limit, SIGXFSZ $disposition, $scenario store"
      root=$work/$limit-$disposition-$scenario
      dir=$root/devices/virtual/dmi/id
      file=$dir/.product_uuid
      if [ "$scenario" = blank ]; then mkdir -p "$dir" && : >"$file"; fi
      trap_xfsz=
      [ "$disposition" = default ] || trap_xfsz="trap '' XFSZ;"
      status=0
      # Output goes to a pipe, which no file-size limit touches.
      out=$(sh -c "$trap_xfsz exec prlimit --fsize=$limit:$limit \"\$@\"" sh \
        ${DEPLOYID_TEST_WRAPPER:-} "$tool" -dir "$root" 2>&1) || status=$?
      if [ "$limit" -ge 36 ]; then
        [ "$status" -eq 0 ] && is_uuid_v4 "$out" && [ "$(cat "$file")" = "$out" ] ||
          fail "$what: status $status: $out"
      else
        [ "$status" -eq 1 ] || fail "$what: status $status (153 is SIGXFSZ): $out"
        printf '%s\n' "$out" >"$work/err"
        is_stamped_line "$work/err" && grep -q -F "write $file: file too large" "$work/err" ||
          fail "$what: $out"
        if [ "$scenario" = blank ]; then
          [ ! -s "$file" ] || fail "$what: the blank file now holds '$(cat "$file")'"
        fi
        [ -z "$(ls -A "$dir")" ] || [ "$(ls -A "$dir")" = .product_uuid ] ||
          fail "$what: left behind: $(ls -A "$dir" | tr '\n' ' ')"
        [ "$scenario" = blank ] || [ ! -e "$file" ] || fail "$what: a store file was made"
        id=$(run "$root") || fail "$what: the next run without a limit failed"
        is_uuid_v4 "$id" && [ "$(cat "$file")" = "$id" ] || fail "$what: the next run printed '$id'"
      fi
      cases=$((cases + 1))
    done
  done
done
echo "file-size limits: $cases cases, never part of an ID stored, never killed by SIGXFSZ"
