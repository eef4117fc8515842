// The directory that holds the store file, opened once, so that everything
// read, written and synced is in that one directory even if a component of
// its path is renamed meanwhile.
#ifndef DEPLOY_STORE_DIRECTORY_H_
#define DEPLOY_STORE_DIRECTORY_H_

#include <string>
#include <string_view>

#include "deploy/error.h"
#include "deploy/file_ops.h"
#include "deploy/id_file.h"

namespace deploy {

class StoreDirectory {
 public:
  // Opens the existing directory dir for reading, or as a path only where
  // the caller may not read it. Creates nothing and takes no lock. An error
  // names dir ("open <dir>: ..."); ENOENT or ENOTDIR mean that it is not
  // there yet.
  [[nodiscard]] Error Open(const std::string& dir);

  // Opens dir for a first use. Walks from the top (/, or the working
  // directory for a relative dir) down to dir, each directory opened
  // relative to the one above, creating what is missing (mode 0755 narrowed
  // by the umask, so that nobody else can rename what the store depends on).
  // Every directory on the way, found or created, is then synced, so that
  // the path survives a power cut even after an earlier run that made it was
  // killed; a directory the caller may not read is made durable by sync(2).
  // Last it takes an flock(2) on dir, which spares concurrent first runs
  // their work; it waits about a second at most and goes on without. Errors
  // name the directory where creating stopped ("mkdir <dir>: ...") or the
  // one that could not be synced ("fsync <dir>: ...").
  [[nodiscard]] Error Create(const std::string& dir);

  // Reads the ID file name in this directory (ReadIdFile); an ID found is
  // synced before it is returned.
  [[nodiscard]] IdRead Read(const std::string& name, std::string_view shown) const;

  // Stores content as name unless a file of that name exists: writes it to
  // tmp_name (mode 0444), syncs its data and links it into place without
  // ever replacing anything. *taken tells that name existed and nothing was
  // stored. The temporary file is removed unless the process dies first or
  // removing it fails. Errors name shown.
  [[nodiscard]] Error Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const;

  // Rewrites name in place with content and syncs its data, under an
  // flock(2) on the file, provided that name is still the blank file seen and
  // still holds its bytes; otherwise sets *changed and writes nothing. The
  // file keeps its owner and permission bits. When the lock cannot be had
  // within about a second: "write <shown>: resource temporarily
  // unavailable". Errors name shown.
  [[nodiscard]] Error Refill(const std::string& name, std::string_view shown,
                             const IdRead& seen, std::string_view content,
                             bool* changed) const;

  // Makes the directory's entries durable: fsync(2) of the directory, or
  // sync(2) when it could not be opened for reading. Errors name shown.
  [[nodiscard]] Error Sync(std::string_view shown) const;

 private:
  UniqueFd fd_;
  bool readable_ = false;
};

}  // namespace deploy

#endif  // DEPLOY_STORE_DIRECTORY_H_
