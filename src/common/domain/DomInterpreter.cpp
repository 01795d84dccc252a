#include "common/domain/DomInterpreter.h"
#include "common/domain/DomainPrivate.h"
#include "logging/Log.h"
#include "platform/Numeric.h"
#include <wx/log.h>
#include <atomic>
#include <cmath>

namespace VykCore {

IDomInterpreter::~IDomInterpreter() = default;

bool DomValueIsNumber(const DomValue& v)
{
    // The numeric flag marks a string that reads as a number; its type stays String, so
    // DomValueToBytes still returns its text.
    return v.type == DomValue::Number || v.numeric;
}

uint32_t DomValueToUnsigned(const DomValue& v)
{
    // Infinity and NaN have no remainder, and converting them to an integer is undefined, so they
    // read as 0.
    if (!DomValueIsNumber(v) || !std::isfinite(v.number)) return 0;
    const double range = 4294967296.0;
    // Flooring the quotient wraps negative values upward: -1 gives a quotient of -1 and so
    // 4294967295, while 4294967301 gives 1 and so 5.
    return uint32_t(v.number - std::floor(v.number / range) * range);
}

int64_t DomValueToInt64(const DomValue& v)
{
    // Unlike the unsigned reading, this one clamps a value out of range and does not wrap it.
    return DomValueIsNumber(v) ? VykPlatform::SaturateToInt64(v.number) : 0;
}

bool DomValueToBoolean(const DomValue& v)
{
    if (v.type == DomValue::Nil) return false;
    // This is Lua's own truth rule: the number 0 and the empty string are true.
    return v.type != DomValue::Boolean || v.boolean;
}

std::string DomValueToBytes(const DomValue& v)
{
    // A number gives an empty string here, not its digits.
    return v.type == DomValue::String ? v.text : std::string();
}

namespace {

// A body without an interpreter (a floor linked without lua/): every operation fails.
class CNoInterpreter final : public IDomInterpreter {
public:
    // Plain state queries such as this answer without calling Fail, so asking whether a state
    // exists logs nothing.
    lua_State* State() const override { return nullptr; }
    int Top() const override { return 0; }
    int Ref(DomRef) const override { return -2; }
    bool ReadValue(const char*, size_t, DomValue&) override { return Fail(); }
    bool StoreValue(const char*, size_t, const DomValue&, bool) override { return Fail(); }
    bool PushInto(lua_State*, const DomValue&) override { return Fail(); }
    bool TestAndSet(const char*, bool) override { return Fail(); }
    bool CompareAndSwap(const char*, lua_State*, int, int) override { return Fail(); }
    std::string GetSettings() override
    {
        Fail();
        // Callers still get the text of a table with no entries.
        return "{\n}";
    }
    CZipLoader* MakeZipLoader(const std::string&) override
    {
        Fail();
        return nullptr;
    }
    CZipLoader* ZipLoader() const override { return nullptr; }
    bool LoadObject(const DomObjectSpec&, int&) override { return Fail(); }
    bool CallObject(const DomObjectSpec&, int&, const char*, const char*, DomCallMode, const DomBridgeArg*, int,
                    DomValue*, int) override
    {
        return Fail();
    }
    bool ConfigSet(int&, const std::string&) override { return Fail(); }
    std::string ConfigGet(int&, const std::string&) override
    {
        Fail();
        return std::string();
    }
    bool ConfigGetAttribute(int&, const std::string&, const std::string&, std::string&) override { return Fail(); }
    bool ConfigGetAttributes(int&, const std::string&, MapStringToString&) override { return Fail(); }
    bool ConfigGetXmlText(int&, const std::string&, const char*, bool, std::string&) override { return Fail(); }
    bool ConfigIsEmpty(int&) override
    {
        Fail();
        // Reporting an empty configuration agrees with the reads above, which find nothing.
        return true;
    }
    bool EnvGetBytes(const std::string&, std::string&) override { return Fail(); }
    bool EnvSet(const std::vector<std::pair<std::string, std::string>>&) override { return Fail(); }
    int TableInit(lua_State*, int, int, std::string* error) override { return TableFail(error); }
    int TableNewindex(lua_State*, int, int, int, std::string* error) override { return TableFail(error); }
    int TableIndex(lua_State*, int, int, std::string* error) override { return TableFail(error); }
    int TableKeys(lua_State*, int, std::string* error) override { return TableFail(error); }
    int TableLen(lua_State*, int, std::string* error) override { return TableFail(error); }
    void DumpState(const wxString&, bool, bool, bool) override { Fail(); }

private:
    static bool Fail()
    {
        static std::atomic<bool> logged{false};
        // The exchange lets a single caller through even when threads race, so the line appears
        // once per process, not once per body.
        if (!logged.exchange(true)) VYK_LOG(wxLOG_Error, "DomPrivateData - the domain has no interpreter");
        return false;
    }
    static int TableFail(std::string* error)
    {
        Fail();
        // error may be null when the caller wants only the status.
        if (error) *error = "the domain has no interpreter";
        return DomPrivateData::TableFailed;
    }
};

// Constant initialisation sets this null before dynamic initialisers run, so a factory installed
// by another file's initialiser is not overwritten.
std::atomic<IDomInterpreter* (*)(DomPrivateData&)> s_factory{nullptr};

} // namespace

void SetDomInterpreterFactory(IDomInterpreter* (*factory)(DomPrivateData& body))
{
    s_factory.store(factory);
}

IDomInterpreter* NewDomInterpreter(DomPrivateData& body)
{
    // One load serves both the null test and the call, so a change in between cannot matter.
    IDomInterpreter* (*factory)(DomPrivateData&) = s_factory.load();
    IDomInterpreter* made = factory ? factory(body) : nullptr;
    // The result is never null, which lets body code such as ConditionInit call through it without
    // a test.
    return made ? made : new CNoInterpreter;
}

} // namespace VykCore
