// The binding kit's non-template part: class records, object userdata, finaliser,
// namespaces, pending errors and enumerations.
#include "slb/Slb.h"
#include <cxxabi.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace VykPlatform {
namespace slb {

namespace {

// Never deleted, so code that still runs during static destruction can take the lock.
std::recursive_mutex& KitLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// The error text waits here until RaisePending. C++ frames can thus return and destroy their
// locals before Lua's raise jumps across the stack.
thread_local std::string t_pendingError;
thread_local int t_pendingArg = 0; // > 0: the error is an argument error of that argument

// Registry key of the table that maps class records (light userdata) to metatables.
char s_metatablesKey;

// Bounds the recursion, so a cycle among the base links ends in "not found".
constexpr int kMaxDepth = 64;

// Searches the graph of base classes depth first and returns the object's address as seen from
// target, or null when target is not among the bases. The address has to be adjusted link by link,
// because with multiple inheritance a base can lie at another offset than the object itself.
void* UpcastTo(const ClassInfo* from, void* object, const ClassInfo* target, int depth)
{
    if (from == target) return object;
    if (!from || depth > kMaxDepth) return nullptr;
    for (const ParentLink& link : from->parents) // a direct base: no search
        if (link.base == target) return link.upcast(object);
    for (const ParentLink& link : from->parents) {
        // The pointer is converted before the descent, so each link's upcast receives a pointer to
        // the class it was made for.
        void* p = UpcastTo(link.base, link.upcast(object), target, depth + 1);
        if (p) return p;
    }
    return nullptr;
}

// Searches the base class tables (upvalue 1, an array) for the key (argument 2).
int IndexBases(lua_State* L)
{
    // Bases are tried in the order they were added, so the first one wins when several define the
    // same key. lua_gettable follows metamethods, which carries the search on into the bases of
    // each base.
    const int n = int(lua_rawlen(L, lua_upvalueindex(1)));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, lua_upvalueindex(1), i);
        lua_pushvalue(L, 2);
        lua_gettable(L, -2);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 2);
    }
    return 0;
}

// Each PushEnum makes a new box, so equal values are different userdata and compare equal only
// through this metamethod.
int EnumEq(lua_State* L)
{
    const lua_Integer* a = static_cast<const lua_Integer*>(lua_touserdata(L, 1));
    const lua_Integer* b = static_cast<const lua_Integer*>(lua_touserdata(L, 2));
    lua_pushboolean(L, a && b && *a == *b);
    return 1;
}

} // namespace

// Returns the one record of a type in this process, creating it on first request. Records are
// never freed, so the pointer can be kept and used as a key.
ClassInfo* ClassInfoFor(const std::type_info& type)
{
    struct Entry {
        const std::type_info* type;
        std::unique_ptr<ClassInfo> info;
    };
    static auto* records = new std::multimap<std::string, Entry>;
    std::lock_guard<std::recursive_mutex> guard(KitLock());
    const std::string name = type.name();
    auto range = records->equal_range(name);
    // Different types can have the same name, such as types local to two modules, so the type_info
    // comparison decides among the records of one name.
    for (auto it = range.first; it != range.second; ++it)
        if (*it->second.type == type) return it->second.info.get();
    Entry entry{&type, std::unique_ptr<ClassInfo>(new ClassInfo)};
    entry.info->typeName = name;
    // Taken before entry is moved into the map; the move hands over ownership but leaves the
    // record at its address.
    ClassInfo* info = entry.info.get();
    records->emplace(name, std::move(entry));
    return info;
}

// A non-empty luaName is the sign that a class is bound: NewObject refuses a record without one.
// DestroyDead later chooses between the two destroy functions by the way the object is stored.
void BeginClass(ClassInfo* info, const char* luaName, Definer define, void (*destroyInside)(void*),
                void (*deleteOwned)(void*))
{
    std::lock_guard<std::recursive_mutex> guard(KitLock());
    if (!info->luaName.empty()) return; // the first definition in the process fixes the record
    info->luaName = luaName;
    info->define = define;
    info->destroyInside = destroyInside;
    info->deleteOwned = deleteOwned;
}

void BindEnumName(ClassInfo* info, const char* enumName)
{
    std::lock_guard<std::recursive_mutex> guard(KitLock());
    // A name set here also makes a later BeginClass on the same record return without effect.
    if (info->luaName.empty()) info->luaName = enumName;
}

