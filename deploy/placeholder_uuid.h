// Firmware UUIDs that name no machine: values that boards ship on every unit.
// Taken as a machine's ID, one of them would give every such machine the
// same deploy ID.
#ifndef DEPLOY_PLACEHOLDER_UUID_H_
#define DEPLOY_PLACEHOLDER_UUID_H_

#include <string_view>

namespace deploy {

// True when id, a normalised firmware UUID, is a placeholder: one byte
// repeated (all zeros is SMBIOS "not set", all F's "not present"), or a
// known default of firmware vendors, in either byte order of its first three
// groups and in any case.
[[nodiscard]] bool IsPlaceholderUuid(std::string_view id) noexcept;

}  // namespace deploy

#endif  // DEPLOY_PLACEHOLDER_UUID_H_
