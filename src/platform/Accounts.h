#pragma once
// Local accounts: user and group names by numeric id and back, from the system's account
// database (getpwuid_r, getgrgid_r, getpwnam_r, getgrnam_r).
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

// Each returns 0 on success or a Windows error code: ERROR_NONE_MAPPED (1332) when the
// database has no such account, ERROR_INVALID_PARAMETER (87) for a name that is empty or
// holds a NUL byte, or the code of the errno the database reported. Outputs are written
// only on success. Names are the bytes of the database (UTF-8 on our systems).
VYK_EXPORT uint32_t UserNameOfId(uint32_t uid, std::string& name);
VYK_EXPORT uint32_t GroupNameOfId(uint32_t gid, std::string& name);
VYK_EXPORT uint32_t UserIdOfName(const std::string& name, uint32_t& uid);
VYK_EXPORT uint32_t GroupIdOfName(const std::string& name, uint32_t& gid);

// The short name of the local machine (up to the first dot); "localhost" when the system
// does not tell.
VYK_EXPORT std::string LocalMachineName();

} // namespace VykPlatform
