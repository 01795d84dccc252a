#pragma once
// The domain's own interpreter "Dom.Lua", as the domain sees it. The domain passes lua_State
// pointers on without looking into them; the interpreter lives in lua/, which installs the
// factory at library start-up. Every operation is called under the body's Lua lock (or takes
// it), as before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "platform/Export.h"
struct lua_State;
class MapStringToString;
class wxString;

namespace VykCore {

class CZipLoader;
class DomPrivateData;
struct DomValue;

// The tables of the state that the lua/ faces reach by registry reference.
enum class DomRef { Settings, Environment, SharedTables };

// The object an operation calls into, made once per domain and kept by registry reference.
struct DomObjectSpec {
    const char* chunk;      // returns the object
    const char* chunkName;  // chunk name of that run
    const char* global;     // global of "Dom.Lua" set to the object
    const char* initName;   // operation named in the "unexpected object type" line
};

// One argument of an object call.
struct DomBridgeArg {
    enum Kind { Text, Boolean, Number } kind;
    const std::string* text;
    bool boolean;
    double number;
    static DomBridgeArg Str(const std::string& s) { return {Text, &s, false, 0}; }
    static DomBridgeArg Bool(bool b) { return {Boolean, nullptr, b, 0}; }
    static DomBridgeArg Num(double n) { return {Number, nullptr, false, n}; }
};

// How an object call reaches its function.
enum class DomCallMode {
    Field,           // object.field(args...): raw field, plain call
    Method,          // object:field(args...): ordinary field access, the object first
    MethodIfPresent  // the same, where an object without that method gives nil results
};

// Readings of an object call's results, as the callers' contracts state them.
VYK_EXPORT bool DomValueIsNumber(const DomValue& v);       // a number, or a string that reads as one
VYK_EXPORT uint32_t DomValueToUnsigned(const DomValue& v);  // a non-number reads as 0; modulo 2^32
VYK_EXPORT int64_t DomValueToInt64(const DomValue& v);      // a non-number reads as 0
VYK_EXPORT bool DomValueToBoolean(const DomValue& v);       // false only for nil and false
VYK_EXPORT std::string DomValueToBytes(const DomValue& v);  // the bytes of a string (empty otherwise)

class VYK_EXPORT IDomInterpreter {
public:
    virtual ~IDomInterpreter();

    // The state itself, for the lua/ faces; null when there is none. Top: its stack height
    // (DomLuaLock checks it). Ref: the registry reference of one of its tables.
    virtual lua_State* State() const = 0;
    virtual int Top() const = 0;
    virtual int Ref(DomRef which) const = 0;

    // Variables: the table "settings" of the state. ReadValue: whether the variable exists
    // (its value in out, type Other for a value of another Lua type). StoreValue: stores the
    // value (nil removes the variable) and, when packagePaths, applies "app.path.bin",
    // "app.lua.path" and "app.lua.cpath" to the package paths. PushInto: pushes v onto the
    // state to (boolean, light userdata, number or string, nil otherwise; a string that cannot
    // be made becomes nil). CompareAndSwap and GetSettings as DomPrivateData's.
    virtual bool ReadValue(const char* name, size_t length, DomValue& out) = 0;
    virtual bool StoreValue(const char* name, size_t length, const DomValue& value, bool packagePaths) = 0;
    virtual bool PushInto(lua_State* to, const DomValue& v) = 0;
    virtual bool TestAndSet(const char* name, bool value) = 0;
    virtual bool CompareAndSwap(const char* name, lua_State* from, int expectedIdx, int newIdx) = 0;
    virtual std::string GetSettings() = 0;
    // The zip module loader over the archives (made at most once, by the body), installed in
    // the state; it dies with the state. ZipLoader: it, or null before.
    virtual CZipLoader* MakeZipLoader(const std::string& archives) = 0;
    virtual CZipLoader* ZipLoader() const = 0;

    // Loads the object into ref unless it is loaded already (ref not -2). Lua lock held.
    // A failed load leaves ref at -2, so that the next operation tries again.
    virtual bool LoadObject(const DomObjectSpec& spec, int& ref) = 0;
    // Takes the Lua lock, loads the object and calls one function of it, protected with the
    // interpreter's traceback handler; a Lua error is logged as "DomPrivateData::<opName>()
    // - <error>". True when the call returned; its nresults results are then in results
    // (strings by their bytes; numbers that strings read as, too). The stack is left as found.
    virtual bool CallObject(const DomObjectSpec& spec, int& ref, const char* opName, const char* field,
                            DomCallMode mode, const DomBridgeArg* args, int nargs, DomValue* results,
                            int nresults) = 0;

    // The security configuration, kept by the object of "vyk.Config.Base" (its reference in
    // ref; ConfigSet makes it). As DomPrivateData's members of these names, which take the Lua
    // lock and call these. ConfigGetXmlText: the bytes of the Fetch_Xml result (whole: every
    // byte; otherwise up to the first NUL); op names the operation in the log.
    virtual bool ConfigSet(int& ref, const std::string& xml) = 0;
    virtual std::string ConfigGet(int& ref, const std::string& path) = 0;
    virtual bool ConfigGetAttribute(int& ref, const std::string& path, const std::string& attribute,
                                    std::string& value) = 0;
    virtual bool ConfigGetAttributes(int& ref, const std::string& path, MapStringToString& attributes) = 0;
    virtual bool ConfigGetXmlText(int& ref, const std::string& path, const char* op, bool whole,
                                  std::string& out) = 0;
    virtual bool ConfigIsEmpty(int& ref) = 0;

    // The domain environment, a table of texts. EnvGetBytes: whether name is in it (its bytes
    // in value). EnvSet: replaces it whole; false (the old one kept) when the new one cannot
    // be made.
    virtual bool EnvGetBytes(const std::string& name, std::string& value) = 0;
    virtual bool EnvSet(const std::vector<std::pair<std::string, std::string>>& entries) = 0;

    // Shared tables, between the caller's state from and the domain state (see
    // DomPrivateData::TableStatus; the values are those of that enum).
    virtual int TableInit(lua_State* from, int nameIdx, int tableIdx, std::string* error) = 0;
    virtual int TableNewindex(lua_State* from, int nameIdx, int keyIdx, int valueIdx, std::string* error) = 0;
    virtual int TableIndex(lua_State* from, int nameIdx, int keyIdx, std::string* error) = 0;
    virtual int TableKeys(lua_State* from, int nameIdx, std::string* error) = 0;
    virtual int TableLen(lua_State* from, int nameIdx, std::string* error) = 0;

    // Collects the state's garbage and logs its dump under mask.
    virtual void DumpState(const wxString& mask, bool globals, bool traceback, bool locals) = 0;
};

// Installs the maker of a body's interpreter (lua/ does, at library start-up). Without one
// a body gets an interpreter whose every operation fails (logged once).
VYK_EXPORT void SetDomInterpreterFactory(IDomInterpreter* (*factory)(DomPrivateData& body));
// The interpreter for a new body, from the installed factory.
IDomInterpreter* NewDomInterpreter(DomPrivateData& body);

} // namespace VykCore