// A base already linked is skipped, so defining the class again for another interpreter does not
// lengthen the list. The order of the calls is the order in which UpcastTo searches.
void AddParent(ClassInfo* info, const ClassInfo* base, void* (*upcast)(void*))
{
    std::lock_guard<std::recursive_mutex> guard(KitLock());
    for (const ParentLink& link : info->parents)
        if (link.base == base) return;
    info->parents.push_back(ParentLink{base, upcast});
}

// The address of this function doubles as the mark of the kit's own userdata: HeaderAt accepts a
// block only when its convert field points here.
void* ConvertObject(const ObjectHeader* header, const ClassInfo* target)
{
    if (!header || !header->object) return nullptr;
    return UpcastTo(header->parents, header->object, target, 0);
}

ObjectHeader* HeaderAt(lua_State* L, int idx)
{
    if (lua_type(L, idx) != LUA_TUSERDATA) return nullptr;
    // Must come before convert is read, since a userdata of another library may be smaller than a
    // header.
    if (lua_rawlen(L, idx) < sizeof(ObjectHeader)) return nullptr;
    ObjectHeader* h = static_cast<ObjectHeader*>(lua_touserdata(L, idx));
    if (h->convert != &ConvertObject) return nullptr;
    return h;
}

void* ObjectOf(const ObjectHeader* h, const ClassInfo* target, bool* isConst)
{
    if (isConst) *isConst = false;
    // Finalise sets kDead on an object that running calls still pin, so no later lookup gets hold
    // of it while it waits to be destroyed.
    if (!h || (h->flags & kDead) || !h->object) return nullptr;
    void* p = UpcastTo(h->parents, h->object, target, 0); // h->convert is ConvertObject (HeaderAt)
    if (p && isConst) *isConst = (h->flags & kStorageMask) == kConstPointer;
    return p;
}

// The header is returned even when *object becomes null, which lets a caller tell a value foreign
// to the kit from an object that is dead or of the wrong class.
ObjectHeader* SelfAt(lua_State* L, int idx, const ClassInfo* target, void** object, bool* isConst)
{
    ObjectHeader* h = HeaderAt(L, idx);
    *object = ObjectOf(h, target, isConst);
    return h;
}

void* ObjectAt(lua_State* L, int idx, const ClassInfo* target, bool* isConst)
{
    return ObjectOf(HeaderAt(L, idx), target, isConst);
}

// Pushes the table, creating it on first use. It sits in the registry, so each Lua state has its
// own.
static void PushMetatableTable(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &s_metatablesKey);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &s_metatablesKey);
}

// On true the stack has grown by exactly the metatable; on false it is as before. A class not yet
// defined in this Lua state is defined now, by the function stored in its record.
bool PushMetatable(lua_State* L, const ClassInfo* info)
{
    PushMetatableTable(L);
    lua_rawgetp(L, -1, info);
    lua_remove(L, -2);
    if (lua_istable(L, -1)) return true;
    lua_pop(L, 1);
    Definer define = nullptr;
    {
        // The lock covers only the read of the pointer. define works on the Lua state and may
        // raise, and a jump past the guard could leave the lock held.
        std::lock_guard<std::recursive_mutex> guard(KitLock());
        define = info->define;
    }
    if (!define) return false;
    define(L); // leaves the metatable on the stack
    return true;
}

// Can raise a Lua error, for an unbound class or for lack of memory; TryNewObject is the form for
// callers that must not be jumped over.
ObjectHeader* NewObject(lua_State* L, const ClassInfo* info, size_t size, size_t align)
{
    if (info->luaName.empty()) luaL_error(L, "class %s is not bound to Lua", info->typeName.c_str());
    if (align < alignof(void*)) align = alignof(void*);
    // The extra align bytes leave room to move the object up to its boundary behind the header.
    void* ud = lua_newuserdata(L, sizeof(ObjectHeader) + align + size);
    ObjectHeader* h = static_cast<ObjectHeader*>(ud);
    h->flags = 0;
    h->pins = 0;
    h->className = info->luaName.c_str();
    h->convert = &ConvertObject;
    h->parents = info;
    const uintptr_t start = reinterpret_cast<uintptr_t>(ud) + sizeof(ObjectHeader);
    // Rounds up to a multiple of align, which must be a power of two: with align 16, a start of
    // 0x1008 becomes 0x1010.
    h->object = reinterpret_cast<void*>((start + align - 1) & ~uintptr_t(align - 1));
    // Attached last, because from then on the collector may call Finalise, which reads the header.
    if (PushMetatable(L, info)) lua_setmetatable(L, -2);
    return h;
}

