#include "deploy/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// Writes content to fd, syncs it and closes fd. On failure returns the error
// (naming file) and leaves fd closed.
Error writeSyncClose(int fd, const std::string& file, std::string_view content) {
  Error err;
  if (int e = WriteAll(fd, content)) {
    err = Error::IOError("write", file, e);
  } else if (fdatasync(fd) != 0) {
    // A failed sync means the data may never reach the disk: the write failed.
    err = Error::IOError("write", file, errno);
  }
  if (close(fd) != 0 && !err && errno != EINTR) {
    err = Error::IOError("close", file, errno);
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

Error ReadWholeFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::IOError("open", path, errno);
  char buf[4096];
  Error err;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::IOError("read", path, errno);
      out->clear();
      break;
    }
    if (n == 0) break;
    if (out->empty()) {
      *out = std::string(buf, static_cast<size_t>(n));
    } else {
      out->append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return err;
}

Error MakeDirectories(const std::string& path, mode_t mode) {
  // Walk up until a mkdir(2) succeeds or meets an existing directory, noting
  // the directories that were missing, then create those top-down.
  std::vector<std::string> missing;
  std::string current = path;
  for (;;) {
    if (mkdir(current.c_str(), mode) == 0) break;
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
    if (mkdir(dir->c_str(), mode) != 0) {
      if (Error e = acceptExisting(*dir, errno)) return e;
    }
  }
  return {};
}

DirectoryLock::DirectoryLock(const std::string& dir) noexcept {
  fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);
}

int DirectoryLock::SyncDirectory() const noexcept {
  if (fd_ < 0) return 0;
  return fsync(fd_) == 0 ? 0 : errno;
}

Error CreateFileAtomically(const std::string& file, std::string_view tmp_suffix,
                           std::string_view content) {
  std::string tmp = file;
  tmp.append(tmp_suffix);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return Error::IOError("open", file, errno);
  Error err = writeSyncClose(fd, file, content);
  if (!err && rename(tmp.c_str(), file.c_str()) != 0) {
    err = Error::IOError("write", file, errno);
  }
  if (err) unlink(tmp.c_str());
  return err;
}

Error OverwriteFile(const std::string& file, std::string_view content) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return Error::IOError("open", file, errno);
  return writeSyncClose(fd, file, content);
}

}  // namespace deploy
