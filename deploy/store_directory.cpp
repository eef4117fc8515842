#include "deploy/store_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>  // renameat2
#include <ctime>

namespace deploy {

namespace {

// Directories the store creates: nobody but their owner may rename or
// replace what is in them, whatever the umask allows.
constexpr mode_t kDirectoryMode = 0755;

// Takes an exclusive flock(2) on fd, waiting about a second at most: any
// user who can open a file can hold a lock on it, so no wait may be endless.
// Returns 0, EWOULDBLOCK when the wait ran out, or the errno of a lock that
// cannot be had at all (ENOLCK on some network file systems).
int lockWithin(int fd) noexcept {
  constexpr int kTries = 100;
  constexpr timespec kPause = {0, 10L * 1000 * 1000};  // 10 ms
  for (int tries = 0; tries < kTries; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    nanosleep(&kPause, nullptr);
  }
  return EWOULDBLOCK;
}

// Writes content to fd, syncs its data and closes fd; returns the first
// failure, naming shown.
Error writeSyncClose(int fd, std::string_view shown, std::string_view content) {
  Error err;
  if (const int e = WriteAll(fd, content)) {
    err = Error::IOError("write", shown, e);
  } else if (fdatasync(fd) != 0) {
    // A failed sync means the data may never reach the disk: the write failed.
    err = Error::IOError("write", shown, errno);
  }
  if (close(fd) != 0 && !err && errno != EINTR) err = Error::IOError("close", shown, errno);
  return err;
}

}  // namespace

Error StoreDirectory::Open(const std::string& dir) {
  fd_ = UniqueFd(OpenDirectory(AT_FDCWD, dir.c_str(), &readable_));
  if (!fd_.valid()) return Error::IOError("open", dir, errno);
  return {};
}

Error StoreDirectory::Create(const std::string& dir) {
  const bool absolute = !dir.empty() && dir[0] == '/';
  std::string shown = absolute ? "/" : ".";  // the directory that current is
  bool readable = false;
  UniqueFd current(OpenDirectory(AT_FDCWD, shown.c_str(), &readable));
  if (!current.valid()) return Error::IOError("open", shown, errno);
  bool sync_everything = false;  // a directory on the way cannot be fsynced

  size_t begin = dir.find_first_not_of('/');
  while (begin != std::string::npos) {
    const size_t end = std::min(dir.find('/', begin), dir.size());
    const std::string name = dir.substr(begin, end - begin);
    begin = dir.find_first_not_of('/', end);
    // Errors name the path as far as this directory, the last one as given.
    const std::string here = begin == std::string::npos ? dir : dir.substr(0, end);

    const int made = mkdirat(current.get(), name.c_str(), kDirectoryMode) == 0 ? 0 : errno;
    bool next_readable = false;
    UniqueFd next(OpenDirectory(current.get(), name.c_str(), &next_readable));
    if (!next.valid()) {
      const int err = errno;
      // What stands there is no directory; or it could not be made.
      const int cause = err != ENOTDIR && made != 0 && made != EEXIST ? made : err;
      return Error::IOError("mkdir", here, cause);
    }
    // The entry of name, made now or by an earlier run that may have died
    // before syncing it, is durable once its directory is synced.
    if (!readable) {
      sync_everything = true;
    } else if (const int err = SyncFd(current.get())) {
      return Error::IOError("fsync", shown, err);
    }
    current = std::move(next);
    readable = next_readable;
    shown = here;
  }
  if (sync_everything) sync();
  fd_ = std::move(current);
  readable_ = readable;
  // The lock only spares work: without it, publishing is still right.
  if (readable_) (void)lockWithin(fd_.get());
  return {};
}

IdRead StoreDirectory::Read(const std::string& name, std::string_view shown) const {
  return ReadIdFile(fd_.get(), name.c_str(), shown, IdSource::kStore);
}

Error StoreDirectory::Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const {
  *taken = false;
  const int fd = openat(fd_.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return Error::IOError("open", shown, errno);
  Error err = writeSyncClose(fd, shown, content);
  bool linked = false;  // the temporary name still stands beside the store file
  if (!err) {
    // The first file to get the name keeps it; nothing is ever replaced.
    int rc = renameat2(fd_.get(), tmp_name.c_str(), fd_.get(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // Kernels or file systems without RENAME_NOREPLACE: link(2) never
      // replaces either.
      rc = linkat(fd_.get(), tmp_name.c_str(), fd_.get(), name.c_str(), 0);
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
    (void)unlinkat(fd_.get(), tmp_name.c_str(), 0);
  }
  return err;
}

Error StoreDirectory::Refill(const std::string& name, std::string_view shown,
                             const IdRead& seen, std::string_view content,
                             bool* changed) const {
  *changed = false;
  RegularFile file;
  Error err;
  if (OpenRegular(fd_.get(), name.c_str(), O_RDWR, shown, &file, &err) != Outcome::kOk) return err;
  // Every refill of this file takes this lock, so the first one in writes
  // and the others find its ID when they get the lock. Two refills must
  // never overlap, so one that cannot have the lock gives up.
  if (const int e = lockWithin(file.fd.get())) return Error::IOError("write", shown, e);
  if (fstat(file.fd.get(), &file.st) != 0) return Error::IOError("open", shown, errno);
  std::string now;
  if (ReadToEnd(file, shown, &now, &err) != Outcome::kOk) return err;
  struct stat at_name {};
  const bool same_file = file.st.st_dev == seen.dev && file.st.st_ino == seen.ino &&
                         fstatat(fd_.get(), name.c_str(), &at_name, 0) == 0 &&
                         at_name.st_dev == seen.dev && at_name.st_ino == seen.ino;
  // A read that came up short of the file's size is no proof of a blank
  // file; it is looked at again.
  if (!same_file || now != seen.bytes || static_cast<off_t>(now.size()) != file.st.st_size) {
    *changed = true;
    return {};
  }
  const int fd = file.fd.get();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    return Error::IOError("write", shown, errno);
  }
  int e = WriteAll(fd, content);
  if (e == 0 && fdatasync(fd) != 0) e = errno;
  if (e != 0) {
    // Part of an ID must never be read as one, and one whose sync failed may
    // not be on the disk although a later sync says nothing: the file goes
    // back to blank, for the next run to fill.
    if (ftruncate(fd, 0) != 0) {
      // The error reported below stands either way.
    }
    return Error::IOError("write", shown, e);
  }
  if ((e = SyncLinkedDirectory(file)) != 0) return Error::IOError("fsync", shown, e);
  if (close(file.fd.release()) != 0 && errno != EINTR) return Error::IOError("close", shown, errno);
  return {};
}

Error StoreDirectory::Sync(std::string_view shown) const {
  if (const int err = SyncDirectory(fd_.get(), readable_)) return Error::IOError("fsync", shown, err);
  return {};
}

}  // namespace deploy