namespace {

struct ProtectJob {
    void (*fn)(lua_State*, void*);
    void* ctx;
};

// The protected step: argument 1 is the job; what the job pushes is the result.
int ProtectStep(lua_State* L)
{
    // The job runs in a C frame of its own and cannot reach the caller's stack slots by index, so
    // its input has to come through ctx. With the job pointer removed, whatever is on the stack at
    // the end was pushed by fn.
    const ProtectJob* job = static_cast<const ProtectJob*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    job->fn(L, job->ctx);
    return lua_gettop(L);
}

// The error value on top of the stack becomes the pending error (read without converting it,
// which could raise) and is popped.
void TakeError(lua_State* L)
{
    if (lua_type(L, -1) == LUA_TSTRING)
        Fail(lua_tostring(L, -1));
    else
        FailFormat("error object is a %s value", lua_typename(L, lua_type(L, -1)));
    lua_pop(L, 1);
}

struct BytesJob {
    const char* data;
    size_t size;
};

void PushBytesStep(lua_State* L, void* ctx)
{
    const BytesJob* job = static_cast<const BytesJob*>(ctx);
    lua_pushlstring(L, job->data, job->size);
}

struct ObjectJob {
    const ClassInfo* info;
    size_t size;
    size_t align;
    ObjectHeader* header;
};

void NewObjectStep(lua_State* L, void* ctx)
{
    ObjectJob* job = static_cast<ObjectJob*>(ctx);
    // The userdata stays on the stack as the step's result, while its header travels back through
    // the job.
    job->header = NewObject(L, job->info, job->size, job->align);
}

} // namespace

// Runs fn so that a Lua error becomes a false result. On success the values fn pushed are on top
// of the caller's stack; on failure nothing is added and the error is pending.
bool Protect(lua_State* L, void (*fn)(lua_State*, void*), void* ctx)
{
    // lua_checkstack reports a lack of room by its result instead of raising, so it can be called
    // outside the protected part.
    if (!lua_checkstack(L, 3)) {
        Fail("stack overflow");
        return false;
    }
    ProtectJob job{fn, ctx};
    lua_pushcfunction(L, &ProtectStep); // a light C function and a light userdata: no allocation
    lua_pushlightuserdata(L, &job);
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != LUA_OK) {
        TakeError(L);
        return false;
    }
    return true;
}

bool PushBytes(lua_State* L, const char* data, size_t size)
{
    // A null pointer becomes the empty string, whatever size says.
    BytesJob job{data ? data : "", data ? size : 0};
    return Protect(L, &PushBytesStep, &job);
}

bool PushText(lua_State* L, const wxString& text)
{
    // Converted into a buffer of its own, never through the string's conversion cache: that
    // cache is not safe from two threads at once, and constant strings shared by every
    // interpreter (class constants, header names) are pushed by many threads.
    size_t len = 0;
    const wxCharBuffer utf8 = wxConvUTF8.cWC2MB(text.wc_str(), text.length(), &len);
    // Text that cannot be converted is pushed as an empty string, so the caller still finds one
    // value on the stack.
    if (!utf8.data()) return PushBytes(L, "", 0);
    return PushBytes(L, utf8.data(), len);
}

bool PushCString(lua_State* L, const char* s)
{
    if (!s) {
        // Pushing nil allocates nothing and needs no protected call.
        lua_pushnil(L);
        return true;
    }
    return PushBytes(L, s, std::strlen(s));
}

// On null nothing has been pushed and the reason is pending.
ObjectHeader* TryNewObject(lua_State* L, const ClassInfo* info, size_t size, size_t align)
{
    ObjectJob job{info, size, align, nullptr};
    if (!Protect(L, &NewObjectStep, &job)) return nullptr;
    return job.header;
}

bool PushObjectPointer(lua_State* L, const ClassInfo* info, const void* object, uint32_t flags)
{
    if (!object) {
        lua_pushnil(L);
        return true;
    }
    // Size 0: the userdata is only a header that refers to an object living elsewhere.
    ObjectHeader* h = TryNewObject(L, info, 0, alignof(void*));
    if (!h) return false;
    // The const is dropped for storage; kConstPointer in flags is what keeps the fact, and
    // ObjectOf reports it from there.
    h->object = const_cast<void*>(object);
    h->flags = flags;
    return true;
}

