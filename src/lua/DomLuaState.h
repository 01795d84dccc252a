#pragma once
// The domain's interpreter "Dom.Lua" behind IDomInterpreter: the variables (its table
// "settings"), the environment, the shared tables, the objects the domain calls into (the
// condition module, the message bus, the configuration) and the dump. Made for each domain
// body by the factory this floor installs at library start-up.
#include "common/domain/DomInterpreter.h"
#include "platform/Export.h"
#include <atomic>
#include <string>
struct lua_State;

namespace VykCore {

class CLuaInterpreter;
class DomPrivateData;

class VYK_EXPORT CDomLuaState final : public IDomInterpreter {
public:
    // Makes the state; the body's Lua lock guards every use, and the destructor (called
    // under it) closes the state.
    explicit CDomLuaState(DomPrivateData& body);
    ~CDomLuaState() override;
    CDomLuaState(const CDomLuaState&) = delete;
    CDomLuaState& operator=(const CDomLuaState&) = delete;

    DomPrivateData& Body() const { return m_body; }
    CLuaInterpreter* Interpreter() const { return m_interp; }
    lua_State* L() const { return m_L; }

    lua_State* State() const override;
    int Top() const override;
    int Ref(DomRef which) const override;

    bool ReadValue(const char* name, size_t length, DomValue& out) override;
    bool StoreValue(const char* name, size_t length, const DomValue& value, bool packagePaths) override;
    bool PushInto(lua_State* to, const DomValue& v) override;
    bool TestAndSet(const char* name, bool value) override;
    bool CompareAndSwap(const char* name, lua_State* from, int expectedIdx, int newIdx) override;
    std::string GetSettings() override;
    CZipLoader* MakeZipLoader(const std::string& archives) override;
    CZipLoader* ZipLoader() const override { return m_zipLoader.load(); }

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
    bool EnvGetBytes(const std::string& name, std::string& value) override;
    bool EnvSet(const std::vector<std::pair<std::string, std::string>>& entries) override;

    // Shared tables (lua/DomSharedTables.cpp).
    int TableInit(lua_State* from, int nameIdx, int tableIdx, std::string* error) override;
    int TableNewindex(lua_State* from, int nameIdx, int keyIdx, int valueIdx, std::string* error) override;
    int TableIndex(lua_State* from, int nameIdx, int keyIdx, std::string* error) override;
    int TableKeys(lua_State* from, int nameIdx, std::string* error) override;
    int TableLen(lua_State* from, int nameIdx, std::string* error) override;

    void DumpState(const wxString& mask, bool globals, bool traceback, bool locals) override;

private:
    // The settings table pushed; the named field pushed above it (true when not nil).
    void PushSettingsTable();
    bool ReadField(const char* name);
    bool ReadField(const char* name, size_t length);
    // Stores the value at the top under name, raw, and pops it.
    void RawStoreTop(const char* name);
    void RawStoreTop(const char* name, size_t length);
    void ApplyPackagePaths();
    // Logs the out-of-stack warning with the domain's id.
    void WarnNoStackRoom();
    // TableIndex (keys false: the value at keyIdx of the named table) and TableKeys (keys
    // true: the table's key list), copied out onto from.
    int TableCopyOut(lua_State* from, int nameIdx, int keyIdx, bool keys, std::string* error);

    DomPrivateData& m_body;
    CLuaInterpreter* m_interp = nullptr;
    lua_State* m_L = nullptr;
    int m_envRef = -2;
    int m_settingsRef = -2;
    int m_sharedTablesRef = -2;
    int m_copyOutDepth = 0;  // shared values being copied out by the lock's holder
    std::atomic<CZipLoader*> m_zipLoader{nullptr};
};

// Deep copy of the value at index of interpreter from onto the stack of to. cacheIndex is the
// absolute index in to of an empty table made for this one copy. Tables reached twice (or
// through a cycle) are copied once. Unsupported values arrive as nil; the result is then false.
VYK_EXPORT bool PushLuaValue(lua_State* from, int index, lua_State* to, int cacheIndex);
VYK_EXPORT bool PushCachedTable(lua_State* from, int index, lua_State* to, int cacheIndex);

} // namespace VykCore
