// The file-system operations of the store: whole-file reads, directory
// creation, a directory lock and crash-safe writes of small files.
#ifndef DEPLOY_FILE_OPS_H_
#define DEPLOY_FILE_OPS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "deploy/error.h"

namespace deploy {

// Writes all of data to fd, retrying on EINTR; returns 0 or the errno.
[[nodiscard]] int WriteAll(int fd, std::string_view data) noexcept;

// Writes text and a line feed to fd in one write when it can; returns 0 or
// the errno.
[[nodiscard]] int WriteLine(int fd, std::string_view text) noexcept;

// Reads path to its end (not to its reported size) into *out.
[[nodiscard]] Error ReadWholeFile(const std::string& path, std::string* out);

// Creates path and every missing ancestor with mode (narrowed by the umask).
// An error names path as given, or the ancestor at which creation stopped.
[[nodiscard]] Error MakeDirectories(const std::string& path, mode_t mode);

// An exclusive flock(2) on a directory, held from construction until
// destruction. When the directory cannot be opened or locked, held() is false
// and the caller goes on unguarded.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir) noexcept;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  [[nodiscard]] bool held() const noexcept { return held_; }

  // fsync(2)s the directory, so that entries made in it survive a crash;
  // returns 0 or the errno. Does nothing when the directory could not be
  // opened.
  [[nodiscard]] int SyncDirectory() const noexcept;

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Creates file holding content, never visible in part: writes a temporary
// file beside it (named by tmp_suffix) with mode 0444, syncs its data and
// renames it into place. A failure removes the temporary file; its text names
// file.
[[nodiscard]] Error CreateFileAtomically(const std::string& file,
                                         std::string_view tmp_suffix,
                                         std::string_view content);

// Overwrites file in place with content (creating it with mode 0444 if it has
// gone), keeping its permission bits, and syncs the data.
[[nodiscard]] Error OverwriteFile(const std::string& file,
                                  std::string_view content);

}  // namespace deploy

#endif  // DEPLOY_FILE_OPS_H_
