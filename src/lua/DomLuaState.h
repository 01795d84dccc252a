#pragma once
// The domain's interpreter "Dom.Lua" behind IDomInterpreter: the object calls, the shared
// tables and the dump of the state. Made for each domain body by the factory this floor
// installs at library start-up.
#include "common/domain/DomInterpreter.h"
#include <string>
struct lua_State;

namespace VykCore {

class DomPrivateData;

class CDomLuaState final : public IDomInterpreter {
public:
    explicit CDomLuaState(DomPrivateData& body);
    ~CDomLuaState() override;
    CDomLuaState(const CDomLuaState&) = delete;
    CDomLuaState& operator=(const CDomLuaState&) = delete;

    lua_State* State() const override;
    bool LoadObject(const DomObjectSpec& spec, int& ref) override;
    bool CallObject(const DomObjectSpec& spec, int& ref, const char* opName, const char* field, DomCallMode mode,
                    const DomBridgeArg* args, int nargs, DomValue* results, int nresults) override;

    // Configuration and environment (lua/DomConfigState.cpp).
    bool ConfigSet(int& ref, const std::string& xml) override;
    std::string ConfigGet(int& ref, const std::string& path) override;
    bool ConfigGetAttribute(int& ref, const std::string& path, const std::string& attribute,
                            std::string& value) override;
    bool ConfigGetAttributes(int& ref, const std::string& path, MapStringToString& attributes) override;
    bool ConfigGetXmlText(int& ref, const std::string& path, const char* op, bool whole, std::string& out) override;
    bool ConfigIsEmpty(int& ref) override;
    bool EnvGetBytes(const int& envRef, const std::string& name, std::string& value) override;
    bool EnvSet(int& envRef, const std::vector<std::pair<std::string, std::string>>& entries) override;

    // Shared tables (lua/DomSharedTables.cpp).
    int TableInit(lua_State* from, int nameIdx, int tableIdx, std::string* error) override;
    int TableNewindex(lua_State* from, int nameIdx, int keyIdx, int valueIdx, std::string* error) override;
    int TableIndex(lua_State* from, int nameIdx, int keyIdx, std::string* error) override;
    int TableKeys(lua_State* from, int nameIdx, std::string* error) override;
    int TableLen(lua_State* from, int nameIdx, std::string* error) override;

    void DumpState(const wxString& mask, bool globals, bool traceback, bool locals) override;

private:
    // Logs the out-of-stack warning with the domain's id.
    void WarnNoStackRoom();
    // TableIndex (keys false: the value at keyIdx of the named table) and TableKeys (keys
    // true: the table's key list), copied out onto from.
    int TableCopyOut(lua_State* from, int nameIdx, int keyIdx, bool keys, std::string* error);

    DomPrivateData& m_body;
    int m_copyOutDepth = 0;  // shared values being copied out by the lock's holder
};

} // namespace VykCore
