// Lua classes "SLB.http", "SLB.http.Client" and "SLB.http.Server".
//
// A script's client or server keeps its own copy of the TLS context it was made with (copies
// share the OpenSSL context by reference count), so collecting the script's context object
// first never leaves the connection with a freed context. The objects are owned by their
// userdata: collection deletes them (the connection is freed, then the context copy).
#include "lua/HttpClassesLua.h"
#include "http/openssl/EvpWrappers.h"
#include "http/HTTP.h"
#include "http/HTTPClient.h"
#include "http/HTTPServer.h"
#include "http/SSLCert.h"
#include "http/SSLContext.h"
#include "lua/SslCertLua.h"
#include "lua/SslContextLua.h"
#include "lua/SslLua.h"
#include "lua/WxStreamLua.h"
#include "slb/Slb.h"

#include <wx/mstream.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// Holds the context copy; a base placed before the HTTP base, so the copy exists before the
// connection object is built and outlives it.
struct ContextKeeper {
    // A null context stays null, so the connection is then built with a null pointer and not with
    // an empty context.
    explicit ContextKeeper(const CSSLContext* context) : kept(context ? new CSSLContext(*context) : nullptr) {}
    std::unique_ptr<CSSLContext> kept;
};

// Bases are built in the order of this line, whatever the order in the initializer list. With the
// two swapped, kept.get() would read a pointer that is not constructed yet.
class ScriptHttpClient final : private ContextKeeper, public CHTTPClient {
public:
    ScriptHttpClient(const CSSLContext* context, bool reportErrors)
        : ContextKeeper(context), CHTTPClient(kept.get(), reportErrors)
    {
    }
};

// Follows the same base order as the client, for the same reason: the server's constructor already
// takes the kept copy.
class ScriptHttpServer final : private ContextKeeper, public CHTTPServer {
public:
    explicit ScriptHttpServer(const CSSLContext* context) : ContextKeeper(context), CHTTPServer(kept.get()) {}
};

// The cleartext flag of any connection object (a protected member of the base).
struct CleartextPeek : CHTTP {
    // Naming the member through the derived class satisfies the access rule for protected members,
    // while the resulting pointer still has the type of a member of CHTTP. It therefore applies to
    // a plain CHTTP reference, and no CleartextPeek object has to exist.
    static bool Of(const CHTTP& http) { return http.*(&CleartextPeek::m_cleartext); }
};

// Keeps the stream objects a call reads or writes alive until it returns: a script can run a
// stream's "__gc" from inside the stream's own callback, and the destruction then waits for the
// end of the call instead of freeing the stream under it. Nothing here raises.
class ArgPins {
public:
    // Index 0 means that the call has one stream only, and m_b is then null; 0 is no valid Lua
    // stack index, so it can't clash with a real argument. The headers are looked up once and
    // kept, so the destructor needs neither the state nor the stack.
    ArgPins(lua_State* L, int a, int b = 0) : m_a(slb::HeaderAt(L, a)), m_b(b ? slb::HeaderAt(L, b) : nullptr)
    {
        slb::Pin(m_a);
        slb::Pin(m_b);
    }
    // Being a destructor, this also runs when the native call leaves by a C++ exception, so a pin
    // can't outlast its call.
    ~ArgPins()
    {
        slb::Unpin(m_b);
        slb::Unpin(m_a);
    }
    // A copy would unpin the same headers a second time for a single pin.
    ArgPins(const ArgPins&) = delete;
    ArgPins& operator=(const ArgPins&) = delete;

private:
    slb::ObjectHeader* m_a;
    slb::ObjectHeader* m_b;
};

// Declared without a general body: using OwnMethod with a class that has no text below fails in
// the build instead of giving a vague message at run time.
template <class T>
const char* InvalidObjectText();
template <>
const char* InvalidObjectText<CHTTP>() { return "Invalid object for this method - vyk.http expected"; }
template <>
const char* InvalidObjectText<CHTTPClient>() { return "Invalid object for this method - vyk.http.Client expected"; }
template <>
const char* InvalidObjectText<CHTTPServer>() { return "Invalid object for this method - vyk.http.Server expected"; }

