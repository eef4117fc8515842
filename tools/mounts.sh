# Mount safety for the scripts that build a root file system and mount into
# it (sourced). A mount namespace keeps mounts apart, not files: a file
# deleted through a bind copy of /dev or /sys is deleted on the one file
# system that every namespace shares. So these scripts mount only inside a
# private namespace of their own, and delete a tree only when nothing is
# mounted below it, never crossing into another file system.

# enter_private_namespace "$0" "$@": re-runs the calling script in a new
# mount namespace whose mounts are all private, so that nothing it mounts
# propagates to the host or to the directory underneath a mount.
# The mark is this process's ID, which exec keeps: a script started from
# inside enters a namespace of its own all the same.
enter_private_namespace() {
  [[ "${DEPLOYID_PRIVATE_MOUNTS:-}" == "$$" ]] && return 0
  DEPLOYID_PRIVATE_MOUNTS=$$ exec unshare --mount --propagation private "$@"
}

# mounts_below DIR: prints every mount point at or below DIR.
mounts_below() {
  local dir=$1 id parent devs root point rest
  while read -r id parent devs root point rest; do
    point=$(printf '%b' "$point")  # mountinfo escapes blanks as \040
    [[ "$point" == "$dir" || "$point" == "$dir"/* ]] && echo "$point"
  done </proc/self/mountinfo
  return 0
}

# unmount_below DIR: unmounts everything at or below DIR, recursively
# (detaching what is busy), and fails when anything is still mounted there.
unmount_below() {
  local dir=$1 point left
  while read -r point; do
    umount -R "$point" 2>/dev/null || umount -R -l "$point" 2>/dev/null || true
  done < <(mounts_below "$dir" | sort)
  left=$(mounts_below "$dir")
  if [[ -n "$left" ]]; then
    echo "$(basename "$0"): still mounted below $dir, not deleting it:" >&2
    echo "$left" >&2
    return 1
  fi
}

# remove_tree DIR: unmounts everything below DIR, then deletes it without
# leaving its file system.
remove_tree() {
  unmount_below "$1" || return 1
  rm -rf --one-file-system "$1"
}
