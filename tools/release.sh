#!/usr/bin/env bash
# Makes the release archives: for every architecture deployid is built for,
# deployid-<version>-linux-<machine>.tar.gz (<machine> as `uname -m` prints
# it there), and SHA256SUMS over them, in OUTDIR. Then checks what it made:
# the sums with `sha256sum -c`, and each archive unpacked, its tool built for
# its machine and printing one ID twice (under qemu-user where foreign).
# Build trees are kept in build-release/ARCH (only the tool is built there);
# where tools/cross.sh left a tree for a foreign architecture
# (build-cross-ARCH), its archive is made there instead, the same bytes.
#
# Usage: tools/release.sh [--reproducible] OUTDIR
#   --reproducible  also makes them from a fresh clone of HEAD in another
#                   directory and checks that every file is byte-identical
#                   (needs a clean working tree)
set -euo pipefail
reproducible=0
if [[ "${1:-}" == --reproducible ]]; then
  reproducible=1
  shift
fi
(($# == 1)) || { sed -n '/^# Usage/,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
. tools/need.sh
. tools/arch.sh
need readelf binutils
need sha256sum coreutils
need dpkg dpkg
fail() { echo "release: $*" >&2; exit 1; }
if ((reproducible)); then
  need git git
  [[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
    fail "--reproducible compares builds of HEAD: commit or stash the changes first"
fi
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

archives=()
for arch in "${all_arches[@]}"; do
  echo "=== release: $arch"
  arch_info "$arch"
  if [[ -n "$emulator" && -f "build-cross-$arch/CMakeCache.txt" ]]; then
    # Configured again as it is, for this commit's release time.
    dir=build-cross-$arch
    configure_arch "$arch" "$dir"
  else
    dir=build-release/$arch
    configure_arch "$arch" "$dir" -DDEPLOYID_BUILD_TESTS=OFF
  fi
  cmake --build "$dir" -j2 --target deployid_archive >/dev/null
  archive=$dir/deployid-$(version_of "$dir")-linux-$uname.tar.gz
  cp "$archive" "$out/"
  archives+=("$(basename "$archive")")
done
(cd "$out" && sha256sum "${archives[@]}" >SHA256SUMS)

echo "=== release: checks"
(cd "$out" && sha256sum -c SHA256SUMS)
for i in "${!all_arches[@]}"; do
  check_archive "${all_arches[i]}" "$out/${archives[i]}"
done

if ((reproducible)); then
  echo "=== release: again from a clone of HEAD in another directory"
  git clone -q --no-hardlinks . "$work/clone"
  "$work/clone/tools/release.sh" "$work/out" >"$work/again.log" 2>&1 ||
    { cat "$work/again.log" >&2; fail "the second release failed"; }
  for f in "${archives[@]}" SHA256SUMS; do
    cmp "$out/$f" "$work/out/$f" || fail "$f differs between two directories"
  done
  echo "release: reproducible: ${#archives[@]} archives and SHA256SUMS byte-identical"
fi
echo "release: ${#archives[@]} archives and SHA256SUMS in $out"
