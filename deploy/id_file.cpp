#include "deploy/id_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Reads the open ID file from its start and says what it holds.
IdRead readId(RegularFile* file, std::string_view shown, IdSource source) {
  IdRead result;
  Error error;
  if (const Outcome outcome = readThenStat(file, shown, source, &result.bytes, &error);
      outcome != Outcome::kOk) {
    return failed(outcome, std::move(error));
  }
  result.id = NormalizeId(result.bytes);
  if (HasControlCharacter(result.id)) {
    return failed(Outcome::kRefused,
                  Error::IOError("read", shown, EINVAL, "control character in ID"));
  }
  if (result.id.empty()) {
    result.kind = IdRead::Kind::kBlank;
    result.dev = file->st.st_dev;
    result.ino = file->st.st_ino;
    return result;
  }
  result.kind = IdRead::Kind::kId;
  result.bytes.clear();
  return result;
}

// Makes file, opened as name relative to dirfd, durable with every entry
// that leads to it, as a first run makes them: syncs it, then walks name
// again, syncing each directory on the way (and for a relative name from
// the working directory, that directory's ancestors). Fails as the open
// would where the way has changed since (naming shown), and with EAGAIN
// where name no longer leads to this file. root is the walk's root.
Outcome syncWithPath(int dirfd, const char* name, std::string_view shown,
                     const RegularFile& file, int root, Error* error) {
  if (const int err = SyncFd(file.fd.get())) {
    *error = Error::IOError("fsync", shown, err);
    return Outcome::kFailed;
  }
  WalkRequest request;
  request.flags = O_RDONLY;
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

}  // namespace

IdRead ReadIdFile(int dirfd, const char* name, std::string_view shown, IdSource source,
                  int root) {
  // A store file that cannot be read is reported, naming what blocks it.
  const Resolve resolve = source == IdSource::kStore ? Resolve::kNamingBlocker : Resolve::kDirect;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    RegularFile file;
    Error error;
    const Outcome outcome =
        OpenFile(dirfd, name, O_RDONLY, resolve, shown, &file.fd, &error, root);
    if (outcome != Outcome::kOk) return failed(outcome, std::move(error));
    bool waited = false;
    for (;;) {
      IdRead result = readId(&file, shown, source);
      // A store file that has lost every write bit was made durable, with
      // its entry and path, before it did; and its writer gave it one before
      // it wrote, so that bytes read while it had one show it in the status
      // taken after them.
      if (result.kind != IdRead::Kind::kId || source == IdSource::kFirmware ||
          (file.st.st_mode & 0222) == 0) {
        return result;
      }
      if (waited) {
        if (file.st.st_nlink == 0) break;  // its writer took it back: looked up again
        // Left with a write bit (by hand, or by a run that was killed): made
        // durable here before anyone is given its ID.
        Error sync_error;
        const Outcome synced = syncWithPath(dirfd, name, shown, file, root, &sync_error);
        return synced == Outcome::kOk ? result : failed(synced, std::move(sync_error));
      }
      // A file with a write bit may be one that another run is writing and
      // may still take back, after a failed sync: such a run holds an
      // exclusive lock on it until the file has its final bits or is gone.
      // Where no lock can be had at all, no writer holds one either.
      if (LockWithin(file.fd.get(), LOCK_SH) == EWOULDBLOCK) {
        return failed(Outcome::kFailed, Error::IOError("read", shown, EAGAIN, kLockedCause));
      }
      waited = true;
      if (lseek(file.fd.get(), 0, SEEK_SET) != 0) {
        return failed(Outcome::kFailed, Error::IOError("read", shown, errno));
      }
    }
  }
  return failed(Outcome::kFailed, Error::IOError("read", shown, EAGAIN));
}

}  // namespace deploy
