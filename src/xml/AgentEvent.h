#pragma once
// Agent events: what the agent reports about itself (a code, a severity, a text and
// when it happened), stored in the settings database and sent as JSON.
#include <wx/string.h>

#include "xml/RecordCopies.h"
#include "xml/XMLObject.h"

namespace VykCore {

class VYK_EXPORT CAgentEvent : public XMLObject {
public:
    enum _EventSeverity : int {
        SeverityUnknown = -1,
        SeverityNone = 0,
        SeverityLow = 1,
        SeverityMedium = 2,
        SeverityHigh = 3,
        SeverityCritical = 4,
    };

    CAgentEvent();
    // Every value is taken through its setter: none of them is null in the copy.
    CAgentEvent(const CAgentEvent& other);
    VYK_RECORD_COPY_ASSIGNMENT(CAgentEvent)
    ~CAgentEvent() override;

    static const wchar_t* ElementName() { return L"AgentEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Data, m_data)
    VYK_XML_VALUE_ACCESSORS(int, EventCode, m_code)
    VYK_XML_VALUE_ACCESSORS(_EventSeverity, Severity, m_severity)
    VYK_XML_VALUE_ACCESSORS(int, Time, m_time)
    VYK_XML_VALUE_ACCESSORS(long long, JTime, m_jTime)

    // The severity of a framework log level (wxLOG_FatalError ... wxLOG_Trace);
    // SeverityUnknown for any other level.
    static _EventSeverity ToSeverity(unsigned long logLevel);
    // The event as one JSON object without whitespace: "eventType", "time", "jTime",
    // "code", "severity", "data". false (out unchanged) when memory runs out.
    static bool ToJSON(wxString& out, const CAgentEvent& event);

private:
    friend class CAgentEvents;
    void Init();
    void CopyValues(const CAgentEvent& other)
    {
        m_data = other.m_data;
        m_code = other.m_code;
        m_severity = other.m_severity;
        m_time = other.m_time;
        m_jTime = other.m_jTime;
    }

    wxString m_data;
    int m_code = 0;
    int m_severity = 0;
    int m_time = 0;      // seconds since 1970
    long long m_jTime = 0; // milliseconds since 1970
};

class VYK_EXPORT CAgentEvents : public XMLObjectList {
public:
    CAgentEvents();
    VYK_RECORD_LIST_COPIES(CAgentEvents)
    ~CAgentEvents() override;

    VYK_RECORD_LIST_ELEMENTS(L"AgentEvents", CAgentEvent)
};

} // namespace VykCore