namespace {

struct HandleRecord {
    const char* type; // HandleType name
    bool owned;
    std::vector<const ObjectHeader*> lenders; // empty: lent by no object (lives on)
};

std::mutex& HandleLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::unordered_map<const void*, HandleRecord>& Handles()
{
    static auto* handles = new std::unordered_map<const void*, HandleRecord>;
    return *handles;
}

// Removes a dying object from all records. With the lenders A and B, forgetting A leaves the
// handle known through B, and forgetting B then erases it.
void ForgetLent(const ObjectHeader* lender)
{
    std::lock_guard<std::mutex> guard(HandleLock());
    auto& handles = Handles();
    for (auto it = handles.begin(); it != handles.end();) {
        auto& lenders = it->second.lenders;
        const size_t before = lenders.size();
        for (size_t i = 0; i < lenders.size();) {
            if (lenders[i] == lender) {
                // Order does not matter, so the last entry fills the gap; i stays put because the
                // moved entry has not been tested yet.
                lenders[i] = lenders.back();
                lenders.pop_back();
            } else {
                ++i;
            }
        }
        // A record that had no lender from the start is kept, which is why the earlier count
        // matters.
        if (before > 0 && lenders.empty())
            it = handles.erase(it);
        else
            ++it;
    }
}

bool SameType(const char* a, const char* b)
{
    // The same type name can have different addresses in different modules, so the texts are
    // compared when the pointers differ. Two nulls count as equal.
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

} // namespace

// Enters an address as a known handle or merges the call into its record. While the type stays the
// same, ownership once recorded is not taken back, and the record's life can only be extended. A
// different type replaces the record entirely, its lenders included.
void RecordHandle(const void* p, const char* typeName, bool owned, ObjectHeader* lender)
{
    if (!p) return;
    std::lock_guard<std::mutex> guard(HandleLock());
    auto& handles = Handles();
    auto it = handles.find(p);
    if (it == handles.end() || !SameType(it->second.type, typeName)) {
        // new, or the address now holds something else
        HandleRecord record{typeName, owned, {}};
        if (lender) record.lenders.push_back(lender);
        handles[p] = std::move(record);
        return;
    }
    HandleRecord& record = it->second;
    record.owned = record.owned || owned;
    if (record.lenders.empty()) return; // lent by no object: stays
    // Without a lender the handle depends on no object any more; the emptied list keeps ForgetLent
    // from erasing it.
    if (!lender) {
        record.lenders.clear();
        return;
    }
    for (const ObjectHeader* l : record.lenders)
        if (l == lender) return;
    record.lenders.push_back(lender);
}

// Null passes as a handle of any type and counts as not owned. With a null typeName, only the
// presence of the address is checked.
bool CheckHandle(const void* p, const char* typeName, bool* owned)
{
    if (owned) *owned = false;
    if (!p) return true;
    std::lock_guard<std::mutex> guard(HandleLock());
    const auto& handles = Handles();
    const auto it = handles.find(p);
    if (it == handles.end()) return false;
    if (typeName && !SameType(it->second.type, typeName)) return false;
    if (owned) *owned = it->second.owned;
    return true;
}

void ForgetHandle(const void* p)
{
    std::lock_guard<std::mutex> guard(HandleLock());
    Handles().erase(p);
}

std::string HandleErrorText(const char* typeName)
{
    std::string name = typeName ? typeName : "void*";
    if (typeName) {
        int status = 0;
        char* readable = abi::__cxa_demangle(typeName, nullptr, nullptr, &status);
        if (readable && status == 0) name = readable;
        // The demangler returns a malloc'ed buffer, or null on failure, which free accepts; name
        // then keeps the raw type name.
        std::free(readable);
    }
    return "Expected a handle of type " + name;
}

int FailHandle(const char* typeName)
{
    // Building the text allocates and may throw. The fixed text takes over then, so that the
    // exception does not leave this function.
    try {
        return Fail(HandleErrorText(typeName).c_str());
    } catch (...) {
        return Fail("Expected a handle of another type");
    }
}

int Finalise(lua_State* L)
{
    // A script can reach __gc through the metatable and call it with some other value, for which
    // HeaderAt gives null.
    ObjectHeader* h = HeaderAt(L, 1);
    if (!h) return 0;
    if (h->pins > 0) {
        h->flags |= kDead; // the last running call destroys it
        return 0;
    }
    DestroyDead(h);
    return 0;
}

void DestroyDead(ObjectHeader* h)
{
    void* object = h->object;
    const uint32_t flags = h->flags;
    // The header is emptied before the destructor runs. A second call, or a destructor that gets
    // back to this userdata, then finds a dead header and does nothing.
    h->object = nullptr;
    h->flags = kDead;
    if (flags & kLent) ForgetLent(h);
    if (!object) return;
    const ClassInfo* info = h->parents;
    // An object built inside the userdata is only destroyed, since its memory belongs to Lua. A
    // pointer is deleted when kOwned is set and otherwise left to its owner.
    if ((flags & kStorageMask) == kInside) {
        if (info->destroyInside) info->destroyInside(object);
    } else if (flags & kOwned) {
        if (info->deleteOwned) info->deleteOwned(object);
    }
}

namespace {

// Sets the pending error; when even that cannot be stored, a short text that needs no memory.
void SetPending(const char* text, size_t size)
{
    try {
        t_pendingError.assign(text, size);
    } catch (...) {
        t_pendingError.clear();
        t_pendingError.shrink_to_fit();
        const char* short_ = "not enough memory";
        if (t_pendingError.capacity() >= std::strlen(short_)) t_pendingError = short_;
    }
    t_pendingArg = 0;
}

} // namespace

// Only stores the text and raises nothing. The result -1 cannot be mistaken for a number of Lua
// results, so a caller can pass it up as the failure sign.
int Fail(const char* text)
{
    if (!text) text = "";
    SetPending(text, std::strlen(text));
    return -1;
}

int FailArg(int arg, const char* text)
{
    Fail(text);
    // Must follow Fail, which resets the argument number to 0.
    t_pendingArg = arg;
    return -1;
}

int FailFormat(const char* format, const char* name)
{
    try {
        std::string text(format);
        // Only the first %s is replaced; this is a plain text search, so other directives stay as
        // written.
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, name ? name : "");
        // The swap cannot throw: the pending text is either replaced completely or, from the
        // handler below, set to the bare format.
        t_pendingError.swap(text);
        t_pendingArg = 0;
    } catch (...) {
        Fail(format);
    }
    return -1;
}

