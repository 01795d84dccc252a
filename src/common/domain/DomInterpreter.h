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

class DomPrivateData;
struct DomValue;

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
bool DomValueIsNumber(const DomValue& v);       // a number, or a string that reads as one
uint32_t DomValueToUnsigned(const DomValue& v);  // a non-number reads as 0; modulo 2^32
int64_t DomValueToInt64(const DomValue& v);      // a non-number reads as 0
bool DomValueToBoolean(const DomValue& v);       // false only for nil and false
std::string DomValueToBytes(const DomValue& v);  // the bytes of a string (empty otherwise)

class VYK_EXPORT IDomInterpreter {
public:
    virtual ~IDomInterpreter();

    // The state itself, for the lua/ faces; null when there is none.
    virtual lua_State* State() const = 0;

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

    // The domain environment, the table of texts at envRef. EnvGetBytes: whether name is in
    // it (its bytes in value). EnvSet: replaces it whole (envRef then names the new table).
    virtual bool EnvGetBytes(const int& envRef, const std::string& name, std::string& value) = 0;
    virtual bool EnvSet(int& envRef, const std::vector<std::pair<std::string, std::string>>& entries) = 0;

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
