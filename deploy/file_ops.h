// The file-system operations of the store: bounded reads of small files,
// directory creation and syncing, and the store directory, which reads,
// publishes and refills its file relative to one open descriptor. This is
// the one unit that makes system calls on files.
#ifndef DEPLOY_FILE_OPS_H_
#define DEPLOY_FILE_OPS_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/error.h"

namespace deploy {

// Writes all of data to fd, retrying on EINTR; returns 0 or the errno.
[[nodiscard]] int WriteAll(int fd, std::string_view data) noexcept;

// Writes text and a line feed to fd in one write when it can; returns 0 or
// the errno.
[[nodiscard]] int WriteLine(int fd, std::string_view text) noexcept;

// The largest file that can hold an ID: a sysfs attribute is one page, and
// no page is larger than 64 KiB.
inline constexpr size_t kMaxIdFileSize = size_t{64} * 1024;

// The bytes of a small file and the identity of the file they came from.
struct FileContent {
  std::string bytes;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Reads the regular file name (relative to dirfd, which may be AT_FDCWD) to
// its end. It never waits on or reads without end from anything else, and
// follows a final symbolic link only when the link belongs to the caller or
// to root. Errors name shown: "open <shown>: not a regular file",
// "read <shown>: file too large", or the OS's cause.
[[nodiscard]] Error ReadSmallFile(int dirfd, const char* name, std::string_view shown,
                                  FileContent* out);

// Creates path and every missing ancestor with mode (narrowed by the umask),
// appending each directory it created to *created, top-down. An error names
// path as given, or the ancestor at which creation stopped.
[[nodiscard]] Error MakeDirectories(const std::string& path, mode_t mode,
                                    std::vector<std::string>* created);

// Makes the entries of the new directories durable by fsync(2)ing the parent
// of each; where a parent cannot be read, every file system is synced
// instead. An error names the directory ("mkdir <dir>: ...").
[[nodiscard]] Error SyncNewDirectories(const std::vector<std::string>& created);

// The directory that holds the store file, opened once, so that everything
// read, written and synced is in that directory even if a path component
// changes meanwhile.
class StoreDirectory {
 public:
  StoreDirectory() = default;
  ~StoreDirectory();
  StoreDirectory(const StoreDirectory&) = delete;
  StoreDirectory& operator=(const StoreDirectory&) = delete;

  // Opens dir and takes an exclusive flock(2) on it, which lets concurrent
  // first runs wait for the first one instead of each writing an ID. A
  // directory that the caller may not read is opened as a path only, and is
  // then neither locked nor fsynced.
  [[nodiscard]] Error Open(const std::string& dir);

  // ReadSmallFile of name in this directory.
  [[nodiscard]] Error Read(const std::string& name, std::string_view shown,
                           FileContent* out) const;

  // Stores content as name unless a file of that name exists: writes it to
  // tmp_name (mode 0444), syncs the data and links it into place without ever
  // replacing anything. *taken tells that name existed and nothing was
  // stored. The temporary file is gone afterwards, whatever happened. Errors
  // name shown.
  [[nodiscard]] Error Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const;

  // Rewrites name in place with content and syncs the data, under an
  // flock(2) on the file, provided that name is still the file seen and still
  // holds seen's bytes; otherwise sets *changed and writes nothing. The file
  // keeps its owner and permission bits. Errors name shown.
  [[nodiscard]] Error Refill(const std::string& name, std::string_view shown,
                             const FileContent& seen, std::string_view content,
                             bool* changed) const;

  // Makes the directory's entries durable: fsync(2) of the directory, or a
  // sync of every file system when it could not be opened for reading.
  // Errors name shown.
  [[nodiscard]] Error Sync(std::string_view shown) const;

 private:
  int fd_ = -1;
  bool readable_ = false;
};

}  // namespace deploy

#endif  // DEPLOY_FILE_OPS_H_
