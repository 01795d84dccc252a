// Lua table "SLB.pkgverify": signed packages and their entries.
#include "lua/PackageVerificationLua.h"
#include "common/crypto/PackageVerification.h"
#include "logging/Log.h"
#include "slb/Slb.h"

#include <exception>
#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Copies by length rather than up to a zero byte, so signature data and manifests with embedded
// zeros arrive whole. A value that is neither string nor number gives an empty string.
std::string Arg(lua_State* L, int idx)
{
    size_t length = 0;
    const char* s = lua_tolstring(L, idx, &length); // a string already: nothing is allocated
    return s ? std::string(s, length) : std::string();
}

// 0 and "success", or the code and the message.
int PushResult(lua_State* L, bool ok, int code, const std::string& message)
{
    // When ok is true, code and message are ignored and the script gets the fixed success pair.
    if (ok) {
        lua_pushinteger(L, PKGV_SUCCESS);
        // The count 2 covers the code and the text; -1 tells the surrounding guard that the push
        // failed.
        return slb::PushCString(L, "success") ? 2 : -1;
    }
    lua_pushinteger(L, code);
    return slb::PushString(L, message) ? 2 : -1;
}

// Every exception of a verification becomes -8.
int Unexpected(lua_State* L, const char* func, const std::exception* e)
{
    // Keeps the fixed text in front of the exception's own: a what() of "disk full" adds ":disk
    // full". A null e stands for a thrown value that is not a std::exception, so there is nothing
    // to add.
    std::string message = PKGV_ERR_UNEXPECTED_EXCEPTION;
    if (e) {
        message += std::string(":") + e->what();
        // The message goes in as an argument of "%s", so a percent sign inside the exception text
        // is not read as a format specifier.
        LogString(wxLOG_Error, __FILE__, __LINE__, func, wxString::Format("%s", wxString::FromUTF8(message.c_str())));
    } else {
        LogString(wxLOG_Error, __FILE__, __LINE__, func,
                  wxString::Format("Exception: %s", wxString::FromUTF8(message.c_str())));
    }
    return PushResult(L, false, PKGV_UNEXPECTED_EXCEPTION, message);
}

// "VerifyManifest"(signatureBlock, signatureFile, manifest, trustPath, caMode, crlPath) -> code, message
int VerifyManifestLua(lua_State* L)
{
    // The checks stand before the guard because they raise Lua errors, which may jump past C++
    // destructors; no std::string exists yet. luaL_checkstring also turns a number argument into a
    // string in place, which is why Arg later finds strings.
    for (int i : {1, 2, 3, 4}) luaL_checkstring(L, i);
    luaL_checknumber(L, 5);
    luaL_checkstring(L, 6);
    return slb::Guard(L, [](lua_State* S) -> int {
        int code = PKGV_SUCCESS;
        std::string message;
        bool ok = false;
        try {
            // A numeric string passes the check above as well: "2" is read as 2.0 and becomes the
            // int 2.
            const int caMode = slb::NumberToInt<int>(lua_tonumber(S, 5));
            // A false return is an ordinary outcome: the script receives it as code and message,
            // not as a Lua error.
            ok = VerifyManifest(Arg(S, 1), Arg(S, 2), Arg(S, 3), Arg(S, 4), caMode, Arg(S, 6), &code, message);
        } catch (const std::exception& e) {
            // Caught here, inside the guarded function, so that the script gets the pair with code
            // -8 and can go on.
            return Unexpected(S, "VerifyManifestLua", &e);
        } catch (...) {
            return Unexpected(S, "VerifyManifestLua", nullptr);
        }
        return PushResult(S, ok, code, message);
    });
}

// "VerifyManifestEntry"(manifest, file) -> code, message
int VerifyManifestEntryLua(lua_State* L)
{
    // Checked outside the guard for the same reason as in VerifyManifestLua: an error raised here
    // has no C++ object to skip.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        int code = PKGV_SUCCESS;
        std::string message;
        bool ok = false;
        try {
            ok = VerifyManifestEntry(Arg(S, 1), Arg(S, 2), &code, message);
        } catch (const std::exception& e) {
            return Unexpected(S, "VerifyManifestEntryLua", &e);
        } catch (...) {
            return Unexpected(S, "VerifyManifestEntryLua", nullptr);
        }
        return PushResult(S, ok, code, message);
    });
}

} // namespace

void PackageVerificationLua_Init(lua_State* L)
{
    slb::Namespace t(L, "SLB.pkgverify");
    t.CFunction("VerifyManifest", &VerifyManifestLua);
    t.CFunction("VerifyManifestEntry", &VerifyManifestEntryLua);
    // The codes sit beside the functions so that scripts can compare the first result with a name
    // instead of a number.
    t.Constant("ERR_CODE_SUCCESS", PKGV_SUCCESS);
    t.Constant("ERR_CODE_PROCESS_SIGNATURE_BLOCK", PKGV_PROCESS_SIGNATURE_BLOCK);
    t.Constant("ERR_CODE_SIGNATURE_CN", PKGV_SIGNATURE_CN);
    t.Constant("ERR_CODE_READ_SIGNATURE_BLOCK", PKGV_READ_SIGNATURE_BLOCK);
    t.Constant("ERR_CODE_JAR_VERIFICATION", PKGV_JAR_VERIFICATION);
    t.Constant("ERR_CODE_TRUSTCA_LOAD", PKGV_TRUSTCA_LOAD);
    t.Constant("ERR_CODE_MANIFEST_ENTRY", PKGV_MANIFEST_ENTRY);
    t.Constant("ERR_CODE_MANIFEST_SIGNATURE", PKGV_MANIFEST_SIGNATURE);
    t.Constant("ERR_CODE_UNEXPECTED_EXCEPTION", PKGV_UNEXPECTED_EXCEPTION);
    t.Constant("ERR_CODE_FILE_NOT_EXIST", PKGV_FILE_NOT_EXIST);
    t.Constant("ERR_CODE_OPENSSL_ALLOCATE", PKGV_OPENSSL_ALLOCATE);
    t.Close();
}

} // namespace VykCore
