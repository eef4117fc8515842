#include "deploy/file_ops.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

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

// How many symbolic links one open follows at most.
constexpr int kMaxLinks = 8;

// The directory part of path (up to its last '/', "/" for "/x") and its last
// component; an empty directory part when path has no '/'.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// Reads the target of the symbolic link name (in the directory dirfd) into
// *target, provided that the link belongs to the caller or to root: anyone
// else who can write the directory could point it anywhere. The owner is
// judged on the link opened here, and the target is read from that same
// link, so a link swapped meanwhile is never followed.
Outcome readTrustedLink(int dirfd, const std::string& name, std::string_view shown,
                        std::string* target, Error* error) {
  const UniqueFd link(openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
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
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(link.get(), "", buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) {
    const int err = n < 0 ? errno : ENAMETOOLONG;
    *error = Error::IOError("open", shown, err);
    return OutcomeOfOpenError(err);
  }
  target->assign(buf, static_cast<size_t>(n));
  return Outcome::kOk;
}

// Opens name, one component in the directory dirfd, as OpenRegular does.
// Each symbolic link on the way is judged by readTrustedLink, and its target
// taken from the directory that holds the link; a link that leads to nothing
// is refused, since no file is ever created through one.
Outcome openFinal(int dirfd, std::string name, int flags, std::string_view shown,
                  RegularFile* file, Error* error) {
  UniqueFd dir;  // the directory that the last link led to, if it led elsewhere
  bool dir_readable = false;
  for (int links = 0;; ++links) {
    const int at = dir.valid() ? dir.get() : dirfd;
    const int fd = openat(at, name.c_str(), flags | kAlways | O_NOFOLLOW);
    if (fd >= 0) {
      file->fd = UniqueFd(fd);
      file->dir = std::move(dir);
      file->dir_readable = dir_readable;
      return Outcome::kOk;
    }
    const int err = errno;
    Outcome outcome = Outcome::kOk;
    std::string target;
    if (err != ELOOP) {
      outcome = openFailed(at, name.c_str(), err, shown, error);
    } else if (links == kMaxLinks) {
      *error = Error::IOError("open", shown, ELOOP);
      outcome = Outcome::kRefused;
    } else {
      outcome = readTrustedLink(at, name, shown, &target, error);
    }
    // Past a link, nothing missing is "not there yet": it is a link to
    // nothing, which is refused.
    const bool past_link = links > 0 || outcome == Outcome::kOk;
    if (outcome == Outcome::kOk) {
      auto [in_dir, last] = splitLast(target);
      if (!in_dir.empty()) {
        UniqueFd next(OpenDirectory(at, in_dir.c_str(), &dir_readable));
        if (!next.valid()) {
          const int open_err = errno;
          *error = Error::IOError("open", shown, open_err);
          outcome = OutcomeOfOpenError(open_err);
        }
        dir = std::move(next);
      }
      // A target that ends in '/' names its directory itself.
      name = last.empty() ? "." : std::move(last);
    }
    if (outcome != Outcome::kOk) {
      return past_link && outcome == Outcome::kMissing ? Outcome::kRefused : outcome;
    }
  }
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
  if (fsync(fd) == 0 || errno == EINVAL) return 0;
  return errno;
}

int OpenDirectory(int dirfd, const char* name, bool* readable) noexcept {
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

Outcome OpenRegular(int dirfd, const char* name, int flags, std::string_view shown,
                    RegularFile* file, Error* error) {
  // A name with directories in it is opened from its own directory, where a
  // link at its end is judged and from which a relative target is taken.
  auto [dir, last] = splitLast(name);
  UniqueFd in_dir;
  if (!dir.empty()) {
    in_dir = UniqueFd(openat(dirfd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!in_dir.valid()) {
      const int err = errno;
      *error = Error::IOError("open", shown, err);
      return OutcomeOfOpenError(err);
    }
  }
  const Outcome outcome =
      openFinal(in_dir.valid() ? in_dir.get() : dirfd, last, flags, shown, file, error);
  if (outcome != Outcome::kOk) return outcome;
  const int fd = file->fd.get();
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

int SyncDirectory(int fd, bool readable) noexcept {
  if (readable) return SyncFd(fd);
  sync();
  return 0;
}

int SyncLinkedDirectory(const RegularFile& file) noexcept {
  return file.dir.valid() ? SyncDirectory(file.dir.get(), file.dir_readable) : 0;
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
