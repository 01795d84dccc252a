#pragma once
// Local accounts: user and group names by numeric id and back, from the system's account
// database (getpwuid_r, getgrgid_r, getpwnam_r, getgrnam_r).
#include <cstdint>
#include <string>
#include <vector>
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

// ---- the local account database (passwd, group and shadow files) ----

// One account of the passwd file, with what its shadow entry tells (only when hasShadow).
struct LocalUser {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;    // the primary group
    std::string gecos;   // the comment field
    std::string home;
    std::string shell;
    bool hasShadow = false;
    bool locked = false;      // the password field starts with "!"
    int64_t lastChange = -1;  // days since 1970 of the last password change; 0: must change; -1 unset
    int64_t minDays = -1;     // -1 where a field is empty
    int64_t maxDays = -1;
    int64_t expire = -1;      // days since 1970 when the account expires
};

struct LocalGroup {
    std::string name;
    uint32_t gid = 0;
    std::vector<std::string> members; // the member names of the group file, in its order
};

// The folder holding the passwd, group and shadow files: "/etc" unless set (tests point it at
// a fixture folder of their own). An empty folder sets it back to "/etc".
VYK_EXPORT void SetAccountDatabaseFolder(const std::string& folder);
VYK_EXPORT std::string AccountDatabaseFolder();
// The accounts of the passwd file in its order, joined with their shadow entries where the
// shadow file can be read (shadowRead tells). 0, or the Windows code of the failure to read
// the passwd file (nothing appended then).
VYK_EXPORT uint32_t ListLocalUsers(std::vector<LocalUser>& users, bool& shadowRead);
// The groups of the group file in its order. 0, or the code of the failure to read it.
VYK_EXPORT uint32_t ListLocalGroups(std::vector<LocalGroup>& groups);

// The short name of the local machine (up to the first dot); "localhost" when the system
// does not tell.
VYK_EXPORT std::string LocalMachineName();

} // namespace VykPlatform
