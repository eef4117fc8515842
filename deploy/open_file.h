// Opening an ID file: in one openat2(2) that refuses every symbolic link
// where the path has none and the kernel has the call, by a walk of the
// path otherwise (path_walk), so that only links that may be followed are;
// and, for the store, as a path first, so that only a regular file is ever
// opened for real.
#ifndef DEPLOY_OPEN_FILE_H_
#define DEPLOY_OPEN_FILE_H_

#include <string_view>

#include "deploy/error.h"
#include "deploy/file_ops.h"

namespace deploy {

// How OpenFile resolves its path.
enum class Resolve {
  // In one openat2(2) with RESOLVE_NO_SYMLINKS where no link is on the way
  // and the kernel has it; by WalkPath otherwise. A failure names shown.
  kDirect,
  // The same, but a failure that is reported (anything but a missing file)
  // is looked at again by WalkPath, so that it names the component that
  // blocks.
  kNamingBlocker,
  // By WalkPath always, syncing every directory that it looks a name up in,
  // dirfd included (WalkRequest::Sync::kPath).
  kSyncingPath,
};

// Opens name, relative to the directory dirfd, with flags, never blocking
// (FIFOs, devices) and never making a terminal the controlling one; what
// it opened may be of any type. On failure *error names shown ("open
// <shown>: symbolic link owned by another user", or the OS's cause). root,
// where not -1, is the walk's root (WalkRequest::root), and name is then
// always walked.
[[nodiscard]] Outcome OpenFile(int dirfd, const char* name, int flags, Resolve resolve,
                               std::string_view shown, UniqueFd* fd, Error* error,
                               int root = -1);

// Opens name as OpenFile does, but as a path only (O_PATH) at first: takes
// its status, which must be a regular file's (CheckRegular), and only then
// opens that same file with flags, so that no device, FIFO or socket at the
// name is ever opened (which may do something: a tape rewinds, a watchdog
// starts). file->st is the status taken before that open, also where it
// failed ("open <shown>: permission denied").
[[nodiscard]] Outcome OpenRegular(int dirfd, const char* name, int flags, Resolve resolve,
                                  std::string_view shown, RegularFile* file, Error* error,
                                  int root = -1);

// Opens file, a regular file opened as name relative to dirfd (of any kind,
// O_PATH included) with its status taken, anew with flags, so that the
// permission bits are checked for that access: through /proc/self/fd, else
// by name again (as OpenFile with resolve), where it must still be that
// file (else kFailed, "open <shown>: resource temporarily unavailable").
// root as for OpenFile.
[[nodiscard]] Outcome Reopen(int dirfd, const char* name, Resolve resolve, std::string_view shown,
                             const RegularFile& file, int flags, UniqueFd* fd, Error* error,
                             int root = -1);

// Opens the file that fd refers to anew with flags, through /proc/self/fd;
// -1 with errno where that fails (ENOENT without /proc).
[[nodiscard]] int ReopenFd(int fd, int flags) noexcept;

// True where the file with status st, opened as name relative to dirfd (root
// as for OpenFile), may have more than one link: the directory that holds
// name may be written by nobody but the caller and root (its owner is one
// of them, without write bits for group and others), and name in it is that
// file, not a link to it. Only another user who may write that directory
// could have given a file of the caller's that name.
[[nodiscard]] bool OnlyCallerCouldName(int dirfd, const char* name, int root,
                                       const struct stat& st);

}  // namespace deploy

#endif  // DEPLOY_OPEN_FILE_H_
