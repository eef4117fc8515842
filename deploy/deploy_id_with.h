// The getter with settings that its caller passes rather than the
// process-wide ones: what the C interface (deploy_id.h) calls, so that it
// neither reads nor changes the C++ settings and runs from any thread.
#ifndef DEPLOY_DEPLOY_ID_WITH_H_
#define DEPLOY_DEPLOY_ID_WITH_H_

#include <string>
#include <utility>

#include "deploy/error.h"

namespace deploy {

// The built-in values of SYS_UUID_FILE, MY_UUID_FILE_PATH and
// MY_UUID_FILE_NAME: the tool's.
inline constexpr const char kDefaultSysUuidFile[] = "/sys/devices/virtual/dmi/id/product_uuid";
inline constexpr const char kDefaultStorePath[] = "/devices/virtual/dmi/id/";
inline constexpr const char kDefaultStoreName[] = ".product_uuid";

// What DeployIdGetter::GetSetDeployID returns for a non-empty prefix, with
// sys_uuid_file as SYS_UUID_FILE, store_dir as the prefix and path joined,
// and name as MY_UUID_FILE_NAME.
[[nodiscard]] std::pair<std::string, Error> GetSetDeployIDWith(const std::string& sys_uuid_file,
                                                               const std::string& store_dir,
                                                               const std::string& name);

}  // namespace deploy

#endif  // DEPLOY_DEPLOY_ID_WITH_H_