// An own method: the first argument must be a live, non-constant object of T (or a derived
// class), else the class's text is raised. Fn runs as a guard's lambda does, with the object
// pinned, and reports with slb::Fail / slb::FailArg.
template <class T, int (*Fn)(lua_State*, T*)>
int OwnMethod(lua_State* L)
{
    // SelfAt fills both: object stays null when argument 1 is no live T, and isConst tells of an
    // object the script may only read. Either case ends in the same error text.
    void* object = nullptr;
    bool isConst = false;
    slb::ObjectHeader* h = slb::SelfAt(L, 1, slb::InfoOf<T>(), &object, &isConst);
    if (!object || isConst) return luaL_error(L, "%s", InvalidObjectText<T>());
    T* self = static_cast<T*>(object);
    // The pin spans the whole inner call, because Fn can run script code (a stream's callback, for
    // instance) that closes or collects the very object being used.
    slb::Pin(h);
    const int n = slb::CallInner(L, [self](lua_State* S) { return Fn(S, self); });
    slb::Unpin(h);
    // An error is raised only after the unpin. Raising leaves this function at once, so in the
    // opposite order the pin would stay and the object's destruction would be held back for good.
    if (n < 0) return slb::RaisePending(L);
    return n;
}

// ---- SLB.http ----

struct HeaderRows {
    // The headers are copied out as plain bytes first, so that building the table needs no
    // wxString conversion in the middle of Lua calls that may raise.
    std::vector<std::pair<std::string, std::string>> rows; // UTF-8 name, value
    const char* pattern = nullptr; // the caller's argument (kept alive on its stack); null: none
    size_t patternSize = 0;
};

// Runs protected (slb::Protect): builds the result table; string.match is called as a plain
// Lua call, so a bad pattern's error becomes the pending error.
void BuildHeaderTable(lua_State* L, void* ctx)
{
    const HeaderRows* h = static_cast<const HeaderRows*>(ctx);
    // The row count is only a size hint; a pattern may leave fewer entries in the table.
    lua_createtable(L, 0, int(h->rows.size()));
    const int table = lua_gettop(L);
    for (size_t i = 0; i < h->rows.size(); ++i) {
        const std::string& name = h->rows[i].first;
        const std::string& value = h->rows[i].second;
        if (!h->pattern) {
            lua_pushlstring(L, name.data(), name.size());
        } else {
            // string.match is looked up again for each row, and the library table is removed from
            // below it so that just the function, the name and the pattern take part in the call.
            lua_getglobal(L, "string");
            lua_getfield(L, -1, "match");
            lua_remove(L, -2);
            lua_pushlstring(L, name.data(), name.size());
            lua_pushlstring(L, h->pattern, h->patternSize);
            lua_call(L, 2, 1);
            // No match: the nil is popped and the header left out, which brings the stack back to
            // the table alone for the next row.
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                continue;
            }
        }
        // The key is what the match returned, not always the full name. With the pattern
        // "^X%-(.+)$" a header "X-Id" of value "7" is stored as Id = "7". Only the first capture
        // is kept, and when two names give the same key the later row replaces the earlier.
        lua_pushlstring(L, value.data(), value.size());
        lua_settable(L, table);
    }
}

int GetReceivedHeadersInner(lua_State* L, CHTTP* self)
{
    HeaderRows h;
    // Only a string counts as a pattern. With nil, a missing argument or another type the pointer
    // stays null and the table holds every received header under its full name.
    if (lua_type(L, 2) == LUA_TSTRING) h.pattern = lua_tolstring(L, 2, &h.patternSize);
    MapStringToString received;
    self->GetReceivedHeaders(received);
    h.rows.reserve(received.size());
    for (const auto& entry : received) {
        const wxScopedCharBuffer name = entry.first.utf8_str();
        const wxScopedCharBuffer value = entry.second.utf8_str();
        h.rows.emplace_back(std::string(name.data(), name.length()), std::string(value.data(), value.length()));
    }
    // The rows live in this frame. Running the Lua part under Protect turns an error there into a
    // false return, so the vectors and strings are still destroyed in the normal way.
    return slb::Protect(L, &BuildHeaderTable, &h) ? 1 : -1;
}

int GetReceivedHeadersLua(lua_State* L)
{
    // A number pattern becomes its text here, before any C++ object exists.
    if (lua_type(L, 2) == LUA_TNUMBER) lua_tostring(L, 2);
    return OwnMethod<CHTTP, &GetReceivedHeadersInner>(L);
}