int FailException(std::exception_ptr error)
{
    try {
        // Rethrowing is how the type held by an exception_ptr becomes visible to the handlers.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return Fail(e.what());
    } catch (...) {
        return Fail("unknown C++ exception");
    }
}

// Turns the pending error into a real Lua error and does not return. The int result only allows a
// caller to write "return RaisePending(L)".
int RaisePending(lua_State* L)
{
    lua_pushlstring(L, t_pendingError.data(), t_pendingError.size());
    // Lua has its own copy by now. Text and argument number are cleared before the jump, so they
    // cannot leak into the thread's next error.
    t_pendingError.clear();
    const int arg = t_pendingArg;
    t_pendingArg = 0;
    if (arg > 0) return luaL_argerror(L, arg, lua_tostring(L, -1));
    return lua_error(L);
}

int RaiseText(lua_State* L, const char* text)
{
    lua_pushstring(L, text);
    return lua_error(L);
}

namespace {

// OpenNamespace; a table that the last part needs is made with room for lastFields fields.
int OpenNamespaceSized(lua_State* L, const char* path, int lastFields)
{
    // Walks from the globals table: for "A.B" it finds or creates A, then B inside it, keeping
    // only the current table on the stack. An empty path gives the globals table itself.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const char* part = path;
    while (*part) {
        const char* dot = std::strchr(part, '.');
        const size_t len = dot ? size_t(dot - part) : std::strlen(part);
        lua_pushlstring(L, part, len);
        // Raw access, so a metatable on the globals or on a namespace can neither supply nor
        // refuse a part.
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_createtable(L, 0, dot ? 0 : lastFields);
            lua_pushlstring(L, part, len);
            lua_pushvalue(L, -2);
            // The stack holds parent, new table, key and value, so -4 is the parent; the new table
            // stays behind as the current one.
            lua_rawset(L, -4);
        } else if (!lua_istable(L, -1)) {
            lua_pop(L, 2);
            luaL_error(L, "namespace %s: a part of the path is not a table", path);
        }
        lua_remove(L, -2);
        if (!dot) break;
        part = dot + 1;
    }
    return lua_gettop(L);
}

} // namespace

int OpenNamespace(lua_State* L, const char* path)
{
    return OpenNamespaceSized(L, path, 0);
}

void CloseNamespace(lua_State* L)
{
    lua_pop(L, 1);
}

