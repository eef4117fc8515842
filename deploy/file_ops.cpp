/*
 * Turns the results of file system calls into either an errno value or an Outcome. Functions that
 * judge or read a named file return an Outcome and fill *error only when it is not kOk; those that
 * write or sync a descriptor return a plain errno, so that the caller words the failure. Writing
 * comes in two forms: WriteAll carries on after a short write, and WriteLine falls back on it,
 * while WriteWhole stops there and works out why it was short.
 */
#include "deploy/file_ops.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

namespace deploy {

Outcome OutcomeOfOpenError(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Outcome::kMissing;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return Outcome::kRefused;
    default:
      return Outcome::kFailed;
  }
}

namespace {

Outcome refuseNotRegular(std::string_view shown, Error* error) {
  *error = Error::IOError("open", shown, EINVAL, "not a regular file");
  return Outcome::kRefused;
}

}  // namespace

Outcome OutcomeOfFailedOpen(int dirfd, const char* path, int err, std::string_view shown,
                            Error* error) {
  // These errnos do not settle what stands at the name, so its type is looked up, without
  // following a link. If that lookup fails or finds a regular file, the errno decides, and comes
  // out as kFailed.
  if (err == ENXIO || err == ENODEV || err == EOPNOTSUPP) {
    struct stat what {};
    if (fstatat(dirfd, path, &what, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(what.st_mode)) {
      return refuseNotRegular(shown, error);
    }
  }
  *error = Error::IOError("open", shown, err);
  return OutcomeOfOpenError(err);
}

Outcome CheckRegular(const struct stat& st, std::string_view shown, Error* error) {
  if (S_ISDIR(st.st_mode)) {
    *error = Error::IOError("open", shown, EISDIR);
    return Outcome::kRefused;
  }
  if (!S_ISREG(st.st_mode)) return refuseNotRegular(shown, error);
  return Outcome::kOk;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would be retried for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteWhole(int fd, std::string_view data) noexcept {
  ssize_t n;
  do {
    n = write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == data.size()) return 0;
  rlimit limit{};
  // The offset now shows where the short write stopped. With a limit of 4096, 100 bytes written at
  // offset 4050 stop after 46, and 4096 >= 4096 gives EFBIG. A descriptor that cannot seek gives
  // -1, hence EIO.
  const off_t end = lseek(fd, 0, SEEK_CUR);
  const bool at_limit = n > 0 && end >= 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                        limit.rlim_cur != RLIM_INFINITY &&
                        static_cast<rlim_t>(end) >= limit.rlim_cur;
  return at_limit ? EFBIG : EIO;
}

int CheckSizeLimit(size_t size) noexcept {
  rlimit limit{};
  // A size equal to the limit still fits, and a limit that cannot be read counts as none.
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                 limit.rlim_cur < size
             ? EFBIG
             : 0;
}

int WriteLine(int fd, std::string_view text) noexcept {
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {const_cast<char*>("\n"), 1}};
  ssize_t n;
  do {
    n = writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  const auto done = static_cast<size_t>(n);
  // For a text of 5 bytes, 6 means done; at 5 the rest is empty and only the line feed is still
  // written.
  if (done > text.size()) return 0;  // both parts written
  // A short write leaves the rest to be written piece by piece.
  if (int err = WriteAll(fd, text.substr(done))) return err;
  return WriteAll(fd, "\n");
}

bool OutOfResources(int err) noexcept { return err == EMFILE || err == ENFILE || err == ENOMEM; }

int ReadProcFile(const char* path, char* buf, size_t size) noexcept {
  buf[0] = '\0';
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  // One byte is kept for the terminator, so size must be at least 1; longer content is cut off.
  const ssize_t n = fd.valid() ? read(fd.get(), buf, size - 1) : -1;
  if (n < 0) return OutOfResources(errno) ? errno : 0;
  buf[n] = '\0';
  return 0;
}

int SyncFd(int fd) noexcept {
  if (fsync(fd) == 0 || errno == EINVAL) return 0;
  return errno;
}

int SyncDirectory(int fd, int beside) noexcept {
  if (fsync(fd) == 0 || errno == EINVAL) return 0;
  if (errno != EBADF) return errno;
  // syncfs(2), unlike sync(2), says whether the file system's writes failed.
  return syncfs(beside) == 0 ? 0 : errno;
}

Outcome ReadToEnd(int fd, std::string_view shown, std::string* out, Error* error) {
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Error::IOError("read", shown, errno);
      out->clear();
      return Outcome::kFailed;
    }
    // Checked before appending, so *out never outgrows the limit. A file of exactly 65536 bytes
    // takes 16 full reads, and a 17th that returns 0 ends it with kOk.
    if (out->size() + static_cast<size_t>(n) > kMaxIdFileSize) {
      *error = Error::IOError("read", shown, EFBIG);
      out->clear();
      return Outcome::kRefused;
    }
    out->append(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return Outcome::kOk;
  }
}

}  // namespace deploy
