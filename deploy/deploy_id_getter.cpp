#include "deploy/deploy_id_getter.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "deploy/file_ops.h"
#include "deploy/normalize.h"
#include "deploy/random_uuid.h"

namespace deploy {

namespace {

// The four settings live in one object, so that start-up registers one
// destructor instead of four; made from literals of known length, which
// spares a strlen(3) each.
struct Settings {
  std::string sys_uuid_file = std::string("/sys/devices/virtual/dmi/id/product_uuid", 40);
  std::string my_uuid_file_prefix = std::string("/yrn", 4);
  std::string my_uuid_file_path = std::string("/devices/virtual/dmi/id/", 24);
  std::string my_uuid_file_name = std::string(".product_uuid", 13);
};
Settings g_settings;

// a followed by b, made in one allocation.
std::string concat(std::string_view a, std::string_view b) {
  std::string joined(a.size() + b.size(), '\0');
  a.copy(joined.data(), a.size());
  b.copy(joined.data() + a.size(), b.size());
  return joined;
}

// A firmware UUID that names no machine: SMBIOS marks one that is not set
// with all zeros and one that is not present with all F's, and many boards
// ship the AMI BIOS default (also seen with its first three groups
// byte-swapped). Compared after normalising, in any case.
bool isPlaceholderFirmwareId(std::string_view id) {
  static constexpr std::string_view kZeros = "00000000-0000-0000-0000-000000000000";
  static constexpr std::string_view kAmi = "03000200-0400-0500-0006-000700080009";
  static constexpr std::string_view kAmiSwapped = "00020003-0004-0005-0006-000700080009";
  if (id.size() != kZeros.size()) return false;
  bool zeros = true;
  bool ones = true;
  bool ami = true;
  bool ami_swapped = true;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (kZeros[i] == '-') {
      if (c != '-') return false;
      continue;
    }
    zeros = zeros && c == '0';
    ones = ones && (c == 'f' || c == 'F');
    ami = ami && c == kAmi[i];
    ami_swapped = ami_swapped && c == kAmiSwapped[i];
  }
  return zeros || ones || ami || ami_swapped;
}

// The ID that the bytes read from file hold: normalised, possibly empty
// (blank), or an error when it would not print as one line.
std::pair<std::string, Error> idFromBytes(std::string bytes, std::string_view file) {
  NormalizeIdInPlace(&bytes);
  if (HasControlCharacter(bytes)) {
    return {std::string(), Error::IOError("read", file, EINVAL, "control character in ID")};
  }
  return {std::move(bytes), Error()};
}

std::pair<std::string, Error> failure(Error err) { return {std::string(), std::move(err)}; }

// How many times a first run looks at the store again when another process
// changes it under its hands before it gives up.
constexpr int kStoreAttempts = 4;

}  // namespace

std::string& SYS_UUID_FILE = g_settings.sys_uuid_file;
std::string& MY_UUID_FILE_PREFIX = g_settings.my_uuid_file_prefix;
std::string& MY_UUID_FILE_PATH = g_settings.my_uuid_file_path;
std::string& MY_UUID_FILE_NAME = g_settings.my_uuid_file_name;

// A member, not static, so that a getter may carry state one day without
// breaking its callers.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::pair<std::string, Error> DeployIdGetter::GetSetDeployID() const {
  // A firmware file that is missing, unreadable or not one line counts as a
  // blank one.
  auto [sys_id, sys_err] = getUUIDFromFile(SYS_UUID_FILE);
  if (!sys_id.empty() && !isPlaceholderFirmwareId(sys_id)) return {std::move(sys_id), Error()};
  return getsetUUIDFromFile(concat(MY_UUID_FILE_PREFIX, MY_UUID_FILE_PATH), MY_UUID_FILE_NAME);
}

std::pair<std::string, Error> DeployIdGetter::getUUIDFromFile(const std::string& file) {
  FileContent content;
  if (Error err = ReadSmallFile(AT_FDCWD, file.c_str(), file, &content)) return failure(std::move(err));
  return idFromBytes(std::move(content.bytes), file);
}

std::pair<std::string, Error> DeployIdGetter::getsetUUIDFromFile(
    const std::string& path, const std::string& name) {
  auto [id, err] = getUUIDFromFile(concat(path, name));
  if (!id.empty()) return {std::move(id), Error()};
  // Only a store file that is not there, or is there and blank, gets a new
  // ID; one that cannot be read may well hold the machine's ID. A path that
  // runs through a file is left to the directory step, which names it.
  if (err && err.code() != ENOENT && err.code() != ENOTDIR) return failure(std::move(err));
  return setUUIDToFile(path, name);
}

std::pair<std::string, Error> DeployIdGetter::setUUIDToFile(
    const std::string& path, const std::string& name) {
  std::vector<std::string> created;
  if (Error err = MakeDirectories(path, 0777, &created)) return failure(std::move(err));
  if (Error err = SyncNewDirectories(created)) return failure(std::move(err));
  const std::string file = concat(path, name);
  StoreDirectory store;
  if (Error err = store.Open(path)) return failure(std::move(err));

  std::string id;  // the new ID, drawn when it is first needed
  std::string tmp_name;
  bool taken = false;  // a publish found the name standing
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    // Looked at again in the opened directory, after waiting for the lock:
    // a process that came first may have stored its ID meanwhile.
    FileContent seen;
    Error read_err = store.Read(name, file, &seen);
    // A name that stands but opens as missing is a link to nothing; no file
    // is ever created through a link.
    const bool missing = read_err.code() == ENOENT;
    if (read_err && (!missing || taken)) return failure(std::move(read_err));
    std::string found;
    if (!read_err) {
      auto [text, err] = idFromBytes(seen.bytes, file);
      if (err) return failure(std::move(err));
      found = std::move(text);
    }
    if (found.empty()) {
      if (id.empty()) {
        // The UUID's bytes, and more to name the temporary file uniquely, in
        // one draw from the random source.
        struct {
          uint8_t uuid[16];
          uint8_t tmp_tag[6];
        } random;
        RandomBytesOrDie(&random, sizeof random);
        id = FormatUuidV4(random.uuid);
        tmp_name = name + ".";
        AppendHex(&tmp_name, random.tmp_tag, sizeof random.tmp_tag);
        tmp_name += ".tmp";
      }
      bool changed = false;  // someone refilled or replaced the blank file first
      Error err = missing ? store.Publish(name, tmp_name, file, id, &taken)
                          : store.Refill(name, file, seen, id, &changed);
      if (err) return failure(std::move(err));
      if (taken || changed) continue;
      found = id;
    }
    // Whoever wrote it, the ID is durable before anyone prints it.
    if (Error err = store.Sync(file)) return failure(std::move(err));
    return {std::move(found), Error()};
  }
  return failure(Error::IOError("write", file, EAGAIN));
}

}  // namespace deploy
