#include "deploy/id_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "deploy/file_lock.h"
#include "deploy/file_ops.h"
#include "deploy/normalize.h"
#include "deploy/open_file.h"
#include "deploy/path_walk.h"

namespace deploy {

namespace {

IdRead::Kind kindOf(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::kMissing: return IdRead::Kind::kMissing;
    case Outcome::kRefused: return IdRead::Kind::kNoId;
    default: return IdRead::Kind::kFailed;
  }
}

IdRead failed(Outcome outcome, Error error) {
  IdRead result;
  result.kind = kindOf(outcome);
  result.error = std::move(error);
  return result;
}

// How many times a store file that changes while it is read, or that its
// writer removes while this run waits for it, is looked at again.
constexpr int kReadAttempts = 4;

// Reads file from its start into *bytes, then takes its status, so that its
// permission bits are those it had once the bytes were read: a writer gives
// a file a write bit before it writes and takes it away only once its
// bytes are durable. Refuses what is not a regular file. For the store, a
// read that comes up short of the file's size, or goes past it, is taken
// again: the file changed meanwhile, or reads fail.
Outcome readThenStat(RegularFile* file, std::string_view shown, IdSource source,
                     std::string* bytes, Error* error) {
  for (int attempt = 1;; ++attempt) {
    Error read_error;
    const Outcome read = ReadToEnd(file->fd.get(), shown, bytes, &read_error);
    if (fstat(file->fd.get(), &file->st) != 0) {
      *error = Error::IOError("read", shown, errno);
      return Outcome::kFailed;
    }
    if (const Outcome outcome = CheckRegular(file->st, shown, error); outcome != Outcome::kOk) {
      return outcome;
    }
    if (read != Outcome::kOk) {
      *error = std::move(read_error);
      return read;
    }
    if (source == IdSource::kFirmware || static_cast<off_t>(bytes->size()) == file->st.st_size) {
      return Outcome::kOk;
    }
    if (attempt == kReadAttempts) {
      *error = Error::IOError("read", shown, EIO);
      return Outcome::kFailed;
    }
    if (lseek(file->fd.get(), 0, SEEK_SET) != 0) {
      *error = Error::IOError("read", shown, errno);
      return Outcome::kFailed;
    }
  }
}

// Reads the open ID file from its start and says what it holds; for an ID,
// bytes keeps what the file holds.
IdRead readId(RegularFile* file, std::string_view shown, IdSource source) {
  IdRead result;
  Error error;
  if (const Outcome outcome = readThenStat(file, shown, source, &result.bytes, &error);
      outcome != Outcome::kOk) {
    return failed(outcome, std::move(error));
  }
  // Zero bytes alone are what a file system shows of data that never
  // reached the disk (after a crash, at a size that did): no run gave
  // anyone that ID, so the file is blank, to be filled again.
  if (source == IdSource::kStore && !result.bytes.empty() &&
      result.bytes.find_first_not_of('\0') == std::string::npos) {
    result.kind = IdRead::Kind::kBlank;
    result.dev = file->st.st_dev;
    result.ino = file->st.st_ino;
    return result;
  }
  result.id = NormalizeId(result.bytes);
  if (HasControlCharacter(result.id)) {
    return failed(Outcome::kRefused,
                  Error::IOError("read", shown, EINVAL, "control character in ID"));
  }
  result.kind = result.id.empty() ? IdRead::Kind::kBlank : IdRead::Kind::kId;
  result.dev = file->st.st_dev;
  result.ino = file->st.st_ino;
  return result;
}

// The cause given to a caller who may not write a store file that still has
// a write bit, and so cannot make it durable: a run of its owner's is
// writing it, or left it so, and the owner's next run finishes it.
constexpr char kBeingWritten[] = "being written by its owner; try again";

// Writes bytes over the start of the file open as fd, just opened, and
// syncs it. The kernel reports a failed write-back once, to the descriptors
// open when it failed, and may keep the bytes cached and clean: a sync
// through a descriptor opened later says nothing of them. Only bytes of
// one's own, written and synced, are known to be on the disk.
Error writeBackAndSync(int fd, std::string_view bytes, std::string_view shown) {
  if (const int err = CheckSizeLimit(bytes.size())) return Error::IOError("write", shown, err);
  if (const int err = WriteWhole(fd, bytes)) return Error::IOError("write", shown, err);
  if (const int err = SyncFd(fd)) return Error::IOError("fsync", shown, err);
  return {};
}

// Makes every directory on the way to file, opened as name relative to
// dirfd, durable, as a first run does: walks name again, syncing each
// directory on the way (and for a relative name from the working directory,
// that directory's ancestors). Fails as the open would where the way has
// changed since (naming shown), and with EAGAIN where name no longer leads
// to this file. root is the walk's root.
Outcome syncPath(int dirfd, const char* name, std::string_view shown, const RegularFile& file,
                 int root, Error* error) {
  WalkRequest request;
  request.flags = O_PATH;
  request.sync = WalkRequest::Sync::kPath;
  request.root = root;
  UniqueFd again;
  const Outcome outcome = WalkPath(dirfd, name, shown, request, &again, error);
  if (outcome != Outcome::kOk) return outcome;
  struct stat st {};
  if (fstat(again.get(), &st) != 0 || st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino) {
    *error = Error::IOError("fsync", shown, EAGAIN);
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// True when the status after shows no change since the status before: the
// same bits, and the same time of the last change (which every write,
// truncation and change of mode sets).
bool unchanged(const struct stat& before, const struct stat& after) noexcept {
  return before.st_mode == after.st_mode && before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// A store file with more than one name where another user could have given
// it this one (OnlyCallerCouldName) is refused: a file of the caller's, to
// have it printed or filled.
bool refusedLinks(int dirfd, const char* name, int root, const struct stat& st) {
  return st.st_nlink > 1 && !OnlyCallerCouldName(dirfd, name, root, st);
}

IdRead refuseLinks(std::string_view shown) {
  return failed(Outcome::kRefused, Error::IOError("open", shown, EMLINK, kHardLinked));
}

// The ID in a store file that has a write bit, once the file is durable:
// finishes what its writer may have left undone. Waits for a run that is
// still writing it (and may take it back), reads it again, writes its bytes
// back and syncs them and every directory on its path, and takes its write
// bits away where the caller may (its owner, or root), so that later reads
// cost nothing. *again says that its writer took it back, and that the name
// is to be looked up anew.
IdRead finish(int dirfd, const char* name, std::string_view shown, RegularFile* file, int root,
              bool* again) {
  *again = false;
  Error error;
  UniqueFd writable;
  const Outcome opened =
      Reopen(dirfd, name, Resolve::kDirect, shown, *file, O_RDWR, &writable, &error, root);
  if (opened != Outcome::kOk) {
    if (error.code() == EACCES || error.code() == EPERM) {
      // Unless its writer has taken the write bits away meanwhile.
      struct stat now {};
      if (fstat(file->fd.get(), &now) != 0 || (now.st_mode & 0222) != 0) {
        return failed(Outcome::kFailed, Error::IOError("open", shown, EAGAIN, kBeingWritten));
      }
    } else if (error.code() != EROFS) {
      return failed(opened, std::move(error));
    } else if (const int err = SyncFd(file->fd.get())) {
      // A file system mounted read-only keeps what is on its disk, unless it
      // stopped writing after a failure, which its sync tells (EROFS).
      return failed(Outcome::kFailed, Error::IOError("fsync", shown, err));
    }
  }
  // A run writing the file holds the exclusive lock until its ID is durable
  // or gone again; only one that may write the file can hold that lock.
  // Where the file system gives no locks at all, no run could write there.
  if (const int err = LockWithin(file->fd.get(), LockKind::kShared);
      err != 0 && (err == EWOULDBLOCK || HasLocks(file->fd.get(), err))) {
    return failed(Outcome::kFailed, LockFailure("read", shown, file->fd.get(), err));
  }
  if (lseek(file->fd.get(), 0, SEEK_SET) != 0) {
    return failed(Outcome::kFailed, Error::IOError("read", shown, errno));
  }
  IdRead result = readId(file, shown, IdSource::kStore);
  if (result.kind != IdRead::Kind::kId) return result;  // blank again, or no ID
  if (file->st.st_nlink == 0) {
    *again = true;
    return result;
  }
  if (refusedLinks(dirfd, name, root, file->st)) return refuseLinks(shown);
  if ((file->st.st_mode & 0222) == 0) return result;  // finished meanwhile
  if (writable.valid()) {
    if (Error err = writeBackAndSync(writable.get(), result.bytes, shown)) {
      return failed(Outcome::kFailed, std::move(err));
    }
  } else if (opened != Outcome::kOk && error.code() != EROFS) {
    return failed(Outcome::kFailed, Error::IOError("open", shown, EAGAIN, kBeingWritten));
  }
  if (const Outcome synced = syncPath(dirfd, name, shown, *file, root, &error);
      synced != Outcome::kOk) {
    return failed(synced, std::move(error));
  }
  const uid_t me = geteuid();
  if (writable.valid() && (me == 0 || me == file->st.st_uid)) {
    (void)fchmod(writable.get(), file->st.st_mode & 07777 & ~mode_t{0222});
  }
  return result;
}

}  // namespace

IdRead ReadIdFile(int dirfd, const char* name, std::string_view shown, IdSource source,
                  int root) {
  if (source == IdSource::kFirmware) {
    RegularFile file;
    Error error;
    const Outcome outcome =
        OpenFile(dirfd, name, O_RDONLY, Resolve::kDirect, shown, &file.fd, &error, root);
    if (outcome != Outcome::kOk) return failed(outcome, std::move(error));
    return readId(&file, shown, source);
  }
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    RegularFile file;
    Error error;
    // A store file that cannot be read is reported, naming what blocks it.
    const Outcome outcome =
        OpenRegular(dirfd, name, O_RDONLY, Resolve::kNamingBlocker, shown, &file, &error, root);
    if (outcome != Outcome::kOk) {
      // Another user's file with a write bit, which a run of theirs may be
      // writing: it is theirs alone until its ID is durable.
      if (error.code() == EACCES && (file.st.st_mode & 0222) != 0 && file.st.st_uid != geteuid()) {
        return failed(Outcome::kFailed, Error::IOError("open", shown, EAGAIN, kBeingWritten));
      }
      return failed(outcome, std::move(error));
    }
    const struct stat before = file.st;
    IdRead result = readId(&file, shown, source);
    if (result.kind != IdRead::Kind::kId) return result;
    // A store file that has lost every write bit was made durable, with
    // its entry and path, before it did; and its writer gave it one before
    // it wrote, so that bytes read while it had one show it in the status
    // taken after them, unless the file changed again meanwhile (emptied
    // and filled anew, and its write bits taken away): then its status
    // changed after the one taken before the read.
    if ((file.st.st_mode & 0222) == 0 && unchanged(before, file.st)) {
      return refusedLinks(dirfd, name, root, file.st) ? refuseLinks(shown) : result;
    }
    bool again = false;
    result = finish(dirfd, name, shown, &file, root, &again);
    if (!again) return result;
  }
  return failed(Outcome::kFailed, Error::IOError("read", shown, EAGAIN));
}

}  // namespace deploy
