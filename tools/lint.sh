#!/usr/bin/env bash
# Static analysis: cppcheck and clang-tidy over every tracked C++ source, with
# the configuration checked in beside them (.cppcheck-suppressions,
# .clang-tidy). clang-tidy reads compile databases that this script makes in
# build-lint/: the test build (tool, library, tests), the fuzz build, and the
# project that takes the library as a subproject (tests/subproject). Fails on
# any finding, and on a tracked source that none of them compiles, since
# clang-tidy would pass over it unchecked. Then lintian and rpmlint over the
# packages of the documented options that the package test does not build,
# -DDEPLOYID_PIE=OFF and -DDEPLOYID_STATIC=OFF, each with the filters and
# overrides that its build writes.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need.sh
need git git
need cppcheck cppcheck
need clang-tidy clang-tidy
need run-clang-tidy clang-tidy
need clang++ clang
need lintian lintian
need rpmbuild rpm
need rpmlint rpmlint

# The scripts run as root beside less privileged processes: none may use a
# fixed name in a shared temporary directory, where anyone may plant a link
# or a FIFO first (mktemp makes the names), nor make a directory or file that
# every user may write. A line that must says why, after "shared-ok:".
echo "lint: shared temporary names and world-writable modes in tools/ and .ci/"
fixed_name='(^|[^[:alnum:]_.}/-])(/tmp|/var/tmp|/dev/shm)/|[$][{]?TMPDIR(:-[^}]*)?[}]?/'
writable_mode='\<(mkdir|install)\>[^#]*(-m|--mode)[= ]*[0-7]*[2367]([^0-7]|$)|\<chmod\>[^#]*[[:space:]]([0-7]*[2367]|[ugoa]*[oa][ugoa]*[+=][rwxXst]*w[rwxXst]*)([[:space:]]|$)|mode=[0-7]*[2367]([^0-7]|$)'
mapfile -t scripts < <(git ls-files tools .ci)
found=$(grep -H -n -E -e "$fixed_name" -e "$writable_mode" "${scripts[@]}" |
  grep -v -E -e '^[^:]*:[0-9]+:[[:space:]]*#' -e 'mktemp|shared-ok:' || true)
if [[ -n "$found" ]]; then
  echo "$found"
  echo "lint: the lines above use a fixed name in a shared temporary directory or make something every user" \
    "may write: use mktemp, or a directory of the user's own (or say why, after \"shared-ok:\")" >&2
  exit 1
fi

# The files to check are the tracked ones; without that list there is
# nothing to vouch for.
mapfile -t files < <(git ls-files '*.cpp')
if ((${#files[@]} == 0)); then
  echo "lint: git lists no sources here (not a git checkout?); nothing was checked" >&2
  exit 1
fi

echo "lint: cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ \
  --library=googletest --library=posix --inline-suppr --error-exitcode=1 --quiet \
  -I . --suppressions-list=.cppcheck-suppressions "${files[@]}"

echo "lint: compile databases in build-lint/"
databases=(main fuzz subproject)
cmake --preset default -B build-lint/main >/dev/null
cmake --preset fuzz -B build-lint/fuzz >/dev/null
cmake -S tests/subproject -B build-lint/subproject -DDEPLOYID_SOURCE="$PWD" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# Each source goes to the first database that compiles it.
declare -A database_of
for db in "${databases[@]}"; do
  while IFS= read -r f; do
    f=${f#"$PWD"/}
    [[ -n "${database_of[$f]:-}" ]] || database_of[$f]=$db
  done < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "build-lint/$db/compile_commands.json")
done
missing=()
for f in "${files[@]}"; do
  [[ -n "${database_of[$f]:-}" ]] || missing+=("$f")
done
if ((${#missing[@]})); then
  echo "lint: no compile database here compiles ${missing[*]}, so clang-tidy cannot check it;" \
    "build it in one of the builds that tools/lint.sh configures" >&2
  exit 1
fi

echo "lint: clang-tidy"
log=build-lint/clang-tidy.log
: >"$log"
status=0
for db in "${databases[@]}"; do
  # run-clang-tidy takes regular expressions of paths: each matches one file.
  patterns=()
  for f in "${files[@]}"; do
    [[ "${database_of[$f]}" != "$db" ]] || patterns+=("/${f//./\\.}\$")
  done
  ((${#patterns[@]})) || continue
  # A line for each source as it is done: minutes of silence would look
  # like a hang to CI.
  PYTHONUNBUFFERED=1 run-clang-tidy -quiet -j 2 -p "build-lint/$db" "${patterns[@]}" 2>&1 | tee -a "$log" |
    sed -u -n "s|^clang-tidy.* $PWD/\(.*\)\$|lint: clang-tidy: \1|p" || status=1
done
if ((status)) || grep -q -E '(warning|error): ' "$log"; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error): ' -A 3 || cat "$log"
  echo "lint: clang-tidy found problems"
  exit 1
fi
echo "lint: clean: ${#files[@]} sources"

for option in DEPLOYID_PIE=OFF DEPLOYID_STATIC=OFF; do
  dir=build-lint/${option%%=*}
  echo "lint: the packages of -D$option (lintian, rpmlint)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DDEPLOYID_BUILD_TESTS=OFF \
    -D"$option" >/dev/null
  cmake --build "$dir" -j2 >/dev/null
  rm -f "$dir"/*.deb "$dir"/*.rpm
  (cd "$dir" && cpack >cpack.log 2>&1) || { cat "$dir/cpack.log"; echo "lint: cpack failed for -D$option"; exit 1; }
  lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$dir"/*.deb >"$dir/lintian.log" 2>&1 ||
    { cat "$dir/lintian.log"; echo "lint: lintian found problems in the packages of -D$option"; exit 1; }
  rpmlint -c cmake/rpm/rpmlint.toml -r "$dir/deployid.rpmlintrc" "$dir"/*.rpm >"$dir/rpmlint.log" 2>&1 &&
    grep -q ' 0 errors, 0 warnings' "$dir/rpmlint.log" ||
    { cat "$dir/rpmlint.log"; echo "lint: rpmlint found problems in the packages of -D$option"; exit 1; }
done
echo "lint: the packages of -DDEPLOYID_PIE=OFF and -DDEPLOYID_STATIC=OFF: no error, no warning"
