#include "deploy/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2

namespace deploy {

namespace {

// The parent of path with trailing slashes removed; empty when path has no
// parent to create ("x", "/x", "/").
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 0 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// Takes an exclusive flock(2) on fd, waiting for it. A lock that cannot be
// had (ENOLCK on some network file systems) is done without: it only spares
// work, and what is stored never depends on it.
void lockExclusive(int fd) noexcept {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Syncs every file system, for a directory that the caller may not read and
// so cannot open for fsync(2); sync(2) waits for the writes on Linux.
void syncEverything() noexcept { sync(); }

// Opens name (relative to dirfd) with flags, never blocking, and checks that
// it is a regular file. A final symbolic link is followed only when it
// belongs to the caller or root, since anyone else who can write the
// directory could point it anywhere. On success *fd and *st describe the
// open file.
Error openRegular(int dirfd, const char* name, int flags, std::string_view shown, int* fd,
                  struct stat* st) {
  constexpr int kAlways = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  *fd = openat(dirfd, name, flags | kAlways | O_NOFOLLOW);
  if (*fd < 0 && errno == ELOOP) {
    struct stat link {};
    if (fstatat(dirfd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
      return Error::IOError("open", shown, ELOOP);
    }
    if (link.st_uid != geteuid() && link.st_uid != 0) {
      return Error::IOError("open", shown, ELOOP, "symbolic link owned by another user");
    }
    *fd = openat(dirfd, name, flags | kAlways);
  }
  if (*fd < 0) {
    const int err = errno;
    // Sockets, and devices without a driver, cannot be opened at all.
    struct stat what {};
    if ((err == ENXIO || err == ENODEV || err == EOPNOTSUPP) &&
        fstatat(dirfd, name, &what, 0) == 0 && !S_ISREG(what.st_mode)) {
      return Error::IOError("open", shown, EINVAL, "not a regular file");
    }
    return Error::IOError("open", shown, err);
  }
  Error err;
  if (fstat(*fd, st) != 0) {
    err = Error::IOError("open", shown, errno);
  } else if (S_ISDIR(st->st_mode)) {
    err = Error::IOError("open", shown, EISDIR);
  } else if (!S_ISREG(st->st_mode)) {
    err = Error::IOError("open", shown, EINVAL, "not a regular file");
  }
  if (err) {
    close(*fd);
    *fd = -1;
  }
  return err;
}

// Reads the regular file fd (described by st) from its current offset to
// its end into *out, at most kMaxIdFileSize bytes.
Error readBounded(int fd, const struct stat& st, std::string_view shown, std::string* out) {
  out->clear();
  char buf[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return Error::IOError("read", shown, errno);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxIdFileSize) {
      out->clear();
      return Error::IOError("read", shown, EFBIG);
    }
    if (out->empty()) {
      *out = std::string(buf, static_cast<size_t>(n));
    } else {
      out->append(buf, static_cast<size_t>(n));
    }
    // A regular file whose size has been read is at its end; that spares the
    // read that would return 0. sysfs reports a page as the size of every
    // attribute, so there the loop reads on to the end of file.
    if (static_cast<off_t>(total) == st.st_size) break;
  }
  return {};
}

// Writes content to fd, syncs it and closes fd. On failure returns the error
// (naming shown) and leaves fd closed.
Error writeSyncClose(int fd, std::string_view shown, std::string_view content) {
  Error err;
  if (int e = WriteAll(fd, content)) {
    err = Error::IOError("write", shown, e);
  } else if (fdatasync(fd) != 0) {
    // A failed sync means the data may never reach the disk: the write failed.
    err = Error::IOError("write", shown, errno);
  }
  if (close(fd) != 0 && !err && errno != EINTR) {
    err = Error::IOError("close", shown, errno);
  }
  return err;
}

// The outcome of a mkdir(2) of path that failed with err: success when path
// is a directory after all (it existed, whatever else mkdir said), else the
// error, "not a directory" when something else stands there.
Error acceptExisting(const std::string& path, int err) {
  if (err == EEXIST || err == EROFS || err == EACCES || err == EPERM) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return Error::IOError("mkdir", path, ENOTDIR);
    }
    if (errno == ENOTDIR) return Error::IOError("mkdir", path, ENOTDIR);
  }
  return Error::IOError("mkdir", path, err);
}

}  // namespace

int WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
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

Error ReadSmallFile(int dirfd, const char* name, std::string_view shown, FileContent* out) {
  int fd = -1;
  struct stat st;  // filled by openRegular; not zeroed, on every run's path
  if (Error err = openRegular(dirfd, name, O_RDONLY, shown, &fd, &st)) {
    out->bytes.clear();
    return err;
  }
  out->dev = st.st_dev;  // NOLINT(clang-analyzer-core.uninitialized.Assign)
  out->ino = st.st_ino;
  Error err = readBounded(fd, st, shown, &out->bytes);
  close(fd);
  return err;
}

