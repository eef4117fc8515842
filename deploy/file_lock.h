// Locks on the store's files and directory, and what a failed one means.
// A store file's lock is an open file description lock (fcntl(2)): only a
// process that may write a file can hold one that stops its readers, so
// another user who can merely read it can delay nobody. No wait is endless.
#ifndef DEPLOY_FILE_LOCK_H_
#define DEPLOY_FILE_LOCK_H_

#include <string_view>

#include "deploy/error.h"

namespace deploy {

// The kinds of lock on a store file: a run that writes one holds the
// exclusive lock (its descriptor must be open for writing) until its ID is
// durable or gone again; a run that finds a file that may still be written
// takes the shared lock, which waits for that.
enum class LockKind { kShared, kExclusive };

// Locks all of the file open as fd, waiting about a second at most. Returns
// 0, EWOULDBLOCK when the wait ran out, or the errno of a lock that could
// not be had at all (ENOLCK, ENOMEM). Kernels without open file description
// locks (before 3.15) get flock(2) locks instead.
[[nodiscard]] int LockWithin(int fd, LockKind kind) noexcept;

// One attempt at LockWithin's lock, without waiting: 0, EWOULDBLOCK where
// another process holds one that conflicts, or another errno.
[[nodiscard]] int TryLock(int fd, LockKind kind) noexcept;

// Lets go of the lock that LockWithin took on fd.
void Unlock(int fd) noexcept;

// Takes an exclusive flock(2) on the directory open as fd, waiting about a
// second at most; returns 0 or why not, as LockWithin. For the store
// directory, whose lock only spares concurrent first runs their work.
[[nodiscard]] int LockDirectoryWithin(int fd) noexcept;

// True when the file system of fd gives locks at all; false where it gives
// none (a network file system without a lock service): err, the errno of a
// failed LockWithin, is ENOLCK or EOPNOTSUPP, and a lock of the other kind
// (flock(2)) fails alike. Any other failure, ENOMEM included, passes.
[[nodiscard]] bool HasLocks(int fd, int err) noexcept;

// The cause given when LockWithin's wait ran out.
inline constexpr const char kLockedCause[] = "locked by another process; try again";

// The failure of op on shown where LockWithin on fd gave err: a lock held
// too long, or one that could not be had on a file system that gives locks,
// are worth a retry (EAGAIN, "<cause>; try again"); where the file system
// gives none, err as it is.
[[nodiscard]] Error LockFailure(const char* op, std::string_view shown, int fd, int err);

}  // namespace deploy

#endif  // DEPLOY_FILE_LOCK_H_
