#!/usr/bin/env bash
# Makes every file of a release in OUTDIR: for every architecture deployid is
# built for, the archive deployid-<version>-linux-<machine>.tar.gz (<machine>
# as `uname -m` prints it there) and the four packages (.deb and .rpm, tool
# and library); the source tarball deployid-<version>.tar.gz (the files
# that git tracks); and SHA256SUMS over all of them. Then checks what it made:
# the sums with `sha256sum -c`, and each archive unpacked, its tool built for
# its machine and printing one ID twice (under qemu-user where foreign).
# This machine's files come from the package build (build-package, the
# "package" preset); a foreign architecture's from the tree that
# tools/cross.sh left (build-cross-ARCH), or else from build-release/ARCH.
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
need rpmbuild rpm
fail() { echo "release: $*" >&2; exit 1; }
if ((reproducible)); then
  need git git
  [[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
    fail "--reproducible compares builds of HEAD: commit or stash the changes first"
fi
work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

archives=() packages=() sources=()
for arch in "${all_arches[@]}"; do
  echo "=== release: $arch"
  arch_info "$arch"
  if [[ -z "$emulator" ]]; then
    cmake --workflow --preset package >"$work/package.log" 2>&1 ||
      { cat "$work/package.log" >&2; fail "the package build failed"; }
    dir=build-package
    cmake --build "$dir" --target package_source >"$work/package.log" 2>&1 ||
      { cat "$work/package.log" >&2; fail "the source tarball failed"; }
    source_tarball=$dir/deployid-$(version_of "$dir").tar.gz
    cp "$source_tarball" "$out/"
    sources+=("$(basename "$source_tarball")")
  else
    options=(-DCMAKE_INSTALL_PREFIX=/usr)
    if [[ -f "build-cross-$arch/CMakeCache.txt" ]]; then
      dir=build-cross-$arch
    else
      dir=build-release/$arch
      options+=(-DDEPLOYID_BUILD_TESTS=OFF)
      # Packages need the prefix /usr from the first configure on (the
      # library's directory is chosen then).
      grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$dir/CMakeCache.txt" 2>/dev/null ||
        rm -f "$dir/CMakeCache.txt"
    fi
    # Configured again, for this commit's release time.
    configure_arch "$arch" "$dir" "${options[@]}"
    cmake --build "$dir" -j2 >/dev/null
    (cd "$dir" && cpack >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; fail "cpack for $arch failed"; }
  fi
  cmake --build "$dir" -j2 --target deployid_archive >/dev/null
  version=$(version_of "$dir")
  archive=$dir/deployid-$version-linux-$uname.tar.gz
  made=("$dir/deployid_${version}_$arch.deb" "$dir/deployid-dev_${version}_$arch.deb"
        "$dir/deployid-$version-1.$rpm.rpm" "$dir/deployid-devel-$version-1.$rpm.rpm")
  cp "$archive" "${made[@]}" "$out/"
  archives+=("$(basename "$archive")")
  for f in "${made[@]}"; do packages+=("$(basename "$f")"); done
done
((${#sources[@]} == 1)) || fail "no source tarball: this machine's architecture is none of ${all_arches[*]}"
(cd "$out" && sha256sum "${sources[@]}" "${archives[@]}" "${packages[@]}" >SHA256SUMS)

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
  for f in "${sources[@]}" "${archives[@]}" "${packages[@]}" SHA256SUMS; do
    cmp "$out/$f" "$work/out/$f" || fail "$f differs between two directories"
  done
  echo "release: reproducible: every file and SHA256SUMS byte-identical"
fi
echo "release: the source tarball, ${#archives[@]} archives, ${#packages[@]} packages and SHA256SUMS in $out"