int GetOutgoingHeaderInner(lua_State* L, CHTTP* self)
{
    // A number has already become text in the wrapper below, so 42 arrives here as "42"; what is
    // refused is nil, a table, a boolean and the like.
    if (lua_type(L, 2) != LUA_TSTRING) return slb::Fail("Invalid parameter for GetOutgoingHeader - string expected");
    wxString value;
    // A failed lookup gives the script nil and raises no error, so nil must stay distinct from an
    // empty string, which is a found header with an empty value.
    if (!self->GetOutgoingHeader(LuaToWxString(L, 2), value)) {
        lua_pushnil(L);
        return 1;
    }
    return slb::PushText(L, value) ? 1 : -1;
}

int GetOutgoingHeaderLua(lua_State* L)
{
    // lua_tostring changes the value in its stack slot and may allocate, hence may raise; it is
    // done while this frame holds no C++ object.
    if (lua_type(L, 2) == LUA_TNUMBER) lua_tostring(L, 2);
    return OwnMethod<CHTTP, &GetOutgoingHeaderInner>(L);
}

int GetPeerCertificateInner(lua_State* L, CHTTP* self)
{
    CSSLCert* cert = self->GetPeerCertificate();
    if (!cert) {
        lua_pushnil(L);
        return 1;
    }
    // The certificate belongs to this function until the push succeeds; from then on the userdata
    // owns it. Only the failed push may delete it, since deleting it after a success would free it
    // twice.
    if (!PushSslCertOwned(L, cert)) {
        delete cert;
        return -1;
    }
    return 1;
}

int IsCompressionDisabledInner(lua_State* L, CHTTP* self)
{
    // The answer is the connection's m_cleartext flag, taken through CleartextPeek because the
    // base doesn't make it public.
    lua_pushboolean(L, CleartextPeek::Of(*self));
    return 1;
}

int ReadContentInner(lua_State* L, CHTTP* self)
{
    bool isConst = false;
    wxOutputStream* out = slb::Get<wxOutputStream>(L, 2, &isConst);
    if (!out || isConst) return slb::FailArg(2, "Invalid object - wxOutputStream expected");
    // Preset, as the script receives status and text even when the read fails: unless ReadContent
    // has set them by then, it sees false, 0 and an empty string.
    int status = 0;
    wxString statusText;
    bool ok;
    {
        // The inner block ends the pin as soon as the read returns; the results pushed below no
        // longer need the stream.
        ArgPins pins(L, 2);
        ok = self->ReadContent(*out, status, statusText);
    }
    lua_pushboolean(L, ok);
    lua_pushinteger(L, status);
    if (!slb::PushText(L, statusText)) return -1;
    return 3;
}

// The context as a new script object sharing the OpenSSL context (a copy, so it stays valid
// whatever the order in which the script's objects are collected); nil without context.
int GetContextInner(lua_State* L, CHTTP* self)
{
    const CSSLContext* context = self->GetContext();
    if (!context) {
        lua_pushnil(L);
        return 1;
    }
    return slb::PushNew<CSSLContext>(L, *context) ? 1 : -1;
}

// Differs from OwnMethod in two points: passing null for the constness means that a constant
// object is accepted too, and the error text names the class in the binding kit's own form. The
// order of pin, call, unpin and raise is the same and matters for the same reason.
template <int (*Fn)(lua_State*, CHTTP*)>
int KitTextMethod(lua_State* L)
{
    void* object = nullptr;
    slb::ObjectHeader* h = slb::SelfAt(L, 1, slb::InfoOf<CHTTP>(), &object, nullptr);
    if (!object) return luaL_error(L, "Expected non-null object(%s) as first argument to method call", "SLB.http");
    CHTTP* self = static_cast<CHTTP*>(object);
    slb::Pin(h);
    const int n = slb::CallInner(L, [self](lua_State* S) { return Fn(S, self); });
    slb::Unpin(h);
    if (n < 0) return slb::RaisePending(L);
    return n;
}

