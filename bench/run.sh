#!/usr/bin/env bash
# Measures what one run of deployid costs, side by side with floors built the
# same way (an empty static C++ program, as a static PIE and not, hardened as
# the tool is), /bin/true
# and cat of the store file: instructions (user-space instructions,
# counted by stepping each run with ptrace: bench/count_instructions.cpp,
# since valgrind 3.19 has no openat2 and would measure the tool's fallback
# for kernels without it), system calls
# and lock calls (flock and fcntl; strace -c -f), peak memory (/usr/bin/time -f %M) and wall time as a ratio
# of medians to the floor (hyperfine), on an idle disk and, for a read of a stored ID,
# while another process keeps the disk busy with direct writes. Builds the
# default (static PIE, hardened) tool, the static one that is not PIE
# (-DDEPLOYID_PIE=OFF) and a dynamic one. Prints a table and whether each
# target is met.
#
# Usage: bench/run.sh [--update-docs]
#   --update-docs also writes the table and targets to bench/RESULTS.md and
#   draws bench/instructions.png (needs gnuplot).
#
# The instruction target is the tool's own work: its count minus its floor's,
# both in an empty environment, as a service manager starts it. glibc's
# start-up scans the environment, so counts in the caller's environment grow
# with its size; their ratio to the floor is printed as a second figure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/need.sh"
build=${BENCH_BUILD_DIR:-$root/build-bench}
update_docs=0
case "${1:-}" in
  --update-docs) update_docs=1 ;;
  "") ;;
  *) echo "usage: bench/run.sh [--update-docs]" >&2; exit 2 ;;
esac
need cmake cmake
need strace strace
need readelf binutils
need hyperfine hyperfine
[[ -x /usr/bin/time ]] || need /usr/bin/time time
((update_docs == 0)) || need gnuplot gnuplot-nox

# --- builds: default (static PIE), static, dynamic, and the floors ------------
echo "bench: building" >&2
configure() {  # configure DIR [cache options...]
  local dir=$1
  shift
  cmake -S "$root" -B "$build/$dir" -DCMAKE_BUILD_TYPE=Release -DDEPLOYID_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$build/$dir" -j2 >/dev/null
}
configure pie
configure static -DDEPLOYID_PIE=OFF
configure dynamic -DDEPLOYID_STATIC=OFF
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/static/CMakeCache.txt")
printf 'int main() { return 0; }\n' >"$build/empty.cpp"
# The hardening the tool is built with (DEPLOYID_HARDEN), for the floors too.
hardening=(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -Wl,-z,relro,-z,now)
"$cxx" -O2 -static "${hardening[@]}" "$build/empty.cpp" -o "$build/floor"
"$cxx" -O2 -static-pie -fPIE "${hardening[@]}" "$build/empty.cpp" -o "$build/floor-pie"
cmake --build "$build/static" --target deployid_count_instructions >/dev/null
counter=$build/static/bench/count_instructions

static_bin=$build/static/deployid
pie_bin=$build/pie/deployid
dynamic_bin=$build/dynamic/deployid

