#include "deploy/store_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <cstring>
#include <utility>

#include "deploy/file_lock.h"
#include "deploy/open_file.h"
#include "deploy/path_walk.h"

namespace deploy {

namespace {

// The permission bits of a store file, before the umask narrows them.
constexpr mode_t kStoreFileMode = 0444;

// What a file being written has: its owner's read and write bits alone, so
// that nobody else may open or lock it, and readers see the write bit.
constexpr mode_t kWritingMode = S_IRUSR | S_IWUSR;

// Writes content to fd, from its start, as its whole data and syncs it;
// returns 0 or the errno. A file-size limit below the content's size fails
// it before anything is written: the write would be cut short, or raise
// SIGXFSZ where nothing fits. A failed sync means the data may never reach
// the disk: the write failed.
int writeAndSync(int fd, std::string_view content) noexcept {
  if (const int err = CheckSizeLimit(content.size())) return err;
  if (const int err = WriteWhole(fd, content)) return err;
  return fdatasync(fd) == 0 ? 0 : errno;
}

// Sets *mask to the process's file-creation mask, as the kernel shows it
// (from Linux 4.7); 077 where it cannot be read, which keeps a new file its
// owner's. Not umask(2), which can only read it by changing it, for every
// thread. Returns 0, or the errno of running out of descriptors or memory:
// 077 then would give the file its final bits for good on a passing want.
int processUmask(mode_t* mask) noexcept {
  *mask = 077;
  char buf[256];
  if (const int err = ReadProcFile("/proc/self/status", buf, sizeof buf)) return err;
  const char* at = std::strstr(buf, "\nUmask:");
  if (at != nullptr) *mask = static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8)) & 0777;
  return 0;
}

// The bits a file ends with once its ID is durable: mode without write bits,
// its owner's read bit kept (or it could never be read again).
mode_t finalMode(mode_t mode) noexcept { return (mode & 07777 & ~mode_t{0222}) | S_IRUSR; }

// Makes a temporary file tmp_name in the directory dirfd for the ID, which
// only its owner may open, and takes its exclusive lock; returns its
// descriptor, or -1 with *error set (naming shown).
UniqueFd createTemporary(int dirfd, const std::string& tmp_name, std::string_view shown,
                         struct stat* st, Error* error) {
  UniqueFd fd(openat(dirfd, tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kWritingMode));
  if (!fd.valid()) {
    *error = Error::IOError("open", shown, errno);
    return fd;
  }
  // A umask may have taken its owner's bits; nobody else has any.
  if (fstat(fd.get(), st) != 0 ||
      ((st->st_mode & kWritingMode) != kWritingMode && fchmod(fd.get(), kWritingMode) != 0)) {
    *error = Error::IOError("open", shown, errno);
  } else if (const int err = LockWithin(fd.get(), LockKind::kExclusive)) {
    *error = LockFailure("write", shown, fd.get(), err);
  }
  if (*error) {
    (void)unlinkat(dirfd, tmp_name.c_str(), 0);
    return {};
  }
  return fd;
}

