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
  // Opens the store directory dir for a first use (WalkPath, errors naming
  // dir as given): creates what is missing of the directories dir names
  // (mode 0755 narrowed by the umask, so that nobody else can rename what
  // the store depends on), and syncs every directory on the way, found or
  // created, links' directories included, so that the path survives a power
  // cut even after an earlier run that made it was killed. Last it takes an
  // flock(2) on dir, which spares concurrent first runs their work; it waits
  // about a second at most and goes on without.
  [[nodiscard]] Error Create(const std::string& dir);

  // Reads the ID file name in this directory (ReadIdFile).
  [[nodiscard]] IdRead Read(const std::string& name, std::string_view shown) const;

  // Stores content as name unless a file of that name exists, so that it is
  // durable before it loses its write bits: writes it to tmp_name with the
  // owner's write bit, syncs its data, links it into place without ever
  // replacing anything, syncs the directory, and only then gives it its
  // final bits, 0444 narrowed by the umask (its owner's read bit kept). If
  // that sync fails, the file is removed again. From before the file is in
  // place until then, it holds an exclusive flock(2) on it, for which
  // readers of a file with a write bit wait. *taken tells that name existed
  // and nothing was stored. The temporary file is removed unless the
  // process dies first or removing it fails. Errors name shown.
  [[nodiscard]] Error Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const;

  // Rewrites name in place with content and syncs its data (and the
  // directories on its way), under an exclusive flock(2) on the file held
  // until it has its own bits back or is blank again, provided that name is
  // still the blank file seen and still holds its bytes; otherwise sets
  // *changed and writes nothing. The file keeps its owner and permission bits; one without any
  // write bit (which root can still write) gets the owner's for the time of
  // the write, so that it is never without one while its ID is not durable.
  // When the lock cannot be had within about a second: "write <shown>:
  // locked by another process; try again". Errors name shown; a failed
  // write leaves the file blank, with any write bit lent kept.
  [[nodiscard]] Error Refill(const std::string& name, std::string_view shown,
                             const IdRead& seen, std::string_view content,
                             bool* changed) const;

 private:
  UniqueFd fd_;
  // The root that a /proc/PID/root on dir's way gave it, which the walks
  // from fd_ keep (WalkPath); invalid for the caller's own.
  UniqueFd root_;
  std::string shown_;  // the directory as given
};

}  // namespace deploy

#endif  // DEPLOY_STORE_DIRECTORY_H_
