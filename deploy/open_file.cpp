#include "deploy/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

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
  // openat2 refuses any flag beside O_PATH but those that go with it.
  if ((flags & O_PATH) == 0) flags |= O_LARGEFILE;
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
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

// The path of fd's own entry in /proc ("/proc/self/fd/N"), made in buf:
// without the formatting of printf, which every read of the store pays for.
const char* procSelfFd(int fd, char (&buf)[32]) noexcept {
  constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  size_t n = 0;
  auto value = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* out = std::copy(kPrefix, kPrefix + sizeof kPrefix - 1, buf);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return buf;
}

}  // namespace

Outcome OpenFile(int dirfd, const char* name, int flags, Resolve resolve,
                 std::string_view shown, UniqueFd* fd, Error* error, int root) {
  // A walk that syncs the directories it passes must see each of them; one
  // below another root must stop ".." there, where openat2 would go on.
  if (resolve != Resolve::kSyncingPath && root < 0) {
    // O_PATH with O_NOFOLLOW would open a final link itself; without it,
    // RESOLVE_NO_SYMLINKS refuses that link as any other.
    const int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : kOpenFlags | O_NOFOLLOW;
    const int opened = openNoLinks(dirfd, name, flags | extra);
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
  UniqueFd path;
  if (const Outcome outcome = OpenFile(dirfd, name, O_PATH, resolve, shown, &path, error, root);
      outcome != Outcome::kOk) {
    return outcome;
  }
  if (fstat(path.get(), &file->st) != 0) {
    *error = Error::IOError("open", shown, errno);
    return Outcome::kFailed;
  }
  if (const Outcome outcome = CheckRegular(file->st, shown, error); outcome != Outcome::kOk) {
    return outcome;
  }
  // The status belongs to the descriptor opened as a path only, which the
  // reopen refers to.
  file->fd = std::move(path);
  UniqueFd opened;
  const Outcome outcome = Reopen(dirfd, name, resolve, shown, *file, flags, &opened, error, root);
  file->fd = std::move(opened);
  return outcome;
}

Outcome Reopen(int dirfd, const char* name, Resolve resolve, std::string_view shown,
               const RegularFile& file, int flags, UniqueFd* fd, Error* error, int root) {
  *fd = UniqueFd(ReopenFd(file.fd.get(), flags));
  if (fd->valid()) return Outcome::kOk;
  if (errno != ENOENT) return OutcomeOfFailedOpen(dirfd, name, errno, shown, error);
  // No /proc: opened by name again, which must still be the file looked at.
  if (const Outcome outcome = OpenFile(dirfd, name, flags, resolve, shown, fd, error, root);
      outcome != Outcome::kOk) {
    return outcome;
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0 || st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino) {
    *fd = UniqueFd();
    *error = Error::IOError("open", shown, EAGAIN);
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

int ReopenFd(int fd, int flags) noexcept {
  char own[32];
  return open(procSelfFd(fd, own), flags | kOpenFlags);
}

bool OnlyCallerCouldName(int dirfd, const char* name, int root, const struct stat& st) {
  const std::string_view path = name;
  const size_t slash = path.rfind('/');
  const char* base = slash == std::string_view::npos ? name : name + slash + 1;
  UniqueFd parent;
  if (slash != std::string_view::npos) {
    const std::string dir(path.substr(0, slash == 0 ? 1 : slash));
    Error ignored;
    if (OpenFile(dirfd, dir.c_str(), O_PATH | O_DIRECTORY, Resolve::kDirect, dir, &parent, &ignored,
                 root) != Outcome::kOk) {
      return false;
    }
  } else if (dirfd == AT_FDCWD) {
    parent = UniqueFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return false;
  }
  const int dir = parent.valid() ? parent.get() : dirfd;
  struct stat dir_st {};
  struct stat at_name {};
  return fstat(dir, &dir_st) == 0 && fstatat(dir, base, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         at_name.st_dev == st.st_dev && at_name.st_ino == st.st_ino &&
         OnlyCallerMayWrite(dir_st) == 0;
}

}  // namespace deploy
