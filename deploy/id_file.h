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
               // regular file, too large, a refused link, a control character,
               // more than one hard link
    kFailed,   // reading it failed in a way that may pass (I/O error, limits,
               // a lock, a file being written)
  };
  Kind kind = Kind::kFailed;
  std::string id;
  Error error;  // why, for kMissing, kNoId and kFailed
  // For kId and kBlank: the bytes read and the file they came from, so that
  // a fill can tell whether anyone changed it meanwhile.
  std::string bytes;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The cause given for a store file with more than one hard link, where
// another user could have given it its name.
inline constexpr const char kHardLinked[] = "hard-linked elsewhere";

// The cause given for a blank store file mounted at its name from a file
// that no longer has a name where it lives (removed, or replaced by a fill
// there): what is written to it is gone with the mount.
inline constexpr const char kOrphaned[] = "mounted from a file since removed; mount it again";

// Whose ID file is read: the firmware's, to which sysfs gives a size that
// says nothing about its content; or the store's, on a file system whose
// sizes are exact, and whose ID must be on the disk before anyone is given
// it.
enum class IdSource { kFirmware, kStore };

// Reads the ID file name, relative to the directory dirfd (OpenFile); errors
// name shown. The file's status is taken after its bytes are read. For the
// store:
// - it is opened for reading only where it is a regular file (OpenRegular);
//   a failure to open names the component of name that blocks; a file with
//   more than one hard link, where another user could have given it its
//   name (OnlyCallerCouldName), is refused ("open <shown>: hard-linked
//   elsewhere");
// - a read that comes up short of the file's size is taken again (the file
//   changed meanwhile, or reads fail: then kFailed);
// - an ID in a file that still has a write permission bit is given only once
//   it is durable: after a shared lock, which a run writing the file holds
//   against it (waited for about a second at most; else kFailed, "read
//   <shown>: locked by another process; try again"), it is read again (it
//   may be blank or gone by now), its bytes are written back and synced
//   through a descriptor of this run's, every directory on its path is
//   synced, and the caller, where it is the file's owner or root, takes its
//   write bits away. A caller that may not write it gets kFailed, "open
//   <shown>: being written by its owner; try again", as does one that may
//   not even open another user's file with a write bit.
// root, where not -1, is the walks' root (WalkRequest::root).
[[nodiscard]] IdRead ReadIdFile(int dirfd, const char* name, std::string_view shown,
                                IdSource source, int root = -1);

}  // namespace deploy

#endif  // DEPLOY_ID_FILE_H_
