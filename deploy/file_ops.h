// File-system pieces shared by the ID files and the store: an owned file
// descriptor, whole writes, syncing, and reading a small regular file.
#ifndef DEPLOY_FILE_OPS_H_
#define DEPLOY_FILE_OPS_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "deploy/error.h"

namespace deploy {

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of data to fd, retrying on EINTR; returns 0 or the errno (EIO
// when a write makes no progress).
[[nodiscard]] int WriteAll(int fd, std::string_view data) noexcept;

// Writes text and a line feed to fd in one write when it can; returns 0 or
// the errno.
[[nodiscard]] int WriteLine(int fd, std::string_view text) noexcept;

// Writes data to fd in one write(2), as a file that must never hold part of
// it needs: a short write is a failure, since a second write past a
// file-size limit would raise SIGXFSZ. Returns 0 or the errno (EFBIG for a
// write cut short by the file-size limit, EIO for any other short one).
[[nodiscard]] int WriteWhole(int fd, std::string_view data) noexcept;

// EFBIG where the file-size limit (RLIMIT_FSIZE) is below size, so that a
// write of size bytes would be cut short, or raise SIGXFSZ where nothing
// fits; else 0.
[[nodiscard]] int CheckSizeLimit(size_t size) noexcept;

// Whether err is a shortage of descriptors or memory (EMFILE, ENFILE,
// ENOMEM), which says nothing of the file that a call was given.
[[nodiscard]] bool OutOfResources(int err) noexcept;

// Reads the procfs file path into buf, NUL-terminated: 0, or the errno of
// running out of descriptors or memory, which says nothing of the file. A
// file that cannot be read for another reason leaves buf empty.
[[nodiscard]] int ReadProcFile(const char* path, char* buf, size_t size) noexcept;

// fsync(2)s fd; returns 0 or the errno. A file that cannot be synced at all
// (EINVAL: a file system without syncing) counts as synced. EROFS does not:
// ext4 gives it once it has stopped writing, with the data not on the disk.
[[nodiscard]] int SyncFd(int fd) noexcept;

// The largest file that can hold an ID: a sysfs attribute is one page, and
// no page is larger than 64 KiB.
inline constexpr size_t kMaxIdFileSize = size_t{64} * 1024;

// What opening or reading a file came to, for the decision whether to go on
// without it.
enum class Outcome {
  kOk,
  // Nothing stands at the name (ENOENT, or ENOTDIR on the way to it).
  kMissing,
  // Something stands there that cannot serve, for a lasting reason: no
  // permission, not a regular file, larger than kMaxIdFileSize, or a
  // symbolic link that is refused or leads to nothing.
  kRefused,
  // Any other failure (an I/O error, descriptor or memory limits, ...),
  // which may pass.
  kFailed,
};

// What a failed open(2) with errno err says about the file.
[[nodiscard]] Outcome OutcomeOfOpenError(int err) noexcept;

// Flags for every open of an ID file: a FIFO or device never makes the tool
// wait, and no terminal becomes the controlling one.
inline constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The outcome of an open(2) of path, relative to dirfd, that failed with
// err; *error says "open <shown>: <cause>". Sockets, and devices without a
// driver, cannot be opened at all; they are no regular file either ("not a
// regular file").
[[nodiscard]] Outcome OutcomeOfFailedOpen(int dirfd, const char* path, int err,
                                          std::string_view shown, Error* error);

// kOk for the status of a regular file; else kRefused, and *error says
// "open <shown>: is a directory" or "open <shown>: not a regular file".
[[nodiscard]] Outcome CheckRegular(const struct stat& st, std::string_view shown, Error* error);

// An open regular file and its status.
struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};

// Makes the entries of the directory fd durable: fsync(2) of it, or, where
// it was opened as a path only (not readable for the caller), syncfs(2) of
// beside, a descriptor open on the same file system (a file just made in
// it). Returns 0 or the errno.
[[nodiscard]] int SyncDirectory(int fd, int beside) noexcept;

// Reads fd from its offset to its end into *out, at most kMaxIdFileSize
// bytes (beyond that: kRefused, "read <shown>: file too large"). A read
// shorter than asked for ends it: that is the end of a regular file, and
// all of a sysfs attribute, whose size (a page) says nothing.
[[nodiscard]] Outcome ReadToEnd(int fd, std::string_view shown, std::string* out, Error* error);

}  // namespace deploy

#endif  // DEPLOY_FILE_OPS_H_
