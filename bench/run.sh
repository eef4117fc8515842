#!/usr/bin/env bash
# Measures what one run of deployid costs, side by side with an empty static
# C++ program (the floor) and the usual ways of reading a machine ID:
# instructions (callgrind), system calls (strace -c -f), peak memory
# (/usr/bin/time -f %M) and wall time as a ratio to the floor (hyperfine).
# Prints a table and whether each target is met, writes the table into the
# README's performance section and, where gnuplot is installed, draws
# bench/instructions.png.
#
# Usage: bench/run.sh [--no-readme]
# Every command runs in the caller's environment; glibc's start-up reads the
# environment, so the instruction counts grow with its size. The ratio in an
# empty environment is printed as well.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
update_readme=1
[[ "${1:-}" == "--no-readme" ]] && update_readme=0

missing=()
for tool in cmake valgrind strace; do command -v "$tool" >/dev/null || missing+=("$tool"); done
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
  echo "bench: missing ${missing[*]}; install with: apt-get install ${missing[*]}" >&2
  exit 1
fi
have_hyperfine=1
if ! command -v hyperfine >/dev/null; then
  have_hyperfine=0
  echo "bench: hyperfine is not installed, so wall time is not measured;" \
       "install it with: apt-get install hyperfine" >&2
fi

# --- builds: the default (static) one, the dynamic one, and the floor -------
echo "bench: building" >&2
cmake -S "$root" -B "$build/static" -DCMAKE_BUILD_TYPE=Release -DDEPLOYID_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/static" -j2 >/dev/null
cmake -S "$root" -B "$build/dynamic" -DCMAKE_BUILD_TYPE=Release -DDEPLOYID_BUILD_TESTS=OFF \
  -DDEPLOYID_STATIC=OFF >/dev/null
cmake --build "$build/dynamic" -j2 >/dev/null
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/static/CMakeCache.txt")
printf 'int main() { return 0; }\n' >"$build/empty.cpp"
"$cxx" -O2 -static "$build/empty.cpp" -o "$build/empty"

static_bin=$build/static/deployid
dynamic_bin=$build/dynamic/deployid
floor=$build/empty

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
steady=$work/steady
first=$work/first
"$static_bin" -dir "$steady" >/dev/null
store_file=$steady/devices/virtual/dmi/id/.product_uuid
if [[ -r /sys/devices/virtual/dmi/id/product_uuid ]] &&
   [[ -n "$(tr -d '[:space:]' </sys/devices/virtual/dmi/id/product_uuid)" ]]; then
  echo "bench: note: this machine's firmware UUID is readable, so deployid prints it" \
       "and never creates the store: 'first use' measures the firmware path" >&2
fi

# --- the commands: label, then the command line; "first use" ones start from
# an empty store directory every time -----------------------------------------
labels=() cmds=() fresh=()
add() { labels+=("$1"); cmds+=("$2"); fresh+=("${3:-0}"); }
add "empty static C++ program (floor)" "$floor"
add "deployid, static, ID stored" "$static_bin -dir $steady"
add "deployid, static, first use" "$static_bin -dir $first" 1
add "deployid, dynamic, ID stored" "$dynamic_bin -dir $steady"
add "deployid, dynamic, first use" "$dynamic_bin -dir $first" 1
add "/bin/true" "/bin/true"
add "cat store file" "$(command -v cat) $store_file"
if command -v dbus-uuidgen >/dev/null && dbus-uuidgen --get >/dev/null 2>&1; then
  add "dbus-uuidgen --get" "$(command -v dbus-uuidgen) --get"
else
  echo "bench: skipping dbus-uuidgen (not installed, or no machine ID)" >&2
fi
if command -v systemd-id128 >/dev/null && systemd-id128 machine-id >/dev/null 2>&1; then
  add "systemd-id128 machine-id" "$(command -v systemd-id128) machine-id"
else
  echo "bench: skipping systemd-id128 (not installed, or no machine ID)" >&2
fi

prepare() { if [[ "$1" == 1 ]]; then rm -rf "$first"; fi; }

