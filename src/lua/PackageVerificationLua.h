#pragma once
// Lua registration of signed-package verification.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Fills the table "SLB.pkgverify": "VerifyManifest", "VerifyManifestEntry" and the codes
// "ERR_CODE_SUCCESS" (0) to "ERR_CODE_OPENSSL_ALLOCATE" (-10).
VYK_EXPORT void PackageVerificationLua_Init(lua_State* L);
} // namespace VykCore
