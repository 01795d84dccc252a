/*
 * Implements a single agent event record and its list. Each constructor binds the XML attribute
 * names to the object's own fields, after which the setters and getters work on those fields.
 * ToJSON reads an event through its getters, builds a cJSON tree and prints it to text.
 */
#include "xml/AgentEvent.h"

#include <cJSON.h>
#include <cstdio>
#include <memory>
#include <string>
#include <wx/log.h>

namespace VykCore {

CAgentEvent::CAgentEvent()
{
    Init();
}

CAgentEvent::CAgentEvent(const CAgentEvent& other) : XMLObject()
{
    // The base is default-constructed, not copied, so the attributes must be bound to this
    // object's fields before the setters below run.
    Init();
    SetData(other.GetData());
    SetEventCode(other.GetEventCode());
    SetSeverity(other.GetSeverity());
    SetTime(other.GetTime());
    SetJTime(other.GetJTime());
}

CAgentEvent::~CAgentEvent() = default;

void CAgentEvent::Init()
{
    AddAttribute(L"data", &m_data, false);
    AddAttribute(L"code", &m_code, 0);
    AddAttribute(L"severity", &m_severity, 0);
    AddAttribute(L"time", &m_time, 0);
    AddAttribute(L"jTime", &m_jTime, 0LL);
}

CAgentEvent::_EventSeverity CAgentEvent::ToSeverity(unsigned long logLevel)
{
    switch (logLevel) {
    case wxLOG_FatalError: return SeverityCritical;
    case wxLOG_Error: return SeverityHigh;
    case wxLOG_Warning: return SeverityMedium;
    case wxLOG_Message: return SeverityNone;
    case wxLOG_Status: return SeverityLow;
    case wxLOG_Info: return SeverityLow;
    case wxLOG_Debug: return SeverityNone;
    case wxLOG_Trace: return SeverityNone;
    // Covers levels without a case above, such as wxLOG_Progress.
    default: return SeverityUnknown;
    }
}

namespace {

struct JsonDelete {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
    void operator()(char* text) const { cJSON_free(text); }
};

// cJSON keeps numbers as doubles and writes large ones with an exponent (1e+15): the
// integers are written from their own decimal text, exact for every 64-bit value.
bool AddInteger(cJSON* object, const char* name, long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters plus the terminator, so it
    // fits.
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    return cJSON_AddRawToObject(object, name, text) != nullptr;
}

} // namespace

bool CAgentEvent::ToJSON(wxString& out, const CAgentEvent& event)
{
    std::unique_ptr<cJSON, JsonDelete> json(cJSON_CreateObject());
    if (!json)
        return false;
    const std::string type = wxString(event.GetElementName()).utf8_string();
    const std::string data = event.GetData().utf8_string();
    // The chain stops at the first failed addition, and the tree is freed on return. Its order is
    // the order of the fields in the output.
    if (!cJSON_AddStringToObject(json.get(), "eventType", type.c_str()) ||
        !AddInteger(json.get(), "time", event.GetTime()) || !AddInteger(json.get(), "jTime", event.GetJTime()) ||
        !AddInteger(json.get(), "code", event.GetEventCode()) ||
        !AddInteger(json.get(), "severity", static_cast<int>(event.GetSeverity())) ||
        !cJSON_AddStringToObject(json.get(), "data", data.c_str()))
        return false;
    // The printed text is a separate allocation; the char* overload of JsonDelete releases it with
    // cJSON_free.
    std::unique_ptr<char, JsonDelete> text(cJSON_PrintUnformatted(json.get()));
    if (!text)
        return false;
    out = wxString::FromUTF8(text.get());
    return true;
}

CAgentEvents::CAgentEvents() : XMLObjectList(true, false) {}

CAgentEvents::~CAgentEvents() = default;

} // namespace VykCore