Error MakeDirectories(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  // Walk up until a mkdir(2) succeeds or meets an existing directory, noting
  // the directories that were missing, then create those top-down.
  std::vector<std::string> missing;
  std::string current = path;
  for (;;) {
    if (mkdir(current.c_str(), mode) == 0) {
      created->push_back(std::move(current));
      break;
    }
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      std::string parent = parentOf(current);
      if (!parent.empty()) {
        missing.push_back(std::move(current));
        current = std::move(parent);
        continue;
      }
    }
    if (Error e = acceptExisting(current, err)) return e;
    break;
  }
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (mkdir(dir->c_str(), mode) == 0) {
      created->push_back(std::move(*dir));
    } else if (Error e = acceptExisting(*dir, errno)) {
      return e;
    }
  }
  return {};
}

Error SyncNewDirectories(const std::vector<std::string>& created) {
  for (const std::string& dir : created) {
    std::string parent = parentOf(dir);
    if (parent.empty()) parent = dir[0] == '/' ? "/" : ".";
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;
    if (fd >= 0) {
      if (fsync(fd) != 0) err = errno;
      close(fd);
    } else if (errno == EACCES) {
      syncEverything();
    } else {
      err = errno;
    }
    if (err) return Error::IOError("mkdir", dir, err);
  }
  return {};
}

StoreDirectory::~StoreDirectory() {
  if (fd_ >= 0) close(fd_);  // also releases the lock
}

Error StoreDirectory::Open(const std::string& dir) {
  fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    readable_ = true;
    lockExclusive(fd_);
    return {};
  }
  // Mode -wx: the names in it can still be opened, created and renamed.
  if (errno == EACCES) fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return Error::IOError("open", dir, errno);
  return {};
}

Error StoreDirectory::Read(const std::string& name, std::string_view shown,
                           FileContent* out) const {
  return ReadSmallFile(fd_, name.c_str(), shown, out);
}

Error StoreDirectory::Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const {
  *taken = false;
  const int fd = openat(fd_, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return Error::IOError("open", shown, errno);
  Error err = writeSyncClose(fd, shown, content);
  bool linked = false;  // the temporary name still stands beside the store file
  if (!err) {
    // The first file to get the name keeps it; nothing is ever replaced.
    int rc = renameat2(fd_, tmp_name.c_str(), fd_, name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // Kernels or file systems without RENAME_NOREPLACE: link(2) never
      // replaces either.
      rc = linkat(fd_, tmp_name.c_str(), fd_, name.c_str(), 0);
      linked = rc == 0;
    }
    if (rc != 0) {
      if (errno == EEXIST) {
        *taken = true;
      } else {
        err = Error::IOError("write", shown, errno);
      }
    }
  }
  if (err || *taken || linked) {
    // A failure here leaves a stray temporary file, which is never read.
    (void)unlinkat(fd_, tmp_name.c_str(), 0);
  }
  return err;
}

Error StoreDirectory::Refill(const std::string& name, std::string_view shown,
                             const FileContent& seen, std::string_view content,
                             bool* changed) const {
  *changed = false;
  int fd = -1;
  struct stat st {};
  if (Error err = openRegular(fd_, name.c_str(), O_RDWR, shown, &fd, &st)) return err;
  // Every refill of this file takes this lock, so the first one in writes
  // and the others find its ID when they get the lock.
  lockExclusive(fd);
  std::string now;
  Error err;
  if (fstat(fd, &st) != 0) {
    err = Error::IOError("open", shown, errno);
  } else {
    err = readBounded(fd, st, shown, &now);
  }
  if (err) {
    close(fd);
    return err;
  }
  struct stat at_name {};
  if (now != seen.bytes || st.st_dev != seen.dev || st.st_ino != seen.ino ||
      fstatat(fd_, name.c_str(), &at_name, 0) != 0 || at_name.st_dev != st.st_dev ||
      at_name.st_ino != st.st_ino) {
    close(fd);
    *changed = true;
    return {};
  }
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    close(fd);
    return Error::IOError("write", shown, e);
  }
  return writeSyncClose(fd, shown, content);
}

Error StoreDirectory::Sync(std::string_view shown) const {
  if (!readable_) {
    syncEverything();
  } else if (fsync(fd_) != 0) {
    return Error::IOError("write", shown, errno);
  }
  return {};
}

}  // namespace deploy
