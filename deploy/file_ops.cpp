#include "deploy/file_ops.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace deploy {

namespace {

// Flags for every open of an ID file: a FIFO or device never makes the tool
// wait, and no terminal becomes the controlling one.
constexpr int kAlways = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Outcome refuseNotRegular(std::string_view shown, Error* error) {
  *error = Error::IOError("open", shown, EINVAL, "not a regular file");
  return Outcome::kRefused;
}

// The outcome of an open(2) of path (relative to dirfd) that failed with
// err. Sockets, and devices without a driver, cannot be opened at all; they
// are no regular file either.
Outcome openFailed(int dirfd, const char* path, int err, std::string_view shown, Error* error) {
  if (err == ENXIO || err == ENODEV || err == EOPNOTSUPP) {
    struct stat what {};
    if (fstatat(dirfd, path, &what, 0) == 0 && !S_ISREG(what.st_mode)) {
      return refuseNotRegular(shown, error);
    }
  }
  *error = Error::IOError("open", shown, err);
  return OutcomeOfOpenError(err);
}

// Opens what the symbolic link name (relative to dirfd) points to, with
// flags, provided that the link belongs to the caller or to root: anyone
// else who can write the directory could point it anywhere. The owner is
// judged on the link opened here, and its target is read from that same
// link, so a link swapped meanwhile is never followed. A link that leads to
// nothing is refused: no file is ever created through one.
Outcome openThroughLink(int dirfd, const char* name, int flags, std::string_view shown,
                        int* fd, Error* error) {
  const UniqueFd link(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!link.valid() || fstat(link.get(), &st) != 0) {
    const int err = errno;
    *error = Error::IOError("open", shown, err);
    return OutcomeOfOpenError(err);
  }
  if (!S_ISLNK(st.st_mode)) {
    // It was a link a moment ago and is something else now.
    *error = Error::IOError("open", shown, EAGAIN);
    return Outcome::kFailed;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *error = Error::IOError("open", shown, ELOOP, "symbolic link owned by another user");
    return Outcome::kRefused;
  }
  char target[PATH_MAX];
  const ssize_t n = readlinkat(link.get(), "", target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) == sizeof target) {
    const int err = n < 0 ? errno : ENAMETOOLONG;
    *error = Error::IOError("open", shown, err);
    return OutcomeOfOpenError(err);
  }
  // A relative target is relative to the directory that holds the link.
  std::string path(target, static_cast<size_t>(n));
  const std::string_view in_dir(name);
  if (path[0] != '/' && in_dir.rfind('/') != std::string_view::npos) {
    path.insert(0, in_dir.substr(0, in_dir.rfind('/') + 1));
  }
  *fd = openat(dirfd, path.c_str(), flags | kAlways);
  if (*fd >= 0) return Outcome::kOk;
  const int err = errno;
  const Outcome outcome = openFailed(dirfd, path.c_str(), err, shown, error);
  return outcome == Outcome::kMissing ? Outcome::kRefused : outcome;
}

}  // namespace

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

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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

int WriteLine(int fd, std::string_view text) noexcept {
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {const_cast<char*>("\n"), 1}};
  ssize_t n;
  do {
    n = writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  const auto done = static_cast<size_t>(n);
  if (done > text.size()) return 0;  // both parts written
  // A short write leaves the rest to be written piece by piece.
  if (int err = WriteAll(fd, text.substr(done))) return err;
  return WriteAll(fd, "\n");
}

int SyncFd(int fd) noexcept {
  if (fsync(fd) == 0 || errno == EROFS || errno == EINVAL) return 0;
  return errno;
}

Outcome OpenRegular(int dirfd, const char* name, int flags, std::string_view shown,
                    RegularFile* file, Error* error) {
  int fd = openat(dirfd, name, flags | kAlways | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    const Outcome outcome = err == ELOOP ? openThroughLink(dirfd, name, flags, shown, &fd, error)
                                         : openFailed(dirfd, name, err, shown, error);
    if (outcome != Outcome::kOk) return outcome;
  }
  file->fd = UniqueFd(fd);
  if (fstat(fd, &file->st) != 0) {
    const int err = errno;
    *error = Error::IOError("open", shown, err);
    return Outcome::kFailed;
  }
  if (S_ISDIR(file->st.st_mode)) {
    *error = Error::IOError("open", shown, EISDIR);
    return Outcome::kRefused;
  }
  if (!S_ISREG(file->st.st_mode)) return refuseNotRegular(shown, error);
  return Outcome::kOk;
}

Outcome ReadToEnd(const RegularFile& file, std::string_view shown, std::string* out,
                  Error* error) {
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Error::IOError("read", shown, errno);
      out->clear();
      return Outcome::kFailed;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxIdFileSize) {
      *error = Error::IOError("read", shown, EFBIG);
      out->clear();
      return Outcome::kRefused;
    }
    out->append(buf, static_cast<size_t>(n));
    // A regular file whose whole size has been read is at its end, which
    // spares the read that would return 0. sysfs gives every attribute the
    // size of a page, so there the loop reads on to the end of file.
    if (static_cast<off_t>(out->size()) == file.st.st_size) break;
  }
  return Outcome::kOk;
}

}  // namespace deploy
