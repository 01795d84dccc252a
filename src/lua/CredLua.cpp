// Lua table "SLB.cred": the symmetric container, private-key files and bootstrap credentials.
#include "lua/CredLua.h"
#include "lua/SslCertLua.h"
#include "lua/SslLua.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "common/crypto/SymmKeyOp.h"
#include "http/openssl/EvpWrappers.h"
#include "http/KeyFile.h"
#include "http/SSLCert.h"
#include "slb/LuaString.h"
#include "slb/Slb.h"

#include <wx/mstream.h>

#include <string>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// The container operation on argument 1 (a string, or a number as its text): the result's
// bytes, or nil. The result is wiped from our buffer once Lua holds its copy.
template <bool kEncrypt, int kFormat>
int ContainerLua(lua_State* L)
{
    // lua_isstring also accepts a number, so 12 goes in as the two bytes "12". The check raises
    // its error here, ahead of Guard, while no C++ object is alive that a longjmp would skip.
    if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "Binary data expected");
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t length = 0;
        const char* data = slb::ToBytes(S, 1, &length);
        wxMemoryOutputStream out;
        if (!data || !Crypt_SymmKeyOp(data, length, out, kEncrypt, false, kFormat)) {
            lua_pushnil(S);
            return 1;
        }
        // The stream's own buffer is read in place, so no second copy of the result is made that
        // would need wiping too; start is valid only while out lives.
        wxStreamBuffer* buffer = out.GetOutputStreamBuffer();
        char* start = static_cast<char*>(buffer->GetBufferStart());
        const size_t size = size_t(out.GetLength());
        // The outcome is held until after the wipe, so the buffer is cleared even when the push
        // fails; -1 then reports the pending error to Guard.
        const bool pushed = slb::PushBytes(S, start, size);
        CleanseMemory(start, size);
        return pushed ? 1 : -1;
    });
}

// "GetPrivateKey"(pem) / "GetPrivateKey95"(pem) -> key, encrypted | nil
template <int kVersion>
int GetPrivateKeyLua(lua_State* L)
{
    // Stricter than ContainerLua: a number is refused here, not taken as its text.
    if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "PEM-encoded private key expected");
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t length = 0;
        const char* text = lua_tolstring(S, 1, &length);
        bool encrypted = false;
        std::string copy(text, length); // may hold a key in clear: wiped after the read
        CEvpPkey* key = GetPrivateKey(copy, &encrypted, kVersion);
        if (!copy.empty()) CleanseMemory(&copy[0], copy.size());
        if (!key) {
            lua_pushnil(S);
            return 1;
        }
        // Lua owns the key once the push succeeds; after a failed push it is still ours and must
        // be deleted here.
        if (!slb::PushOwned(S, key)) {
            delete key;
            return -1;
        }
        lua_pushboolean(S, encrypted);
        return 2;
    });
}

int GetBootstrapCredentialsLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        SecretBytes text;
        // A failure gives the script an empty string, not nil, and clearing drops whatever was
        // written before it.
        if (!BootstrapCredentialsText(text)) text.clear();
        return slb::PushBytes(S, reinterpret_cast<const char*>(text.data()), text.size()) ? 1 : -1;
    });
}

} // namespace

// Entries that work on the Lua stack themselves, to return nil or two values, go in through
// CFunction; the lambdas with typed parameters go through Function.
void CredLua_Init(lua_State* L)
{
    slb::Namespace cred(L, "SLB.cred");
    // Format 1 can only be decrypted from Lua: E is bound to format 2, the one D takes.
    cred.CFunction("D95", &ContainerLua<false, 1>);
    cred.CFunction("D", &ContainerLua<false, 2>);
    cred.CFunction("E", &ContainerLua<true, 2>);
    cred.Function("EncryptPrivateKey", [](const wxString& path, CEvpPkey& key, CSSLCert& cert) {
        return EncryptPrivateKey(path, key, cert);
    });
    cred.CFunction("GetBootstrapCredentials", &GetBootstrapCredentialsLua);
    cred.Function("GetBootstrapFingerprint", [] { return GetBootstrapFingerprint(); });
    cred.CFunction("GetPrivateKey95", &GetPrivateKeyLua<1>);
    cred.CFunction("GetPrivateKey", &GetPrivateKeyLua<2>);
    cred.Function("GetVendorPemHeader", [] { return GetVendorPemHeader(); });
    cred.Function("WriteBootstrapCredentials", [](const wxString& path) { return WriteBootstrapCredentials(path); });
    cred.Close();
}

} // namespace VykCore
