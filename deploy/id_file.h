// Reading a file that holds an ID (the firmware's UUID file or the store
// file) into one small result, so that what falls back, what creates and
// what fails is decided in one place.
#ifndef DEPLOY_ID_FILE_H_
#define DEPLOY_ID_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "deploy/error.h"

namespace deploy {

// What reading an ID file found.
struct IdRead {
  enum class Kind {
    kId,       // an ID: id holds it, normalised
    kBlank,    // a regular file read to its end that holds only white space
    kMissing,  // nothing stands at the name
    kNoId,     // it gives no ID for a lasting reason: no permission, not a
               // regular file, too large, a refused link, a control character
    kFailed,   // reading it failed in a way that may pass (I/O error, limits)
  };
  Kind kind = Kind::kFailed;
  std::string id;
  Error error;  // why, for kMissing, kNoId and kFailed
  // For kBlank: the bytes read and the file they came from, so that a refill
  // can tell whether anyone changed it meanwhile.
  std::string bytes;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Whose ID file is read: the firmware's, to which sysfs gives a size that
// says nothing about its content; or the store's, on a file system whose
// sizes are exact, and whose ID must be on the disk before anyone is given
// it.
enum class IdSource { kFirmware, kStore };

// Reads the ID file name, relative to the directory dirfd (OpenFile); errors
// name shown. The file's status is taken after its bytes are read. For the
// store: a read that comes up short of the file's size is taken again (the
// file changed meanwhile, or reads fail: then kFailed); a failure to open
// names the component of name that blocks; and an ID in a file that still
// has a write permission bit is given only once no run is writing the file
// (a shared flock(2), waited for about a second at most: else kFailed,
// "read <shown>: locked by another process; try again"), read again then
// (it may be blank or gone by now), and, still with a write bit, synced
// first with every directory on its path (a failed sync is kFailed, "fsync
// <shown>: ..."). root, where not -1, is the walks' root (WalkRequest::root).
[[nodiscard]] IdRead ReadIdFile(int dirfd, const char* name, std::string_view shown,
                                IdSource source, int root = -1);

}  // namespace deploy

#endif  // DEPLOY_ID_FILE_H_
