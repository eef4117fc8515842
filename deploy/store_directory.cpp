#include "deploy/store_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <utility>

#include "deploy/open_file.h"
#include "deploy/path_walk.h"

namespace deploy {

namespace {

// The permission bits of a store file, before the umask narrows them.
constexpr mode_t kStoreFileMode = 0444;

// The failure of a lock that LockWithin could not take (errno e) for op on
// shown.
Error lockFailure(const char* op, std::string_view shown, int e) {
  return e == EWOULDBLOCK ? Error::IOError(op, shown, EAGAIN, kLockedCause)
                          : Error::IOError(op, shown, e);
}

// Writes content to fd, from its start, as its whole data and syncs it;
// returns 0 or the errno. A file-size limit below the content's size fails
// it before anything is written: the write would be cut short, or raise
// SIGXFSZ where nothing fits. A failed sync means the data may never reach
// the disk: the write failed.
int writeAndSync(int fd, std::string_view content) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < content.size()) {
    return EFBIG;
  }
  if (const int err = WriteWhole(fd, content)) return err;
  return fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace

Error StoreDirectory::Create(const std::string& dir) {
  shown_ = dir;
  WalkRequest request;
  request.directory = true;
  request.create = true;
  request.sync = WalkRequest::Sync::kPath;
  Error err;
  if (WalkPath(AT_FDCWD, dir, dir, request, &fd_, &err, &root_) != Outcome::kOk) return err;
  // The lock only spares work: without it, publishing is still right.
  (void)LockWithin(fd_.get(), LOCK_EX);
  return {};
}

IdRead StoreDirectory::Read(const std::string& name, std::string_view shown) const {
  return ReadIdFile(fd_.get(), name.c_str(), shown, IdSource::kStore, root_.get());
}

Error StoreDirectory::Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const {
  *taken = false;
  UniqueFd fd(openat(fd_.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     kStoreFileMode | S_IWUSR));
  if (!fd.valid()) return Error::IOError("open", shown, errno);
  // Held until the file has its final bits or is gone again: a reader that
  // finds it with a write bit waits for that, since this run may still take
  // it back. The owner's write bit, whatever the umask: while the file has
  // one, readers sync it before they print its ID.
  struct stat st {};
  Error err;
  if (const int locked = LockWithin(fd.get(), LOCK_EX)) {
    err = lockFailure("write", shown, locked);
  } else if (fstat(fd.get(), &st) != 0 ||
             ((st.st_mode & S_IWUSR) == 0 && fchmod(fd.get(), (st.st_mode & 07777) | S_IWUSR) != 0)) {
    err = Error::IOError("open", shown, errno);
  } else if (const int e = writeAndSync(fd.get(), content)) {
    err = Error::IOError("write", shown, e);
  }
  bool published = false;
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
    if (rc == 0) {
      published = true;
    } else if (errno == EEXIST) {
      *taken = true;
    } else {
      err = Error::IOError("write", shown, errno);
    }
  }
  if (err || *taken || linked) {
    // A failure here leaves a stray temporary file, which is never read.
    (void)unlinkat(fd_.get(), tmp_name.c_str(), 0);
  }
  if (published) {
    // The new entry is durable once the directory is; only then may the
    // file lose its write bits. Lost in a crash, that change leaves a file
    // that readers sync.
    if (const int e = SyncDirectory(fd_.get(), fd.get())) {
      // A later sync may say nothing of this failure: the entry goes, and
      // the next run makes the store again.
      struct stat at_name {};
      if (fstatat(fd_.get(), name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
          at_name.st_dev == st.st_dev && at_name.st_ino == st.st_ino) {
        (void)unlinkat(fd_.get(), name.c_str(), 0);
      }
      return Error::IOError("fsync", shown_, e);
    }
    // Its owner may read it whatever the umask, or could never again.
    (void)fchmod(fd.get(), (st.st_mode & 07777 & ~mode_t{0222}) | S_IRUSR);
  }
  if (close(fd.release()) != 0 && !err && errno != EINTR) err = Error::IOError("close", shown, errno);
  return err;
}

Error StoreDirectory::Refill(const std::string& name, std::string_view shown,
                             const IdRead& seen, std::string_view content,
                             bool* changed) const {
  *changed = false;
  RegularFile file;
  Error err;
  if (OpenRegular(fd_.get(), name.c_str(), O_RDWR, Resolve::kSyncingPath, shown, &file, &err,
                  root_.get()) != Outcome::kOk) {
    return err;
  }
  // Every refill of this file takes this lock, so the first one in writes
  // and the others find its ID when they get the lock. Two refills must
  // never overlap, so one that cannot have the lock gives up.
  if (const int e = LockWithin(file.fd.get(), LOCK_EX)) return lockFailure("write", shown, e);
  if (fstat(file.fd.get(), &file.st) != 0) return Error::IOError("open", shown, errno);
  std::string now;
  if (ReadToEnd(file.fd.get(), shown, &now, &err) != Outcome::kOk) return err;
  // Where name leads now, looked up as the file was: under the same root.
  UniqueFd again;
  Error ignored;
  struct stat at_name {};
  const bool same_file = file.st.st_dev == seen.dev && file.st.st_ino == seen.ino &&
                         OpenFile(fd_.get(), name.c_str(), O_RDONLY, Resolve::kDirect, shown, &again,
                                  &ignored, root_.get()) == Outcome::kOk &&
                         fstat(again.get(), &at_name) == 0 && at_name.st_dev == seen.dev &&
                         at_name.st_ino == seen.ino;
  // A read that came up short of the file's size is no proof of a blank
  // file; it is looked at again.
  if (!same_file || now != seen.bytes || static_cast<off_t>(now.size()) != file.st.st_size) {
    *changed = true;
    return {};
  }
  const int fd = file.fd.get();
  const mode_t mode = file.st.st_mode & 07777;
  // Root can write a file that has no write bit; it lends the file the
  // owner's until the ID is durable, so that a run killed meanwhile leaves
  // a file that readers sync.
  const bool lend_write_bit = (mode & 0222) == 0;
  if (lend_write_bit && fchmod(fd, mode | S_IWUSR) != 0) return Error::IOError("write", shown, errno);
  int e = ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
  if (e == 0) e = writeAndSync(fd, content);
  if (e != 0) {
    // Part of an ID must never be read as one, and one whose sync failed may
    // not be on the disk although a later sync says nothing: the file goes
    // back to blank, for the next run to fill. It keeps the write bit lent:
    // without it, a reader that read this ID before the file was emptied
    // (and filled again by another run) could not tell that it was never
    // made durable.
    if (ftruncate(fd, 0) == 0) (void)fdatasync(fd);
    return Error::IOError("write", shown, e);
  }
  // The entries that lead to the file, this directory's included, were
  // synced on the way.
  if (lend_write_bit) (void)fchmod(fd, mode);
  if (close(file.fd.release()) != 0 && errno != EINTR) return Error::IOError("close", shown, errno);
  return {};
}

}  // namespace deploy