// The URL is argument 1, so a script calls this on the class with a dot and needs no connection
// object.
int SplitURLLua(lua_State* L)
{
    const int t = lua_type(L, 1);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) return luaL_argerror(L, 1, "string expected");
    if (t == LUA_TNUMBER) lua_tostring(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        wxString scheme, host, path;
        CHTTP::_ipMethod_e kind = CHTTP::normal;
        int port = 0;
        // Failure gives the single value false. Success gives six values in this order: true,
        // scheme, host kind, host, port and path; the kind is a number to compare with the class's
        // ipMethod constants.
        if (!CHTTP::SplitURL(LuaToWxString(S, 1), scheme, kind, host, port, path)) {
            lua_pushboolean(S, 0);
            return 1;
        }
        lua_pushboolean(S, 1);
        if (!slb::PushText(S, scheme)) return -1;
        lua_pushinteger(S, int(kind));
        if (!slb::PushText(S, host)) return -1;
        lua_pushinteger(S, port);
        if (!slb::PushText(S, path)) return -1;
        return 6;
    });
}

// Sets class[name] = { key = text, ... } in the class table of the metatable at mt.
void SetTextTable(lua_State* L, int mt, const char* name, std::initializer_list<std::pair<const char*, const wxString*>> values)
{
    // Stack: the class table, then the new table on top. Each setfield takes its value, the last
    // one takes the new table, and the final pop removes the class table, so the caller's indexes
    // such as mt stay valid.
    slb::PushClassTable(L, mt);
    lua_newtable(L);
    for (const auto& v : values) {
        // Runs outside any guard, so a failed push is raised right here. The list holds pointers
        // and no string copies, so an error halfway skips no string's destructor.
        if (!slb::PushText(L, *v.second)) slb::RaisePending(L);
        lua_setfield(L, -2, v.first);
    }
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

// ---- SLB.http.Client ----

// Host at 2 (non-empty string) and port at 3 (non-zero integer); false after FailArg.
bool HostAndPort(lua_State* L, int& port)
{
    size_t len = 0;
    // The comma expression fetches the length only once the type is known to be a string. A number
    // is refused as a host, although Lua itself would convert it.
    if (lua_type(L, 2) != LUA_TSTRING || (lua_tolstring(L, 2, &len), len == 0)) {
        slb::FailArg(2, "string host name or IP address expected");
        return false;
    }
    const double p = lua_type(L, 3) == LUA_TNUMBER ? double(lua_tonumber(L, 3)) : 0.0;
    // All tests are made on the double, because converting one outside the range of int is
    // undefined. 443.0 passes; 80.5 fails against its floor, and so does NaN, which equals
    // nothing; infinity equals its floor but fails the upper bound. A port given as the string
    // "443" is refused by its type.
    if (lua_type(L, 3) != LUA_TNUMBER || p != std::floor(p) || p == 0 || p < -2147483648.0 || p > 2147483647.0) {
        slb::FailArg(3, "non-zero integer port number expected");
        return false;
    }
    port = int(p);
    return true;
}

int ConnectInner(lua_State* L, CHTTPClient* self)
{
    int port = 0;
    if (!HostAndPort(L, port)) return -1;
    // A missing fourth argument counts as false.
    const bool ignoreProxyStatus = lua_toboolean(L, 4) != 0;
    bool proxyFailed = false;
    const bool ok = self->Connect(LuaToWxString(L, 2), port, proxyFailed, ignoreProxyStatus);
    // The script gets two booleans, success and then whether the proxy failed, so it can tell a
    // proxy's refusal from other failures.
    lua_pushboolean(L, ok);
    lua_pushboolean(L, proxyFailed);
    return 2;
}

int IsHostInfoAvailableInner(lua_State* L, CHTTPClient* self)
{
    int port = 0;
    if (!HostAndPort(L, port)) return -1;
    lua_pushboolean(L, self->IsHostInfoAvailable(LuaToWxString(L, 2), port));
    return 1;
}

int SetCleartextPreambleInner(lua_State* L, CHTTPClient* self)
{
    size_t len = 0;
    const char* data = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &len) : nullptr;
    // Nil, an empty string or a value of another type clears the preamble that was set before; no
    // error is raised.
    if (!data || len == 0) {
        self->SetCleartextPreamble(nullptr);
        return 0;
    }
    // The bytes at data belong to the Lua string, which may be collected after this call, while
    // the preamble is kept for later. It therefore goes into a stream with memory of its own; the
    // explicit length keeps embedded zero bytes.
    wxMemoryOutputStream copy;
    copy.Write(data, len);
    self->SetCleartextPreamble(new wxMemoryInputStream(copy)); // copies the bytes
    return 0;
}

