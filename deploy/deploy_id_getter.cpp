#include "deploy/deploy_id_getter.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "deploy/cancellation_off.h"
#include "deploy/deploy_id_with.h"
#include "deploy/id_file.h"
#include "deploy/placeholder_uuid.h"
#include "deploy/random_uuid.h"
#include "deploy/store_directory.h"

namespace deploy {

// The settings are built before every other global object of the program
// (init_priority runs them first, across all translation units, and
// destroys them last), so that code run from another global's constructor
// or destructor finds them ready. Without it, a program that sets the prefix
// from such a constructor could assign to a string not yet built, which the
// string's own construction would then reset.
std::string SYS_UUID_FILE __attribute__((init_priority(101))) = kDefaultSysUuidFile;
std::string MY_UUID_FILE_PREFIX __attribute__((init_priority(101))) = "/yrn";
std::string MY_UUID_FILE_PATH __attribute__((init_priority(101))) = kDefaultStorePath;
std::string MY_UUID_FILE_NAME __attribute__((init_priority(101))) = kDefaultStoreName;

namespace {

std::pair<std::string, Error> failure(Error err) { return {std::string(), std::move(err)}; }

// How many times a first run looks at the store again when another process
// changes it under its hands before it gives up.
constexpr int kStoreAttempts = 4;

}  // namespace

// A member, not static, so that a getter may carry state one day without
// breaking its callers.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::pair<std::string, Error> DeployIdGetter::GetSetDeployID() const {
  const CancellationOff no_cancel;
  // An empty prefix (an unset variable, say) would put the store at the
  // root of the file system.
  if (MY_UUID_FILE_PREFIX.empty()) {
    return failure(Error::Plain("MY_UUID_FILE_PREFIX is empty: set it to the store's root directory",
                                EINVAL));
  }
  return GetSetDeployIDWith(SYS_UUID_FILE, MY_UUID_FILE_PREFIX + MY_UUID_FILE_PATH,
                            MY_UUID_FILE_NAME);
}

std::pair<std::string, Error> GetSetDeployIDWith(const std::string& sys_uuid_file,
                                                 const std::string& store_dir,
                                                 const std::string& name) {
  IdRead firmware = DeployIdGetter::getUUIDFromFile(sys_uuid_file);
  switch (firmware.kind) {
    case IdRead::Kind::kId:
      if (!IsPlaceholderUuid(firmware.id)) return {std::move(firmware.id), Error()};
      break;
    case IdRead::Kind::kFailed:
      // The firmware may well hold the machine's ID and give it on the next
      // run; a new ID made now would be a second, lasting one.
      return failure(std::move(firmware.error));
    case IdRead::Kind::kBlank:
    case IdRead::Kind::kMissing:
    case IdRead::Kind::kNoId:
      break;  // no ID, for a reason that lasts: the store's turn
  }
  return DeployIdGetter::getsetUUIDFromFile(store_dir, name);
}

IdRead DeployIdGetter::getUUIDFromFile(const std::string& file) {
  return ReadIdFile(AT_FDCWD, file.c_str(), file, IdSource::kFirmware);
}

std::pair<std::string, Error> DeployIdGetter::getsetUUIDFromFile(
    const std::string& path, const std::string& name) {
  const std::string file = path + name;
  IdRead stored = ReadIdFile(AT_FDCWD, file.c_str(), file, IdSource::kStore);
  switch (stored.kind) {
    case IdRead::Kind::kId:
      return {std::move(stored.id), Error()};
    case IdRead::Kind::kMissing:
    case IdRead::Kind::kBlank:
      // Not there yet (or a path that runs through a file, which the
      // directory step names).
      return setUUIDToFile(path, name);
    case IdRead::Kind::kNoId:
    case IdRead::Kind::kFailed:
      // A store file that cannot be read may well hold the machine's ID.
      break;
  }
  return failure(std::move(stored.error));
}

std::pair<std::string, Error> DeployIdGetter::setUUIDToFile(
    const std::string& path, const std::string& name) {
  StoreDirectory store;
  if (Error err = store.Create(path)) return failure(std::move(err));
  const std::string file = path + name;
  std::string id;  // the new ID, drawn when it is first needed
  std::string tmp_name;
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    // Looked at again in the opened directory, after waiting for the lock:
    // a process that came first may have stored its ID meanwhile.
    IdRead seen = store.Read(name, file);
    if (seen.kind == IdRead::Kind::kId) return {std::move(seen.id), Error()};
    if (seen.kind != IdRead::Kind::kBlank && seen.kind != IdRead::Kind::kMissing) {
      return failure(std::move(seen.error));
    }
    if (id.empty()) {
      // The UUID's bytes, and more to name the temporary file uniquely, in
      // one draw from the random source.
      struct {
        uint8_t uuid[16];
        uint8_t tmp_tag[6];
      } random;
      if (Error err = RandomBytes(&random, sizeof random)) return failure(std::move(err));
      id = FormatUuidV4(random.uuid);
      tmp_name = name + ".";
      AppendHex(&tmp_name, random.tmp_tag, sizeof random.tmp_tag);
      tmp_name += ".tmp";
    }
    // Someone else stored an ID first (the name was taken), or filled or
    // replaced the blank file: the next attempt reads what is there now.
    bool taken = false;
    bool changed = false;
    Error err = seen.kind == IdRead::Kind::kMissing
                    ? store.Publish(name, tmp_name, file, id, &taken)
                    : store.Fill(name, tmp_name, file, seen, id, &changed);
    if (err) return failure(std::move(err));
    if (!taken && !changed) return {std::move(id), Error()};
  }
  return failure(Error::IOError("write", file, EAGAIN));
}

}  // namespace deploy
