// The deploy ID of this machine: the firmware's system UUID, or else a random
// UUID kept in a store below a directory that the caller chooses.
//
//   deploy::MY_UUID_FILE_PREFIX = "/var/lib/deployid";
//   deploy::DeployIdGetter getter;
//   auto [deploy_id, err] = getter.GetSetDeployID();
//   if (err) { /* err.message() says why */ }
//
// For programs built with libstdc++ and its C++11 string ABI, as the library
// is; deployid/error.h stops the build of any other. Those, and other
// languages, use the C interface, deployid/deploy_id.h.
#ifndef DEPLOY_DEPLOY_ID_GETTER_H_
#define DEPLOY_DEPLOY_ID_GETTER_H_

#include <string>
#include <utility>

// Installed as <deployid/...>, built from deploy/: a name relative to
// this header serves both.
#include "error.h"

#if __cplusplus >= 201703L  // else error.h has stopped the build
namespace deploy {

struct IdRead;  // what reading an ID file found (internal)

// The four settings: process-wide, read afresh on every call, and never
// changed by the getter. They are ready before any constructor of a global
// object of the program runs and stay until after every destructor, so such
// code may set and read them too. Like any std::string, they must not be
// changed while another thread calls the getter.
// The firmware UUID file, tried first.
extern DEPLOYID_API std::string SYS_UUID_FILE;
// Root directory of the store; "/yrn" unless set. Must not be empty.
extern DEPLOYID_API std::string MY_UUID_FILE_PREFIX;
// Sub-path of the store directory below the prefix; begins and ends with '/'.
extern DEPLOYID_API std::string MY_UUID_FILE_PATH;
// Name of the store file inside the store directory.
extern DEPLOYID_API std::string MY_UUID_FILE_NAME;

// Resolves the deploy ID. It has no state: the settings above are read afresh
// on every call, and nothing is cached between calls.
class DeployIdGetter {
 public:
  // The deploy ID (never empty) and no error, or empty text and the error
  // that stopped it: MY_UUID_FILE_PREFIX is empty, the firmware file failed
  // in a way that may pass, or the store could not be read, created or made
  // durable. An ID is on the disk, synced, before it is returned, and no
  // other process can take it back after.
  //
  // Which failures are worth a retry: the DIAGNOSTICS table of deployid(1);
  // their code() is EAGAIN, EIO, EMFILE, ENFILE or ENOMEM. A call may wait
  // about a second for each lock it takes (the store directory's, the store
  // file's or a fill's), and as long as the disk (or a network file system's
  // server) takes for each sync. When a new ID is needed and the kernel
  // gives no random bytes, it returns Error::NoRandomBytes ("cannot read
  // random source: <cause>", no_random_bytes() true) and writes no store
  // file; it never ends the calling process. It is not a cancellation
  // point: it holds pthread_cancel off until it returns, restoring the
  // caller's cancellation state.
  //
  // The caller must not run with privileges that its own user lacks
  // (set-user-ID, set-group-ID, file capabilities): the paths and links it
  // follows are chosen by that user.
  [[nodiscard]] DEPLOYID_API std::pair<std::string, Error> GetSetDeployID() const;

 private:
  // GetSetDeployID's work with the settings given rather than the four above
  // (internal: deploy_id_with.h).
  friend std::pair<std::string, Error> GetSetDeployIDWith(const std::string& sys_uuid_file,
                                                          const std::string& store_dir,
                                                          const std::string& name);
  // What the firmware's UUID file gives.
  [[nodiscard]] static IdRead getUUIDFromFile(const std::string& file);
  // The ID stored at path + name or, only where no file is there or it is
  // blank, a new one stored there now.
  [[nodiscard]] static std::pair<std::string, Error> getsetUUIDFromFile(
      const std::string& path, const std::string& name);
  // Creates the store directory path and stores a new ID at path + name, or
  // returns the one that another process stored there first.
  [[nodiscard]] static std::pair<std::string, Error> setUUIDToFile(
      const std::string& path, const std::string& name);
};

}  // namespace deploy
#endif  // __cplusplus >= 201703L

#endif  // DEPLOY_DEPLOY_ID_GETTER_H_