int NewClientLua(lua_State* L)
{
    // The class is called like a function, and Lua then puts the called table first. Once it is
    // removed, the context is argument 1 and the error-reporting flag argument 2, the indexes used
    // below.
    if (lua_gettop(L) > 0) lua_remove(L, 1); // the class table
    return slb::Guard(L, [](lua_State* S) -> int {
        const CSSLContext* context = SslContextAt(S, 1);
        const bool reportErrors = lua_toboolean(S, 2) != 0;
        std::unique_ptr<CHTTPClient> client(new ScriptHttpClient(context, reportErrors));
        // The object is pushed as a CHTTPClient, the type under which the methods look it up. The
        // unique_ptr still owns it during the push and deletes it if that fails; release comes
        // only after the userdata has taken over.
        if (!slb::PushOwned<CHTTPClient>(S, client.get())) return -1;
        client.release();
        return 1;
    });
}

// ---- SLB.http.Server ----

int NewServerLua(lua_State* L)
{
    if (lua_gettop(L) > 0) lua_remove(L, 1); // the class table
    return slb::Guard(L, [](lua_State* S) -> int {
        // Ownership passes as for the client: the pointer is given up only after a successful
        // push. The context is the one argument read.
        std::unique_ptr<CHTTPServer> server(new ScriptHttpServer(SslContextAt(S, 1)));
        if (!slb::PushOwned<CHTTPServer>(S, server.get())) return -1;
        server.release();
        return 1;
    });
}

// The certificate, key and client-CA arguments from `first` on: each present and nil or a
// live non-constant object of its class.
bool HandshakeObjects(lua_State* L, int first, CSSLCert*& cert, CEvpPkey*& key, CSSLCert*& clientCA)
{
    const int top = lua_gettop(L);
    struct Slot {
        int idx;
        const char* text;
    } const slots[3] = {{first, "Invalid object - ssl.Cert expected"},
                        {first + 1, "Invalid object - ssl.EvpPkey expected"},
                        {first + 2, "Invalid object - ssl.Cert expected"}};
    void* found[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        const int idx = slots[i].idx;
        // The three arguments must be passed even when unused: a slot past the top is an error, an
        // explicit nil is not. With first = 3, a call that ends at argument 2 fails for argument
        // 3, while three trailing nils pass and give three null pointers.
        if (idx > top) {
            slb::FailArg(idx, slots[i].text);
            return false;
        }
        if (lua_isnil(L, idx)) continue;
        bool isConst = false;
        // Slot 1 is the key, the other two are certificates. Each pointer goes through void* from
        // exactly the type it is cast back to below, which the round trip requires.
        void* object = (i == 1) ? static_cast<void*>(slb::Get<CEvpPkey>(L, idx, &isConst))
                                : static_cast<void*>(slb::Get<CSSLCert>(L, idx, &isConst));
        if (!object || isConst) {
            slb::FailArg(idx, slots[i].text);
            return false;
        }
        found[i] = object;
    }
    // The caller's pointers are written only after all three slots have passed, so a refused
    // argument leaves them as they were.
    cert = static_cast<CSSLCert*>(found[0]);
    key = static_cast<CEvpPkey*>(found[1]);
    clientCA = static_cast<CSSLCert*>(found[2]);
    return true;
}

// role: 0 server, 1 client, -1 from argument 2.
template <int kRole>
int HandshakeInner(lua_State* L, CHTTPServer* self)
{
    // With the role fixed by the template, the name is argument 2 and the objects are 3 to 5. With
    // kRole -1 the role takes argument 2, and everything after it moves up by one: name 3, objects
    // 4 to 6.
    int nameIdx = 2;
    bool clientRole = kRole == 1;
    if (kRole < 0) {
        clientRole = lua_toboolean(L, 2) != 0;
        nameIdx = 3;
    }
    CSSLCert* cert = nullptr;
    CEvpPkey* key = nullptr;
    CSSLCert* clientCA = nullptr;
    if (!HandshakeObjects(L, nameIdx + 1, cert, key, clientCA)) return -1;
    // A nil name is allowed and becomes an empty string; the value is not otherwise checked for
    // its type here.
    const wxString name = lua_isnoneornil(L, nameIdx) ? wxString() : LuaToWxString(L, nameIdx);
    bool timedOut = false;
    wxString errorText;
    const bool ok = self->HandshakeSSL(clientRole, name, cert, key, clientCA, &timedOut, &errorText);
    // A failed handshake raises no error: the script gets false, whether it timed out, and the
    // error text. Only bad arguments or a failed push end in -1.
    lua_pushboolean(L, ok);
    lua_pushboolean(L, timedOut);
    if (!slb::PushText(L, errorText)) return -1;
    return 3;
}

} // namespace

