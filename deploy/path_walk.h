// Resolving the paths that the ID files and the store live on, so that no
// other user can choose what is read or written there: a symbolic link is
// followed only when it belongs to the caller or to root, wherever on the way
// it stands (in the directories of the path, at its end, or inside another
// link's target).
#ifndef DEPLOY_PATH_WALK_H_
#define DEPLOY_PATH_WALK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

#include "deploy/error.h"
#include "deploy/file_ops.h"

namespace deploy {

// What a walk opens at the end of its path, and what it does on the way.
struct WalkRequest {
  // A directory (opened for reading, or as a path only where the caller may
  // not read it), or else a file opened with flags (O_RDONLY, O_RDWR, or
  // O_PATH; never blocking, never the controlling terminal).
  bool directory = false;
  int flags = 0;
  // Directories only: creates the directories that the path itself names
  // where they are missing (mode 0755 narrowed by the umask), never those
  // that a link's target names. Failures then say "mkdir".
  bool create = false;
  // Whether the walk makes durable every directory that it looks a name up
  // in, dirfd included, and for a relative path from the working directory
  // that directory's ancestors up to the walk's root too, so that the
  // entries that lead to what it opens survive a power cut: fsync(2), or
  // syncfs(2) of its file system where a directory could not be opened for
  // reading (sync(2) where no descriptor on that file system can be had).
  enum class Sync { kNone, kPath };
  Sync sync = Sync::kNone;
  // The walk's root, a directory: where an absolute path or link target
  // starts, and above which ".." does not go. -1 for the caller's own.
  int root = -1;
};

// 0 when a file or link of owner counts as the caller's or root's: it
// belongs to root, or to the caller, unless the caller's uid is the overflow
// uid inside a user namespace, where every owner that the namespace cannot
// map shows as the caller. EPERM when it does not; else the errno of reading
// what decides it.
[[nodiscard]] int OwnerCheck(uid_t owner) noexcept;

// 0 when nobody but the caller and root may write the directory with status
// dir: its owner is one of them (OwnerCheck) and it has no write bits for
// group or others. EPERM when another user may; else OwnerCheck's errno.
[[nodiscard]] int OnlyCallerMayWrite(const struct stat& dir) noexcept;

// Opens path, relative to dirfd (AT_FDCWD for the working directory), one
// component at a time, each relative to the directory above it and without
// following links. Directories it makes keep their owner's read, write and
// search permission whatever the umask. A symbolic link met anywhere is
// followed only when it belongs to the caller or to root (not when the
// caller's uid is the overflow uid in a user namespace, where every
// unmapped owner shows as that uid too), judged on the link object whose target is then read;
// a relative target is taken from the directory that holds the link; ".."
// goes up from where the walk is. procfs's own links (/proc/PID/root,
// /proc/self/fd/N), whose text does not say where they lead, are judged the
// same way and then followed by the kernel. More than 40 links in one walk
// give ELOOP. A file reached through a link must exist: nothing is created
// through one. Past a process's link to a directory (/proc/PID/root, cwd,
// fd/N), which the process must run in a mount namespace of the caller's
// user namespace, that process's root is the walk's root, and a procfs link
// in a link's target below it is refused.
// shown is the path as the user sees it, ending with path; errors name it up
// to the component of path that failed, or whose link's target did. Where
// root is given, it receives the root that such a link gave the walk (left
// invalid where none did), for later walks from what was opened.
[[nodiscard]] Outcome WalkPath(int dirfd, std::string_view path, std::string_view shown,
                               const WalkRequest& request, UniqueFd* opened, Error* error,
                               UniqueFd* root = nullptr);

}  // namespace deploy

#endif  // DEPLOY_PATH_WALK_H_