instructions() {  # instructions of one run of $2 (fresh store if $1)
  prepare "$1"
  # shellcheck disable=SC2086
  ${ENV_PREFIX:-} valgrind --tool=callgrind --callgrind-out-file=/dev/null $2 2>&1 >/dev/null |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
syscalls() {  # "calls syncs" of one run
  prepare "$1"
  # shellcheck disable=SC2086
  strace -f -c -U calls,name -o "$work/strace" $2 >/dev/null
  awk '$2 == "total" { total = $1 }
       $2 ~ /^(fsync|fdatasync|sync_file_range|syncfs|sync)$/ { syncs += $1 }
       END { print total + 0, syncs + 0 }' "$work/strace"
}
peak_kib() {
  prepare "$1"
  # shellcheck disable=SC2086
  /usr/bin/time -f %M -o "$work/time" $2 >/dev/null
  tail -n 1 "$work/time"
}

n=${#labels[@]}
instr=() instr_empty=() calls=() syncs=() peak=() wall=()
echo "bench: counting instructions, system calls and memory" >&2
for ((i = 0; i < n; i++)); do
  instr[i]=$(instructions "${fresh[i]}" "${cmds[i]}")
  instr_empty[i]=$(ENV_PREFIX="env -i" instructions "${fresh[i]}" "${cmds[i]}")
  read -r calls[i] syncs[i] < <(syscalls "${fresh[i]}" "${cmds[i]}")
  peak[i]=$(peak_kib "${fresh[i]}" "${cmds[i]}")
  wall[i]="n/a"
done

if ((have_hyperfine)); then
  echo "bench: timing with hyperfine" >&2
  # One hyperfine run for the commands that need no preparation and one per
  # "first use" command, each with the floor, so every ratio is taken within
  # one run on this noisy machine.
  mean_of() { python3 -c 'import json,sys; print(" ".join(str(r["mean"]) for r in json.load(open(sys.argv[1]))["results"]))' "$1"; }
  plain=()
  for ((i = 1; i < n; i++)); do [[ "${fresh[i]}" == 0 ]] && plain+=("$i"); done
  args=("${cmds[0]}")
  for i in "${plain[@]}"; do args+=("${cmds[i]}"); done
  hyperfine -N --warmup 50 --runs 500 --style none --export-json "$work/h.json" "${args[@]}" >/dev/null 2>&1
  read -r -a means <<<"$(mean_of "$work/h.json")"
  wall[0]="1.00"
  for ((k = 0; k < ${#plain[@]}; k++)); do
    wall[${plain[k]}]=$(awk -v a="${means[k + 1]}" -v b="${means[0]}" 'BEGIN { printf "%.2f", a / b }')
  done
  for ((i = 1; i < n; i++)); do
    [[ "${fresh[i]}" == 1 ]] || continue
    hyperfine -N --warmup 10 --runs 200 --style none --prepare "rm -rf $first" \
      --export-json "$work/h.json" "${cmds[0]}" "${cmds[i]}" >/dev/null 2>&1
    read -r -a means <<<"$(mean_of "$work/h.json")"
    wall[i]=$(awk -v a="${means[1]}" -v b="${means[0]}" 'BEGIN { printf "%.2f", a / b }')
  done
fi

# --- the table -----------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
table=$work/table.md
{
  echo "| command | instructions | x floor | x floor, empty env | syscalls | syncs | peak KiB | wall time x floor |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for ((i = 0; i < n; i++)); do
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "${labels[i]}" "${instr[i]}" \
      "$(ratio "${instr[i]}" "${instr[0]}")" "$(ratio "${instr_empty[i]}" "${instr_empty[0]}")" \
      "${calls[i]}" "${syncs[i]}" "${peak[i]}" "${wall[i]}"
  done
} >"$table"

verdict() { if [[ "$1" == 1 ]]; then echo "met"; else echo "NOT MET"; fi; }
steady_ratio=$(ratio "${instr[1]}" "${instr[0]}")
targets=$work/targets.md
{
  echo "Targets, for the default (static) build:"
  echo
  echo "- steady state, instructions at most 1.10 x the floor: ${steady_ratio} x," \
       "$(verdict "$(awk -v r="$steady_ratio" 'BEGIN { print (r <= 1.10) }')")" \
       "($((instr[1] - instr[0])) instructions above the floor;" \
       "$(ratio "${instr_empty[1]}" "${instr_empty[0]}") x in an empty environment)"
  echo "- steady state, system calls at most the floor's plus 6: ${calls[1]} against" \
       "${calls[0]} + 6, $(verdict "$((calls[1] <= calls[0] + 6))")"
  echo "- steady state, peak memory at most 1 MiB: ${peak[1]} KiB, $(verdict "$((peak[1] <= 1024))")"
  echo "- first use, at most two syncs: ${syncs[2]}, $(verdict "$((syncs[2] <= 2))")"
  if readelf -l "$static_bin" | grep -q INTERP; then
    echo "- the default build is static: no, NOT MET"
  else
    echo "- the default build is static: yes, met"
  fi
} >"$targets"

echo
cat "$table"
echo
cat "$targets"

# --- README and chart ----------------------------------------------------------
if ((update_readme)); then
  readme=$root/README.md
  {
    echo "<!-- bench:begin -->"
    echo "Measured by \`bench/run.sh\` on $(date -u +%Y-%m-%d) ($(uname -m), $("$cxx" --version | head -n 1)," \
         "$(env | wc -l) environment variables):"
    echo
    cat "$table"
    echo
    cat "$targets"
    if command -v gnuplot >/dev/null; then
      echo
      echo "![Instructions per run, log scale](bench/instructions.png)"
    fi
    echo "<!-- bench:end -->"
  } >"$work/section.md"
  python3 - "$readme" "$work/section.md" <<'PY'
import re, sys
readme, section = sys.argv[1], open(sys.argv[2]).read().rstrip("\n")
text = open(readme).read()
pattern = re.compile(r"<!-- bench:begin -->.*?<!-- bench:end -->", re.S)
if not pattern.search(text):
    sys.exit("bench: README has no bench:begin/bench:end markers")
open(readme, "w").write(pattern.sub(lambda _: section, text))
PY
  echo "bench: README performance section updated" >&2
fi

if command -v gnuplot >/dev/null; then
  for ((i = 0; i < n; i++)); do printf '"%s" %s\n' "${labels[i]}" "${instr[i]}"; done >"$work/data"
  gnuplot <<EOF
set terminal pngcairo size 1000,520 font ",10"
set output "$root/bench/instructions.png"
set title "Instructions per run (callgrind), log scale"
set logscale y
set yrange [10000:*]
set style fill solid 0.8
set boxwidth 0.7
set xtics rotate by -30 left
set grid ytics
set bmargin 9
unset key
plot "$work/data" using 0:2:xtic(1) with boxes lc rgb "#3465a4", \
     "" using 0:2:(sprintf("%d", \$2)) with labels offset 0,0.8
EOF
  echo "bench: wrote bench/instructions.png" >&2
else
  echo "bench: gnuplot is not installed, so no chart (apt-get install gnuplot-nox)" >&2
fi