void DefineHttpClass(lua_State* L)
{
    slb::Class<CHTTP> c(L, "SLB.http", DefineHttpClass);
    c.Method("AddHTTPHeader", [](CHTTP& self, const wxString& name, const wxString& value) { self.AddHTTPHeader(name, value); })
        .Method("Disconnect", &CHTTP::Disconnect)
        .Method("GetCipher", &CHTTP::GetCipher)
        .CFunction("GetContext", &KitTextMethod<&GetContextInner>)
        .CFunction("GetOutgoingHeader", &GetOutgoingHeaderLua)
        .CFunction("GetPeerCertificate", &OwnMethod<CHTTP, &GetPeerCertificateInner>)
        .Method("GetReceivedContentLength", &CHTTP::GetReceivedContentLength)
        .Method("GetReceivedHeader", [](const CHTTP& self, const wxString& name) { return self.GetReceivedHeader(name); })
        .CFunction("GetReceivedHeaders", &GetReceivedHeadersLua)
        .Method("GetUserAgent", [](const CHTTP& self) { return self.GetUserAgent(); })
        .Method("IsConnected", &CHTTP::IsConnected)
        .CFunction("IsCompressionDisabled", &OwnMethod<CHTTP, &IsCompressionDisabledInner>)
        .CFunction("ReadContent", &OwnMethod<CHTTP, &ReadContentInner>)
        .Method("ReadHeaders", &CHTTP::ReadHeaders)
        .Method("RemoveHTTPHeader", &CHTTP::RemoveHTTPHeader)
        .Method("SetSocketTimeout", &CHTTP::SetSocketTimeout)
        .Method("SetSocketTimeoutWithoutLimit", &CHTTP::SetSocketTimeoutWithoutLimit)
        .Method("SetUserAgent", &CHTTP::SetUserAgent)
        .CFunction("SplitURL", &SplitURLLua);
    // The text tables are built on the first definition in a state only. A repeated call skips
    // them, so a table that a script already holds remains the one in the class.
    if (c.IsNew()) {
        const int mt = c.Metatable();
        SetTextTable(L, mt, "Encoding",
                     {{"Deflate", &CHTTP::m_EncodingDeflate},
                      {"Gzip", &CHTTP::m_EncodingGzip},
                      {"Identity", &CHTTP::m_EncodingIdentity}});
        SetTextTable(L, mt, "Header",
                     {{"AcceptEncoding", &CHTTP::m_HeaderAcceptEncoding},
                      {"Authorization", &CHTTP::m_HeaderAuthorization},
                      {"Connection", &CHTTP::m_HeaderConnection},
                      {"ContentEncoding", &CHTTP::m_HeaderContentEncoding},
                      {"ContentLength", &CHTTP::m_HeaderContentLength},
                      {"ContentType", &CHTTP::m_HeaderContentType},
                      {"VykUserdataPrefix", &CHTTP::m_HeaderVykUserdataPrefix},
                      {"ProxyAuthorization", &CHTTP::m_HeaderProxyAuthorization},
                      {"TransferEncoding", &CHTTP::m_HeaderTransferEncoding},
                      {"UserAgent", &CHTTP::m_HeaderUserAgent}});
    }
    // These are the values SplitURL returns as its third result, so scripts can compare by name
    // and not by number.
    c.ConstantTable("ipMethod", {{"normal", CHTTP::normal},
                                 {"v4addr", CHTTP::v4addr},
                                 {"v6addr", CHTTP::v6addr},
                                 {"future", CHTTP::future}});
}