// Leaves the class's metatable on the stack in either case. True means that it was created by this
// call and has only the basic fields set here.
bool OpenClass(lua_State* L, const char* luaName, ClassInfo* info)
{
    const bool isNew = luaL_newmetatable(L, luaName) != 0;
    const int mt = lua_gettop(L);
    // Entered even when the metatable already exists, so that PushMetatable finds it under this
    // record and does not run the definer again.
    PushMetatableTable(L);
    lua_pushvalue(L, mt);
    lua_rawsetp(L, -2, info);
    lua_pop(L, 1);
    if (!isNew) return false;
    OpenNamespaceSized(L, luaName, info->classFields.load(std::memory_order_relaxed));
    // The class table serves as __index directly, so whatever is put into the namespace table
    // later is visible on objects too.
    lua_pushvalue(L, -1);
    lua_setfield(L, mt, "__index");
    lua_pushstring(L, luaName);
    lua_setfield(L, mt, "__class");
    lua_pushcfunction(L, &Finalise);
    lua_setfield(L, mt, "__gc");
    // The class table needs a metatable of its own, where AddBaseTable and SetCallOperator put
    // their fields.
    if (!lua_getmetatable(L, -1)) {
        lua_newtable(L);
        lua_setmetatable(L, -2);
    } else {
        lua_pop(L, 1);
    }
    CloseNamespace(L);
    return true;
}

void PushClassTable(lua_State* L, int metatable)
{
    // The metatable is the kit's own (no metamethods of its own apply to it).
    lua_pushliteral(L, "__index");
    lua_rawget(L, metatable);
}

// Makes lookups that fail in the class table go on in the base's. Both indexes must be absolute,
// because the pushes here would shift relative ones.
void AddBaseTable(lua_State* L, int metatable, int baseMetatable)
{
    PushClassTable(L, metatable);
    lua_getmetatable(L, -1);
    const int meta = lua_gettop(L);
    lua_getfield(L, meta, "__bases");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, meta, "__bases");
    }
    const int bases = lua_gettop(L);
    const int n = int(lua_rawlen(L, bases));
    lua_getfield(L, baseMetatable, "__index");
    lua_rawseti(L, bases, n + 1);
    if (n == 0) {
        lua_rawgeti(L, bases, 1); // one base: look up in its table directly
    } else {
        // The closure shares the __bases table instead of copying it. From the second base on, it
        // replaces the direct link that the first one installed.
        lua_pushvalue(L, bases);
        lua_pushcclosure(L, &IndexBases, 1);
    }
    lua_setfield(L, meta, "__index");
    lua_pop(L, 3);
}

// __call is set on the metatable of the class table, not of the objects, so a script creates an
// object by calling the class name. Lua passes the class table to f as the first argument.
void SetCallOperator(lua_State* L, int metatable, lua_CFunction f)
{
    PushClassTable(L, metatable);
    lua_getmetatable(L, -1);
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, "__call");
    lua_pop(L, 2);
}

namespace {

struct EnumJob {
    const char* enumName;
    lua_Integer value;
};

void PushEnumStep(lua_State* L, void* ctx)
{
    const EnumJob* job = static_cast<const EnumJob*>(ctx);
    const char* enumName = job->enumName;
    const lua_Integer value = job->value;
    lua_Integer* box = static_cast<lua_Integer*>(lua_newuserdata(L, sizeof(lua_Integer)));
    *box = value;
    // The metatable is registered under the enumeration's name and filled only when new; for a
    // known name the existing one is pushed.
    if (luaL_newmetatable(L, enumName)) {
        lua_pushstring(L, enumName);
        lua_setfield(L, -2, "__class");
        lua_pushcfunction(L, &EnumEq);
        lua_setfield(L, -2, "__eq");
    }
    lua_setmetatable(L, -2);
}

} // namespace

bool PushEnum(lua_State* L, const char* enumName, lua_Integer value)
{
    EnumJob job{enumName, value};
    return Protect(L, &PushEnumStep, &job);
}

bool GetEnum(lua_State* L, int idx, const char* enumName, lua_Integer* value)
{
    // Compares the value's metatable with the one registered under enumName, so a value of another
    // enumeration gives false, without a Lua error and with *value unchanged.
    const lua_Integer* box = static_cast<const lua_Integer*>(luaL_testudata(L, idx, enumName));
    if (!box) return false;
    if (value) *value = *box;
    return true;
}

} // namespace slb
} // namespace VykPlatform
