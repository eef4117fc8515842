#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a
# bounded time, or a number of inputs, on a scratch copy of its seed corpus.
# Fails on any crash or sanitizer report, and when the code under test
# carries no coverage instrumentation (libFuzzer would learn nothing from
# it). Prints, for each target, the coverage it reached: edges covered of
# those instrumented.
# Usage: tools/fuzz.sh [SECONDS | --runs N]
#   SECONDS  per target, default 30
#   --runs N inputs per target, which is the same work however busy the
#            machine is (CI's choice, as it runs other checks beside)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need clang++ clang
need nm binutils
[[ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer*' 2>/dev/null | head -n 1)" ]] ||
  need libclang_rt.fuzzer libclang-rt-14-dev
case ${1:-30} in
  --runs) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "usage: tools/fuzz.sh [SECONDS | --runs N]" >&2; exit 2; }
          bound=(-runs="$2") what="$2 inputs" ;;
  *[!0-9]* | 0) echo "usage: tools/fuzz.sh [SECONDS | --runs N]" >&2; exit 2 ;;
  *) bound=(-max_total_time="${1:-30}") what="${1:-30}s" ;;
esac
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

# Every object of the libraries under test must be instrumented.
for lib in build-fuzz/libdeployid.a build-fuzz/libdeployid_cli.a; do
  bare=$(nm -A "$lib" 2>/dev/null | awk -F: '{ seen[$2] = seen[$2] || /__sanitizer_cov/ }
    END { for (o in seen) if (!seen[o]) print o }')
  [[ -z "$bare" ]] || { echo "fuzz: no coverage instrumentation in $lib: ${bare//$'\n'/ }" >&2; exit 1; }
done

# fuzz TARGET: runs one target; its report goes to build-fuzz/TARGET.report.
fuzz() {
  local target=$1 scratch log=build-fuzz/$1.log edges
  scratch=$(mktemp -d)
  # New inputs go to the scratch directory; the seeds in the repo stay as they are.
  if ! build-fuzz/fuzz/${target}_fuzzer "${bound[@]}" -print_final_stats=1 \
       -artifact_prefix="build-fuzz/${target}-" "$scratch" "fuzz/corpus/$target" >"$log" 2>&1; then
    rm -rf "$scratch"
    { tail -n 40 "$log"
      echo "fuzz: ${target}_fuzzer failed; the input is in build-fuzz/${target}-*"; } >"build-fuzz/$target.report"
    return 1
  fi
  rm -rf "$scratch"
  # libFuzzer's last status line ("#N DONE cov: C ft: F corp: K/...") and the
  # number of edges it found instrumented ("Loaded 1 modules (E inline ...").
  edges=$(sed -n 's/^INFO: Loaded [0-9]* modules *(\([0-9]*\) inline.*/\1/p' "$log" | head -n 1)
  awk -v edges="${edges:-?}" -v target="$target" '/^#[0-9]+[[:space:]]+DONE /{
      for (i = 1; i < NF; i++) { if ($i == "cov:") cov = $(i+1); if ($i == "ft:") ft = $(i+1)
        if ($i == "corp:") corp = $(i+1) }
      runs = substr($1, 2) }
    END { sub("/.*", "", corp)
      printf "fuzz: %s_fuzzer: %s runs, coverage %s of %s edges, %s features, %s inputs in the corpus\n",
        target, runs, cov, edges, ft, corp }' "$log" >"build-fuzz/$target.report"
}

# The targets run side by side, one a core, each for the whole time.
targets=(options normalize)
echo "fuzz: ${targets[*]/%/_fuzzer} for $what each, side by side"
pids=()
rm -f build-fuzz/*.report  # no report of an earlier run is ever shown
for target in "${targets[@]}"; do
  fuzz "$target" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "${targets[@]}"; do
  cat "build-fuzz/$target.report" 2>/dev/null || echo "fuzz: ${target}_fuzzer ended without a report"
done
exit "$status"