void DefineHttpClientClass(lua_State* L)
{
    slb::Class<CHTTPClient> c(L, "SLB.http.Client", DefineHttpClientClass);
    // The methods of SLB.http come through the base. Detach is a member of CHTTP as well, yet it
    // is offered on the client class and not on the base or the server.
    c.Base<CHTTP>(DefineHttpClass)
        .CallOperator(&NewClientLua)
        .CFunction("Connect", &OwnMethod<CHTTPClient, &ConnectInner>)
        .Method("Detach", &CHTTP::Detach)
        .Method("GetReceivedStatus", &CHTTPClient::GetReceivedStatus)
        .Method("GetReceivedStatusString", [](const CHTTPClient& self) { return self.GetReceivedStatusString(); })
        .Method("Get",
                [](CHTTPClient& self, lua_State* L, const wxString& url, wxOutputStream& out, bool disconnectAfter) {
                    // The index is the stream's place in the script's call: the object is 1, the
                    // URL 2 and the output 3; the lua_State parameter takes no place. The result
                    // is computed before the pin is released, so the pin covers the whole
                    // transfer.
                    ArgPins pins(L, 3);
                    return self.Get(url, out, disconnectAfter);
                })
        .Method("Post",
                [](CHTTPClient& self, lua_State* L, const wxString& url, wxInputStream& body, wxOutputStream& out,
                   bool disconnectAfter) {
                    // Both streams may run script callbacks during the transfer, so both are
                    // pinned: the body at 3 and the output at 4. Adding a parameter before them
                    // means changing these numbers too.
                    ArgPins pins(L, 3, 4);
                    return self.Post(url, body, out, disconnectAfter);
                })
        .Method("Put",
                [](CHTTPClient& self, lua_State* L, const wxString& url, wxInputStream& body, wxOutputStream& out,
                   bool disconnectAfter) {
                    // The argument order is that of Post, hence the same two indexes.
                    ArgPins pins(L, 3, 4);
                    return self.Put(url, body, out, disconnectAfter);
                })
        .CFunction("SetCleartextPreamble", &OwnMethod<CHTTPClient, &SetCleartextPreambleInner>)
        .Method("SetProxy", &CHTTPClient::SetProxy)
        .Method("Probe", &CHTTPClient::Probe)
        .CFunction("IsHostInfoAvailable", &OwnMethod<CHTTPClient, &IsHostInfoAvailableInner>);
}

// AcceptSSL, ConnectSSL and HandshakeSSL share one body: the first two fix the TLS role to server
// and client, the third reads it from the script. A server object can thus also take the client's
// side of a handshake.
void DefineHttpServerClass(lua_State* L)
{
    slb::Class<CHTTPServer> c(L, "SLB.http.Server", DefineHttpServerClass);
    c.Base<CHTTP>(DefineHttpClass)
        .CallOperator(&NewServerLua)
        .Method("Accept", &CHTTPServer::Accept)
        .CFunction("AcceptSSL", &OwnMethod<CHTTPServer, &HandshakeInner<0>>)
        .CFunction("ConnectSSL", &OwnMethod<CHTTPServer, &HandshakeInner<1>>)
        .CFunction("HandshakeSSL", &OwnMethod<CHTTPServer, &HandshakeInner<-1>>)
        .Method("GetReceivedCommand", [](const CHTTPServer& self) { return self.GetReceivedCommand(); })
        .Method("GetReceivedCommandURL", [](const CHTTPServer& self) { return self.GetReceivedCommandURL(); })
        .Method("ReadCommand", &CHTTPServer::ReadCommand)
        .Method("Respond",
                [](CHTTPServer& self, lua_State* L, int status, const wxString& reason, wxInputStream& body) {
                    // Status is 2 and reason 3, which puts the body at 4. RespondSimple sends no
                    // stream and so needs no pin.
                    ArgPins pins(L, 4);
                    return self.Respond(status, reason, body);
                })
        .Method("RespondSimple", [](CHTTPServer& self, int status, const wxString& reason) { return self.Respond(status, reason); })
        .Method("ShouldCloseConnection", &CHTTPServer::ShouldCloseConnection);
}

void HttpClassesLua_Define(lua_State* L)
{
    // The stream, certificate, key and context classes the members take and give.
    DefineInputStreamClass(L);
    DefineOutputStreamClass(L);
    DefineSslCertClass(L);
    DefineEvpPkeyClass(L);
    DefineSslContextClass(L);
    // Each of the five definers above left one metatable, so a definer added to that list has to
    // raise this count.
    lua_pop(L, 5);
    // The base class is defined before the two that derive from it, and each metatable is popped
    // at once, which leaves the caller's stack as it was.
    DefineHttpClass(L);
    lua_pop(L, 1);
    DefineHttpClientClass(L);
    lua_pop(L, 1);
    DefineHttpServerClass(L);
    lua_pop(L, 1);
}

} // namespace VykCore
