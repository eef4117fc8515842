#include "deploy/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace deploy {

namespace {

constexpr int kTries = 100;
constexpr timespec kPause = {0, 10L * 1000 * 1000};  // 10 ms

// Calls attempt until it gives anything but EWOULDBLOCK or EINTR, about a
// second at most.
template <typename Attempt>
int within(Attempt attempt) noexcept {
  for (int tries = 0; tries < kTries; ++tries) {
    const int err = attempt();
    if (err != EWOULDBLOCK && err != EINTR) return err;
    nanosleep(&kPause, nullptr);
  }
  return EWOULDBLOCK;
}

}  // namespace

int TryLock(int fd, LockKind kind) noexcept {
  struct flock lock {};
  lock.l_type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;  // start and length 0: the whole file, as it grows
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return EWOULDBLOCK;
  if (errno != EINVAL) return errno;
  // A kernel without open file description locks.
  if (flock(fd, (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return 0;
  return errno;
}

int LockWithin(int fd, LockKind kind) noexcept {
  return within([fd, kind] { return TryLock(fd, kind); });
}

void Unlock(int fd) noexcept {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINVAL) (void)flock(fd, LOCK_UN);
}

int LockDirectoryWithin(int fd) noexcept {
  return within([fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
}

bool HasLocks(int fd, int err) noexcept {
  // Only these say that a file system gives no locks; a lack of memory
  // passes, even where every lock call fails alike.
  if (err != ENOLCK && err != EOPNOTSUPP) return true;
  // flock(2) and fcntl(2) locks are kept apart; on a network file system
  // both go to the same lock service, or fail alike without one.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    (void)flock(fd, LOCK_UN);
    return true;
  }
  return errno != err;
}

Error LockFailure(const char* op, std::string_view shown, int fd, int err) {
  if (err == EWOULDBLOCK) return Error::IOError(op, shown, EAGAIN, kLockedCause);
  if (!HasLocks(fd, err)) return Error::IOError(op, shown, err);
  return Error::IOError(op, shown, EAGAIN, DescribeErrno(err) + "; try again");
}

}  // namespace deploy