# On the disk whose file system the store is on, as a store on a real
# machine is (not a tmpfs).
work=$(mktemp -d "${BENCH_WORK_DIR:-/var/tmp}/deployid-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
steady=$work/steady
first=$work/first
"$pie_bin" -dir "$steady" >/dev/null
store_file=$steady/devices/virtual/dmi/id/.product_uuid
if [[ -r /sys/devices/virtual/dmi/id/product_uuid ]] &&
   [[ -n "$(tr -d '[:space:]' </sys/devices/virtual/dmi/id/product_uuid)" ]]; then
  echo "bench: note: this machine's firmware UUID is readable, so deployid prints it" \
       "and never creates the store: 'first use' measures the firmware path" >&2
fi

# --- the commands: label, command line, its floor's row, and whether it
# starts from an empty store directory ("first use") every time -----------------
labels=() cmds=() floors=() fresh=() busy=()
add() { labels+=("$1"); cmds+=("$2"); floors+=("${3:-0}"); fresh+=("${4:-0}"); busy+=("${5:-0}"); }
add "floor: empty static-pie C++ program" "$build/floor-pie"
add "deployid (default), ID stored" "$pie_bin -dir $steady"
add "deployid (default), first use" "$pie_bin -dir $first" 0 1
busy_row=${#labels[@]}
add "deployid (default), ID stored, disk busy" "$pie_bin -dir $steady" 0 0 1
static_floor=${#labels[@]}
add "floor: empty static C++ program" "$build/floor" "$static_floor"
add "deployid, static, ID stored" "$static_bin -dir $steady" "$static_floor"
add "deployid, static, first use" "$static_bin -dir $first" "$static_floor" 1
add "deployid, dynamic, ID stored" "$dynamic_bin -dir $steady" "$static_floor"
add "deployid, dynamic, first use" "$dynamic_bin -dir $first" "$static_floor" 1
add "/bin/true" "/bin/true" "$static_floor"
add "cat store file" "$(command -v cat) $store_file" "$static_floor"

prepare() { if [[ "$1" == 1 ]]; then rm -rf "$first"; fi; }

instructions() {  # instructions of one run of $2 (fresh store if $1), [-i: empty environment]
  prepare "$1"
  # shellcheck disable=SC2086
  "$counter" ${3:-} $2 2>&1 >/dev/null | sed -n 's/^instructions: //p'
}
syscalls() {  # "calls syncs locks" of one run
  prepare "$1"
  # shellcheck disable=SC2086
  strace -f -c -U calls,name -o "$work/strace" $2 >/dev/null
  awk '$2 == "total" { total = $1 }
       $2 ~ /^(fsync|fdatasync|sync_file_range|syncfs|sync)$/ { syncs += $1 }
       $2 == "flock" || $2 == "fcntl" { locks += $1 }
       END { print total + 0, syncs + 0, locks + 0 }' "$work/strace"
}
peak_kib() {
  prepare "$1"
  # shellcheck disable=SC2086
  /usr/bin/time -f %M -o "$work/time" $2 >/dev/null
  tail -n 1 "$work/time"
}

n=${#labels[@]}
instr=() instr_empty=() calls=() syncs=() locks=() peak=() wall=()
echo "bench: counting instructions, system calls and memory" >&2
for ((i = 0; i < n; i++)); do
  instr[i]=$(instructions "${fresh[i]}" "${cmds[i]}")
  instr_empty[i]=$(instructions "${fresh[i]}" "${cmds[i]}" -i)
  read -r calls[i] syncs[i] locks[i] < <(syscalls "${fresh[i]}" "${cmds[i]}")
  peak[i]=$(peak_kib "${fresh[i]}" "${cmds[i]}")
done

# A writer that keeps the store's file system busy, as a database would:
# direct writes of 256 MiB at a time to one scratch file, for at most two
# minutes, stopped when the timing that needs it is done.
busy_writer=
start_busy_writer() {
  timeout 120 sh -c 'while :; do
    dd if=/dev/zero of="$1" bs=1M count=256 oflag=direct conv=notrunc status=none || exit 0
  done' sh "$work/busy" &
  busy_writer=$!
  sleep 1
}
stop_busy_writer() {
  [[ -z "$busy_writer" ]] || kill "$busy_writer" 2>/dev/null || true
  wait 2>/dev/null || true
  busy_writer=
  rm -f "$work/busy"
}
trap 'stop_busy_writer; rm -rf "$work"' EXIT

echo "bench: timing with hyperfine" >&2
# Each command is timed in one hyperfine run with its floor, so that every
# ratio is taken within one run on a noisy machine; "first use" runs start
# from an empty store every time. The ratio is of medians: a run of half a
# millisecond is often stretched by a timer tick or another process, and a
# few such runs move a mean more than the tool's own cost does.
medians() { awk -F, 'NR > 1 { printf "%s ", $4 }' "$1"; }
for ((i = 0; i < n; i++)); do
  floor=${floors[i]}
  if ((i == floor)); then
    wall[i]="1.00"
    continue
  fi
  prepare_args=()
  runs=(--warmup 50 --runs 500)
  if [[ "${fresh[i]}" == 1 ]]; then
    prepare_args=(--prepare "rm -rf $first")
    runs=(--warmup 10 --runs 200)
  fi
  [[ "${busy[i]}" == 0 ]] || start_busy_writer
  hyperfine -N "${runs[@]}" "${prepare_args[@]}" --style none --export-csv "$work/h.csv" \
    "${cmds[floor]}" "${cmds[i]}" >/dev/null 2>&1
  [[ "${busy[i]}" == 0 ]] || stop_busy_writer
  read -r floor_median median <<<"$(medians "$work/h.csv")"
  wall[i]=$(awk -v a="$median" -v b="$floor_median" 'BEGIN { printf "%.2f", a / b }')
done

# --- the table ---------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
own() {  # the own work of row $1: its count minus its floor's, in an empty environment
  local floor=${floors[$1]}
  echo $((instr_empty[$1] - instr_empty[floor]))
}
table=$work/table.md
{
  echo "| command | instructions | x floor | instructions, empty env | own work, empty env | syscalls | syncs | locks | peak KiB | wall time x floor |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for ((i = 0; i < n; i++)); do
    f=${floors[i]}
    own_work="$(own "$i")"
    ((i != f)) || own_work="(floor)"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "${labels[i]}" "${instr[i]}" \
      "$(ratio "${instr[i]}" "${instr[f]}")" "${instr_empty[i]}" "$own_work" \
      "${calls[i]}" "${syncs[i]}" "${locks[i]}" "${peak[i]}" "${wall[i]}"
  done
} >"$table"

verdict() { if [[ "$1" == 1 ]]; then echo "met"; else echo "NOT MET"; fi; }
steady_own=$(own 1)
# A first use syncs every directory from / down to the store directory, and
# the new file's data.
path_dirs=$(($(printf '%s' "$first/devices/virtual/dmi/id" | tr -s / '\n' | grep -c .) + 1))
targets=$work/targets.md
{
  echo "Targets, for the default build (static PIE, hardened):"
  echo
  # A static PIE applies its relocations as it starts: those of the parts of
  # the C++ runtime that the tool links and the empty floor does not (the
  # terminate handler's demangler, exceptions' type information) are most
  # of its own work; the same build without PIE shows the rest.
  static_own=$(own "$((static_floor + 1))")
  echo "- steady state, the tool's own work at most 12,000 instructions above the floor" \
       "in an empty environment: ${steady_own}, $(verdict "$((steady_own <= 12000))")"
  echo "- the same for the static build that is not PIE, at most 5,000 above its floor:" \
       "${static_own}, $(verdict "$((static_own <= 5000))")"
  echo "- steady state, instructions in this environment ($(env | wc -l) variables):" \
       "$(ratio "${instr[1]}" "${instr[0]}") x the floor (a figure, not a target)"
  # Two opens of the store file (as a path, to take its status, then for
  # reading only a regular file) and the first one's close, beside the
  # firmware file's open, the read, the status after it, the close and the
  # write of the line.
  echo "- steady state, system calls at most the floor's plus 9: ${calls[1]} against" \
       "${calls[0]} + 9, $(verdict "$((calls[1] <= calls[0] + 9))")"
  echo "- steady state, no sync call (the store file lost its write bits once it was durable):" \
       "${syncs[1]}, $(verdict "$((syncs[1] == 0))")"
  echo "- steady state, no lock (nothing can take back the ID of a file without write bits):" \
       "${locks[1]} lock calls, $(verdict "$((locks[1] == 0))")"
  # The static PIE starts at a random address and relocates itself: on the
  # machines measured here that costs it more time beside its floor than the
  # build without PIE (1.10 x its own floor), which is shown beside it.
  echo "- steady state, wall time at most 1.25 x the floor on an idle disk: ${wall[1]}," \
       "$(verdict "$(awk -v w="${wall[1]}" 'BEGIN { print (w <= 1.25) }')")" \
       "(static, not PIE: ${wall[static_floor + 1]} x its floor, at most 1.10:" \
       "$(verdict "$(awk -v w="${wall[static_floor + 1]}" 'BEGIN { print (w <= 1.10) }')"))"
  echo "- steady state, wall time at most 1.5 x the floor while the disk is busy: ${wall[busy_row]}," \
       "$(verdict "$(awk -v w="${wall[busy_row]}" 'BEGIN { print (w <= 1.5) }')")"
  echo "- steady state, peak memory at most 1 MiB: ${peak[1]} KiB, $(verdict "$((peak[1] <= 1024))")"
  echo "- first use into a new directory, syncs 1 (the data) plus one per directory on the" \
       "store's path ($path_dirs): ${syncs[2]}, $(verdict "$((syncs[2] == 1 + path_dirs))")"
  if readelf -l "$pie_bin" | grep -q INTERP || ! readelf -h "$pie_bin" | grep -q 'Type: *DYN'; then
    echo "- the default build is a static PIE: no, NOT MET"
  else
    echo "- the default build is a static PIE: yes, met"
  fi
} >"$targets"

echo
cat "$table"
echo
cat "$targets"

# --- bench/RESULTS.md and chart, when asked for ------------------------------------
((update_docs)) || exit 0
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/run.sh --update-docs\` on $(date -u +%Y-%m-%d) ($(uname -m)," \
       "$("$cxx" --version | head -n 1), $(env | wc -l) environment variables);"
  echo "HACKING.md says what the figures mean."
  echo
  cat "$table"
  echo
  cat "$targets"
  echo
  echo "![Instructions per run, log scale](instructions.png)"
} >"$root/bench/RESULTS.md"
echo "bench: wrote bench/RESULTS.md" >&2

for ((i = 0; i < n; i++)); do printf '"%s" %s\n' "${labels[i]}" "${instr[i]}"; done >"$work/data"
gnuplot <<EOF
set terminal pngcairo size 1100,560 font ",10"
set output "$root/bench/instructions.png"
set title "User-space instructions per run, log scale"
set logscale y
set yrange [10000:*]
set style fill solid 0.8
set boxwidth 0.7
set xtics rotate by -30 left
set grid ytics
set bmargin 10
set rmargin 14
unset key
plot "$work/data" using 0:2:xtic(1) with boxes lc rgb "#3465a4", \\
     "" using 0:2:(sprintf("%d", \$2)) with labels offset 0,0.8
EOF
echo "bench: wrote bench/instructions.png" >&2
