#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time on a scratch copy of its seed corpus. Fails on any crash or
# sanitizer report. Usage: tools/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need clang++ clang
[[ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer*' 2>/dev/null | head -n 1)" ]] ||
  need libclang_rt.fuzzer libclang-rt-14-dev
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
for target in options normalize; do
  scratch=$(mktemp -d)
  echo "fuzz: ${target}_fuzzer for ${seconds}s"
  # New inputs go to the scratch directory; the seeds in the repo stay as they are.
  if ! build-fuzz/fuzz/${target}_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="build-fuzz/${target}-" "$scratch" "fuzz/corpus/$target" \
       >"build-fuzz/${target}.log" 2>&1; then
    tail -n 40 "build-fuzz/${target}.log"
    echo "fuzz: ${target}_fuzzer failed; the input is in build-fuzz/${target}-*"
    rm -rf "$scratch"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/${target}.log" || true
  rm -rf "$scratch"
done
