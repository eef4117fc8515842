#include "deploy/deploy_id_getter.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "deploy/file_ops.h"
#include "deploy/normalize.h"
#include "deploy/random_uuid.h"

namespace deploy {

std::string SYS_UUID_FILE = "/sys/devices/virtual/dmi/id/product_uuid";
std::string MY_UUID_FILE_PREFIX = "/yrn";
std::string MY_UUID_FILE_PATH = "/devices/virtual/dmi/id/";
std::string MY_UUID_FILE_NAME = ".product_uuid";

namespace {

// a followed by b, made in one allocation.
std::string concat(std::string_view a, std::string_view b) {
  std::string joined(a.size() + b.size(), '\0');
  a.copy(joined.data(), a.size());
  b.copy(joined.data() + a.size(), b.size());
  return joined;
}

// SMBIOS marks a system UUID that is not set with all zeros, and one that is
// not present with all F's; many boards ship them, so they name no machine.
bool isUnsetFirmwareId(std::string_view id) {
  static constexpr std::string_view kZeros = "00000000-0000-0000-0000-000000000000";
  if (id.size() != kZeros.size()) return false;
  bool zeros = true;
  bool ones = true;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (kZeros[i] == '-') {
      if (c != '-') return false;
      continue;
    }
    zeros = zeros && c == '0';
    ones = ones && (c == 'f' || c == 'F');
  }
  return zeros || ones;
}

}  // namespace

// A member, not static, so that a getter may carry state one day without
// breaking its callers.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::pair<std::string, Error> DeployIdGetter::GetSetDeployID() const {
  // A firmware file that is missing or unreadable counts as a blank one.
  auto [sys_id, sys_err] = getUUIDFromFile(SYS_UUID_FILE);
  if (!sys_id.empty() && !isUnsetFirmwareId(sys_id)) return {std::move(sys_id), Error()};
  return getsetUUIDFromFile(concat(MY_UUID_FILE_PREFIX, MY_UUID_FILE_PATH), MY_UUID_FILE_NAME);
}

std::pair<std::string, Error> DeployIdGetter::getUUIDFromFile(
    const std::string& file) {
  std::string raw;
  if (Error err = ReadWholeFile(file, &raw)) return {std::string(), std::move(err)};
  NormalizeIdInPlace(&raw);
  return {std::move(raw), Error()};
}

std::pair<std::string, Error> DeployIdGetter::getsetUUIDFromFile(
    const std::string& path, const std::string& name) {
  auto [id, err] = getUUIDFromFile(concat(path, name));
  if (!id.empty()) return {std::move(id), Error()};
  return setUUIDToFile(path, name);
}

std::pair<std::string, Error> DeployIdGetter::setUUIDToFile(
    const std::string& path, const std::string& name) {
  if (Error err = MakeDirectories(path, 0777)) return {std::string(), std::move(err)};
  const std::string file = concat(path, name);

  // Creation is serialised between processes; whoever comes second finds the
  // first one's ID on the re-read below and returns it unchanged.
  DirectoryLock lock(path);
  auto [stored, read_err] = getUUIDFromFile(file);
  if (!stored.empty()) return {std::move(stored), Error()};

  // The UUID's bytes, and more to name the temporary file uniquely, in one
  // draw from the random source.
  struct {
    uint8_t uuid[16];
    uint8_t tmp_tag[6];
  } random;
  RandomBytesOrDie(&random, sizeof random);
  std::string id = FormatUuidV4(random.uuid);

  Error err;
  if (read_err.code() == ENOENT) {
    std::string suffix = ".";
    AppendHex(&suffix, random.tmp_tag, sizeof random.tmp_tag);
    suffix += ".tmp";
    err = CreateFileAtomically(file, suffix, id);
  } else {
    // The file exists but is blank or unreadable: overwrite it where it is,
    // so that it keeps its permission bits.
    err = OverwriteFile(file, id);
  }
  if (!err) {
    if (int e = lock.SyncDirectory()) err = Error::IOError("write", file, e);
  }
  if (err) return {std::string(), std::move(err)};
  return {std::move(id), Error()};
}

}  // namespace deploy
