#include "deploy/id_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "deploy/file_ops.h"
#include "deploy/normalize.h"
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

// Makes file, opened as name relative to dirfd, durable with the entries
// that lead to it: syncs it, the directory that holds it, and each that
// holds a symbolic link on the way (their path above was made durable by
// the run that made the store). Fails as the open would where the way has
// changed since (naming shown), and with EAGAIN where name no longer leads
// to this file.
Outcome syncWithEntries(int dirfd, const char* name, std::string_view shown,
                        const RegularFile& file, Error* error) {
  if (const int err = SyncFd(file.fd.get())) {
    *error = Error::IOError("fsync", shown, err);
    return Outcome::kFailed;
  }
  WalkRequest request;
  request.flags = O_RDONLY;
  request.sync = WalkRequest::Sync::kLinks;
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

// How many times a store file that changes while it is read is read again.
constexpr int kReadAttempts = 4;

IdRead ReadIdFile(int dirfd, const char* name, std::string_view shown, IdSource source) {
  RegularFile file;
  Error error;
  // A store file that cannot be read is reported, naming what blocks it.
  const Resolve resolve = source == IdSource::kStore ? Resolve::kNamingBlocker : Resolve::kDirect;
  Outcome outcome = OpenRegular(dirfd, name, O_RDONLY, resolve, shown, &file, &error);
  if (outcome != Outcome::kOk) return failed(outcome, std::move(error));
  IdRead result;
  for (int attempt = 1;; ++attempt) {
    outcome = ReadToEnd(file, shown, &result.bytes, &error);
    if (outcome != Outcome::kOk) return failed(outcome, std::move(error));
    if (source == IdSource::kFirmware ||
        static_cast<off_t>(result.bytes.size()) == file.st.st_size) {
      break;
    }
    // Fewer or more bytes than the size said: the file changed while it was
    // read, or reads are failing. Only a whole read may decide.
    if (attempt == kReadAttempts) {
      return failed(Outcome::kFailed, Error::IOError("read", shown, EIO));
    }
    if (lseek(file.fd.get(), 0, SEEK_SET) != 0 || fstat(file.fd.get(), &file.st) != 0) {
      return failed(Outcome::kFailed, Error::IOError("read", shown, errno));
    }
  }
  result.id = NormalizeId(result.bytes);
  if (HasControlCharacter(result.id)) {
    return failed(Outcome::kRefused,
                  Error::IOError("read", shown, EINVAL, "control character in ID"));
  }
  if (result.id.empty()) {
    result.kind = IdRead::Kind::kBlank;
    result.dev = file.st.st_dev;
    result.ino = file.st.st_ino;
    return result;
  }
  // A store file that has lost every write bit was made durable, with its
  // entry and path, before it did. One that still has one (left by a run
  // that was killed, written by hand, or being written now) may not be on
  // the disk yet: it is made so before anyone is given its ID.
  if (source == IdSource::kStore && (file.st.st_mode & 0222) != 0) {
    outcome = syncWithEntries(dirfd, name, shown, file, &error);
    if (outcome != Outcome::kOk) return failed(outcome, std::move(error));
  }
  result.kind = IdRead::Kind::kId;
  result.bytes.clear();
  return result;
}

}  // namespace deploy
