#include "deploy/id_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "deploy/file_ops.h"
#include "deploy/normalize.h"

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

}  // namespace

// How many times a store file that changes while it is read is read again.
constexpr int kReadAttempts = 4;

IdRead ReadIdFile(int dirfd, const char* name, std::string_view shown, IdSource source) {
  RegularFile file;
  Error error;
  Outcome outcome = OpenRegular(dirfd, name, O_RDONLY, shown, &file, &error);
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
  if (source == IdSource::kStore) {
    int err = SyncFd(file.fd.get());
    if (err == 0) err = SyncLinkedDirectory(file);
    if (err != 0) return failed(Outcome::kFailed, Error::IOError("fsync", shown, err));
  }
  result.kind = IdRead::Kind::kId;
  result.bytes.clear();
  return result;
}

}  // namespace deploy