// True when name in dirfd is the file with status st itself, not a link.
bool isEntryOf(int dirfd, const std::string& name, const struct stat& st) noexcept {
  struct stat at_name {};
  return fstatat(dirfd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         at_name.st_dev == st.st_dev && at_name.st_ino == st.st_ino;
}

// Renames from to to in dirfd without ever replacing anything: renameat2's
// RENAME_NOREPLACE, or, on kernels and file systems without it, link(2),
// which never replaces either, and unlink. Returns 0 or the errno (EEXIST
// where to stands, ENOENT where from is gone).
int renameNoReplace(int dirfd, const char* from, const char* to) noexcept {
  if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (linkat(dirfd, from, dirfd, to, 0) != 0) return errno;
  (void)unlinkat(dirfd, from, 0);
  return 0;
}

// How many times a run tries to take the claim on a fill before it gives up.
constexpr int kClaimAttempts = 4;

// Whether entry is the name of a temporary file made beside name:
// name, '.', 12 hexadecimal digits, ".tmp".
bool isTemporaryOf(std::string_view entry, std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kDigits = 12;
  if (entry.size() != name.size() + 1 + kDigits + kSuffix.size() ||
      entry.substr(0, name.size()) != name || entry[name.size()] != '.' ||
      entry.substr(entry.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view digits = entry.substr(name.size() + 1, kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
  locked_ = LockDirectoryWithin(fd_.get()) == 0;
  return {};
}

IdRead StoreDirectory::Read(const std::string& name, std::string_view shown) const {
  return ReadIdFile(fd_.get(), name.c_str(), shown, IdSource::kStore, root_.get());
}

Error StoreDirectory::Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const {
  *taken = false;
  mode_t mask = 0;
  if (const int e = processUmask(&mask)) return Error::IOError("open", "/proc/self/status", e);
  // Held until the file has its final bits or is gone again: a reader that
  // finds it with a write bit waits for that, since this run may still take
  // it back.
  struct stat st {};
  Error err;
  UniqueFd fd = createTemporary(fd_.get(), tmp_name, shown, &st, &err);
  if (!fd.valid()) return err;
  const mode_t final_mode = finalMode(kStoreFileMode & ~mask);
  if (const int e = writeAndSync(fd.get(), content)) {
    err = Error::IOError("write", shown, e);
  } else if (fchmod(fd.get(), final_mode | S_IWUSR) != 0) {
    // Its final read bits before it takes the name, with the owner's write
    // bit until it is durable: a run killed after the rename leaves the
    // bits that a reader keeps when it finishes the file.
    err = Error::IOError("write", shown, errno);
  }
  bool published = false;
  if (!err) {
    // The first file to get the name keeps it; nothing is ever replaced.
    const int e = renameNoReplace(fd_.get(), tmp_name.c_str(), name.c_str());
    if (e == 0) {
      published = true;
    } else if (e == EEXIST || e == ENOENT) {
      // The name is taken; or the temporary file is gone, removed as left
      // behind by a run that came first and took its lock before this one.
      *taken = true;
    } else {
      err = Error::IOError("write", shown, e);
    }
  }
  if (err || *taken) {
    // A failure here leaves a stray temporary file, which is never read.
    (void)unlinkat(fd_.get(), tmp_name.c_str(), 0);
  }
  if (published) {
    // The new entry is durable once the directory is; only then may the
    // file lose its write bits. Lost in a crash, that change leaves a file
    // that readers make durable.
    if (const int e = SyncDirectory(fd_.get(), fd.get())) {
      // A later sync may say nothing of this failure: the entry goes, and
      // the next run makes the store again.
      if (isEntryOf(fd_.get(), name, st)) (void)unlinkat(fd_.get(), name.c_str(), 0);
      return Error::IOError("fsync", shown_, e);
    }
    (void)fchmod(fd.get(), final_mode);
    removeLeftovers(name);
  }
  if (close(fd.release()) != 0 && !err && errno != EINTR) err = Error::IOError("close", shown, errno);
  return err;
}

Error StoreDirectory::Fill(const std::string& name, const std::string& tmp_name,
                           std::string_view shown, const IdRead& seen, std::string_view content,
                           bool* changed) const {
  *changed = false;
  RegularFile file;
  Error err;
  if (OpenRegular(fd_.get(), name.c_str(), O_RDONLY, Resolve::kSyncingPath, shown, &file, &err,
                  root_.get()) != Outcome::kOk) {
    return err;
  }
  if (!stillBlank(name, shown, seen, &file, &err)) {
    *changed = !err;
    return err;
  }
  // A link's target, and a file that the new one could not be given the
  // owner of, are filled in place: fills of it never overlap, since each
  // holds that file's exclusive lock.
  const int refused = isEntryOf(fd_.get(), name, file.st) ? replaceRefused(file.st) : EPERM;
  if (refused != 0 && refused != EPERM) return Error::IOError("write", shown, refused);
  if (refused != 0) return fillInPlace(name, shown, seen, content, &file, changed);
  // Otherwise fills take the claim, the new file locked before it takes the
  // claim's name, so that a claim found unlocked is one whose run was
  // killed; and look at the blank file again once they hold it.
  Claim claim;
  if (!makeClaim(tmp_name, shown, file.st, &claim, &err)) {
    // Where no file can be made here (no permission, no room), or given the
    // blank one's owner, it is filled in place.
    if (err && !canFillInPlaceAfter(err.code())) return err;
    return fillInPlace(name, shown, seen, content, &file, changed);
  }
  if (!takeClaim(name, tmp_name, shown, &claim, &err)) {
    (void)unlinkat(fd_.get(), tmp_name.c_str(), 0);
    *changed = !err;
    return err;
  }
  // A fill in place holds the blank file's exclusive lock; this shared one
  // keeps such fills off until the new file stands at the name, while a
  // reader's lock of another user's keeps nothing off.
  if (const int e = LockWithin(file.fd.get(), LockKind::kShared);
      e != 0 && (e == EWOULDBLOCK || HasLocks(file.fd.get(), e))) {
    err = LockFailure("write", shown, file.fd.get(), e);
  } else if (!stillBlank(name, shown, seen, &file, &err) || !isEntryOf(fd_.get(), name, file.st)) {
    *changed = !err;
  } else {
    bool fallback = false;
    err = replace(name, shown, file.st, content, &claim, &fallback);
    if (fallback) {
      Unlock(file.fd.get());
      err = fillInPlace(name, shown, seen, content, &file, changed);
    }
  }
  // Given up only now that the new ID, if any, stands at the name. Nobody
  // else removes a claim whose lock this run holds.
  if (claim.stands) (void)unlinkat(fd_.get(), claimName(name).c_str(), 0);
  return err;
}

bool StoreDirectory::stillBlank(const std::string& name, std::string_view shown,
                                const IdRead& seen, RegularFile* file, Error* error) const {
  std::string now;
  if (lseek(file->fd.get(), 0, SEEK_SET) != 0) {
    *error = Error::IOError("read", shown, errno);
    return false;
  }
  if (ReadToEnd(file->fd.get(), shown, &now, error) != Outcome::kOk) return false;
  if (fstat(file->fd.get(), &file->st) != 0) {
    *error = Error::IOError("read", shown, errno);
    return false;
  }
  // Where name leads now, looked up as the file was: under the same root.
  // Out of descriptors or memory, that is the failure to report: it says
  // nothing of the name, and looking again would only fail the same way.
  UniqueFd again;
  Error lookup;
  const bool found = OpenFile(fd_.get(), name.c_str(), O_PATH, Resolve::kDirect, shown, &again,
                              &lookup, root_.get()) == Outcome::kOk;
  if (!found && OutOfResources(lookup.code())) {
    *error = lookup;
    return false;
  }
  struct stat at_name {};
  const bool there = found && fstat(again.get(), &at_name) == 0 &&
                     at_name.st_dev == file->st.st_dev && at_name.st_ino == file->st.st_ino;
  if (there && file->st.st_nlink == 0) {
    // A file mounted at the name from one that was removed or replaced
    // where it lives: whatever is written here is gone with the mount.
    *error = Error::IOError("write", shown, ESTALE, kOrphaned);
    return false;
  }
  if (there && file->st.st_nlink > 1 &&
      !OnlyCallerCouldName(fd_.get(), name.c_str(), root_.get(), file->st)) {
    *error = Error::IOError("open", shown, EMLINK, kHardLinked);
    return false;
  }
  // A read that came up short of the file's size is no proof of a blank
  // file; it is looked at again.
  return there && file->st.st_dev == seen.dev && file->st.st_ino == seen.ino &&
         now == seen.bytes && static_cast<off_t>(now.size()) == file->st.st_size;
}

Error StoreDirectory::fillInPlace(const std::string& name, std::string_view shown,
                                  const IdRead& seen, std::string_view content, RegularFile* file,
                                  bool* changed) const {
  UniqueFd writable;
  Error err;
  if (Reopen(fd_.get(), name.c_str(), Resolve::kSyncingPath, shown, *file, O_RDWR, &writable, &err,
             root_.get()) != Outcome::kOk) {
    return err;
  }
  // Held until the ID is durable or gone again: a reader that finds it
  // with a write bit waits for that, and so does any other fill in place.
  // Another user who may read the file can hold this lock off too; the
  // store file a link to a file that only its owner may open is safe from
  // that.
  const int fd = writable.get();
  if (const int e = LockWithin(fd, LockKind::kExclusive)) return LockFailure("write", shown, fd, e);
  // Filled meanwhile by the run whose lock this one waited for?
  if (!stillBlank(name, shown, seen, file, &err)) {
    *changed = !err;
    return err;
  }
  const mode_t mode = file->st.st_mode & 07777;
  // Root can write a file that has no write bit; it lends the file the
  // owner's until the ID is durable, so that a run killed meanwhile leaves
  // a file that readers make durable.
  const bool lend_write_bit = (mode & 0222) == 0;
  if (lend_write_bit && fchmod(fd, mode | S_IWUSR) != 0) return Error::IOError("write", shown, errno);
  int e = ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
  if (e == 0) e = writeAndSync(fd, content);
  if (e != 0) {
    // Part of an ID must never be read as one, and one whose sync failed may
    // not be on the disk although a later sync says nothing: the file goes
    // back to blank, for the next run to fill. It keeps the write bit lent,
    // for readers that read this ID before the file was emptied.
    if (ftruncate(fd, 0) == 0) (void)fdatasync(fd);
    return Error::IOError("write", shown, e);
  }
  // The entries that lead to the file, this directory's included, were
  // synced on the way. Its owner, or root, takes the write bits away.
  const uid_t me = geteuid();
  if (lend_write_bit || me == 0 || me == file->st.st_uid) (void)fchmod(fd, finalMode(mode));
  if (close(writable.release()) != 0 && errno != EINTR) return Error::IOError("close", shown, errno);
  return {};
}

int StoreDirectory::replaceRefused(const struct stat& blank) noexcept {
  // Root gives the new file the blank one's owner; another caller must be
  // that owner, as the namespace maps it.
  return geteuid() == 0 ? 0 : OwnerCheck(blank.st_uid);
}

bool StoreDirectory::canFillInPlaceAfter(int err) noexcept {
  return err == EACCES || err == EPERM || err == ENOSPC || err == EDQUOT;
}

bool StoreDirectory::makeClaim(const std::string& tmp_name, std::string_view shown,
                               const struct stat& blank, Claim* claim, Error* error) const {
  claim->fd = createTemporary(fd_.get(), tmp_name, shown, &claim->st, error);
  if (!claim->fd.valid()) return false;
  // The blank file's owner and group from the start, so that a claim that a
  // killed run of root's leaves is one that owner can remove.
  const int fd = claim->fd.get();
  if ((claim->st.st_uid != blank.st_uid || claim->st.st_gid != blank.st_gid) &&
      fchown(fd, blank.st_uid, blank.st_gid) != 0) {
    (void)unlinkat(fd_.get(), tmp_name.c_str(), 0);
    return false;
  }
  return true;
}

bool StoreDirectory::takeClaim(const std::string& name, const std::string& tmp_name,
                               std::string_view shown, Claim* claim, Error* error) const {
  const std::string claimed = claimName(name);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const int e = renameNoReplace(fd_.get(), tmp_name.c_str(), claimed.c_str());
    if (e == 0) {
      claim->stands = true;
      return true;
    }
    // Gone: removed as left behind by a run that took its lock before this
    // one did, whose ID the store may hold now.
    if (e == ENOENT) return false;
    if (e != EEXIST) {
      *error = Error::IOError("write", shown, e);
      return false;
    }
    // Another run's claim: waited for, while it fills.
    struct stat st {};
    const UniqueFd other = openLeftover(claimed.c_str(), &st);
    if (!other.valid()) {
      if (errno == ENOENT) return false;  // that fill is over
      // Not one this caller may take over (another user's).
      *error = Error::IOError("write", shown, EAGAIN, kLockedCause);
      return false;
    }
    if (const int err = LockWithin(other.get(), LockKind::kExclusive)) {
      *error = LockFailure("write", shown, other.get(), err);
      return false;
    }
    // Gone from its name by the time its lock went: that fill is over, and
    // the store may hold its ID now. Still there: its run was killed.
    if (!isEntryOf(fd_.get(), claimed, st)) return false;
    (void)unlinkat(fd_.get(), claimed.c_str(), 0);
  }
  *error = Error::IOError("write", shown, EAGAIN);
  return false;
}

Error StoreDirectory::replace(const std::string& name, std::string_view shown,
                              const struct stat& blank, std::string_view content, Claim* claim,
                              bool* fallback) const {
  *fallback = false;
  const int fd = claim->fd.get();
  if (const int e = writeAndSync(fd, content)) return Error::IOError("write", shown, e);
  // As Publish does: the final read bits, and the owner's write bit until
  // the ID is durable.
  if (fchmod(fd, finalMode(blank.st_mode) | S_IWUSR) != 0) return Error::IOError("write", shown, errno);
  if (renameat2(fd_.get(), claimName(name).c_str(), fd_.get(), name.c_str(), 0) != 0) {
    // A file bind-mounted over the name (EBUSY), or another user's in a
    // sticky directory (EPERM), can only be written in place.
    *fallback = errno == EBUSY || errno == EPERM;
    return Error::IOError("write", shown, errno);
  }
  claim->stands = false;
  if (const int synced = SyncDirectory(fd_.get(), fd)) {
    // As for a new file, the ID goes again: the new file is left blank,
    // with the bits of the one it replaced; or, where that fails too, with
    // its write bit, for a reader to make durable before it gives the ID.
    if (ftruncate(fd, 0) == 0 && fdatasync(fd) == 0) (void)fchmod(fd, blank.st_mode & 07777);
    return Error::IOError("fsync", shown_, synced);
  }
  (void)fchmod(fd, finalMode(blank.st_mode));
  removeLeftovers(name);
  if (close(claim->fd.release()) != 0 && errno != EINTR) return Error::IOError("close", shown, errno);
  return {};
}

UniqueFd StoreDirectory::openLeftover(const char* entry, struct stat* st) const {
  const UniqueFd path(openat(fd_.get(), entry, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  const uid_t me = geteuid();
  if (!path.valid() || fstat(path.get(), st) != 0) return {};
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || (me != 0 && st->st_uid != me)) {
    errno = EACCES;
    return {};
  }
  return UniqueFd(ReopenFd(path.get(), O_RDWR));
}

void StoreDirectory::removeLeftovers(const std::string& name) const {
  // Only with the directory's lock, which other first runs wait for. One
  // that went on without it may lose the file it has just made before it
  // takes its lock: it finds the file gone when it renames it, and looks at
  // the store again.
  if (!locked_) return;
  const UniqueFd dir(openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::string claim = claimName(name);
  alignas(dirent64) char buf[4096];
  ssize_t n;
  while ((n = getdents64(dir.get(), buf, sizeof buf)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      if (!isTemporaryOf(entry->d_name, name) && entry->d_name != claim) continue;
      struct stat st {};
      const UniqueFd fd = openLeftover(entry->d_name, &st);
      if (fd.valid() && TryLock(fd.get(), LockKind::kExclusive) == 0 &&
          isEntryOf(fd_.get(), entry->d_name, st)) {
        (void)unlinkat(fd_.get(), entry->d_name, 0);
      }
    }
  }
}

}  // namespace deploy
