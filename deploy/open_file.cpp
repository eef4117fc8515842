#include "deploy/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "deploy/path_walk.h"

namespace deploy {

namespace {

// Opens path relative to dirfd in one system call that fails with ELOOP
// wherever a symbolic link is on the way. ENOSYS where the kernel (or a
// seccomp filter, or the headers this was built with) has no openat2(2).
// The call goes by the kernel's number, which a C library older than it
// (glibc 2.31) does not name.
int openNoLinks(int dirfd, const char* path, int flags) noexcept {
#if defined(__NR_openat2) && defined(RESOLVE_NO_SYMLINKS)
  open_how how{};
  // The raw call gets no O_LARGEFILE from the C library, which 32-bit
  // targets need for files above 2 GiB.
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_LARGEFILE));
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(__NR_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// True when openNoLinks failed for a reason that a walk may not share: a
// link on the way (ELOOP); no usable openat2(2) (ENOSYS; EPERM from seccomp
// filters; EINVAL or E2BIG from kernels that know fewer flags); or EAGAIN,
// with which the kernel asks for a lookup to be tried again.
bool walkInstead(int err) noexcept {
  return err == ELOOP || err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG ||
         err == EAGAIN;
}

}  // namespace

Outcome OpenFile(int dirfd, const char* name, int flags, Resolve resolve,
                 std::string_view shown, UniqueFd* fd, Error* error, int root) {
  // A walk that syncs the directories it passes must see each of them; one
  // below another root must stop ".." there, where openat2 would go on.
  if (resolve != Resolve::kSyncingPath && root < 0) {
    const int opened = openNoLinks(dirfd, name, flags | kOpenFlags | O_NOFOLLOW);
    if (opened >= 0) {
      *fd = UniqueFd(opened);
      return Outcome::kOk;
    }
    const int err = errno;
    if (!walkInstead(err) &&
        (resolve != Resolve::kNamingBlocker || err == ENOENT || err == ENOTDIR)) {
      return OutcomeOfFailedOpen(dirfd, name, err, shown, error);
    }
  }
  WalkRequest request;
  request.flags = flags;
  request.root = root;
  if (resolve == Resolve::kSyncingPath) request.sync = WalkRequest::Sync::kPath;
  return WalkPath(dirfd, name, shown, request, fd, error);
}

Outcome OpenRegular(int dirfd, const char* name, int flags, Resolve resolve,
                    std::string_view shown, RegularFile* file, Error* error, int root) {
  if (const Outcome outcome = OpenFile(dirfd, name, flags, resolve, shown, &file->fd, error, root);
      outcome != Outcome::kOk) {
    return outcome;
  }
  if (fstat(file->fd.get(), &file->st) != 0) {
    *error = Error::IOError("open", shown, errno);
    return Outcome::kFailed;
  }
  return CheckRegular(file->st, shown, error);
}

}  // namespace deploy
