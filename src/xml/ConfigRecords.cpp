/*
 * Binds each record's members to XML attribute names by address, so that the object model can fill
 * and reset them. A constructor runs after its base has declared the inherited attributes, and its
 * own then follow. The lists hold no attributes; they only pass their matching rules on to
 * XMLObjectList.
 */
#include "xml/ConfigRecords.h"

#include "common/StringUtil.h"

namespace VykCore {

CNotificationConfiguration::CNotificationConfiguration()
{
    AddAttribute(L"notificationMsgForAM", &m_notificationMsgForAM, false);
    AddAttribute(L"notificationMsgForWP", &m_notificationMsgForWP, false);
}
CNotificationConfiguration::~CNotificationConfiguration() = default;

CProxyConfiguration::CProxyConfiguration()
{
    AddAttribute(L"host", &m_host, false);
    AddAttribute(L"port", &m_port, 0);
    AddAttribute(L"type", &m_type, 0);
    AddAttribute(L"auth", &m_auth, false);
    AddAttribute(L"user", &m_user, false);
    AddSecretAttribute(L"password", &m_password, false);
}
CProxyConfiguration::~CProxyConfiguration()
{
    // Wiped here, while the member still exists; the string's own destructor then releases the
    // buffer.
    Scrub(m_password);
}

// Strict and not unwrapped: names match with their case, and proxies are taken only inside the
// list's own element.
CProxyConfigurations::CProxyConfigurations() : XMLObjectList(true, false) {}
CProxyConfigurations::~CProxyConfigurations() = default;

CScanStatus::CScanStatus()
{
    AddAttribute(L"driverOffline", &m_driverOffline, false);
    AddAttribute(L"scanStatus", &m_scanStatus, 0);
    AddAttribute(L"scanType", &m_scanType, 0);
}
CScanStatus::~CScanStatus() = default;

CSchedule::CSchedule()
{
    AddAttribute(L"hourOfWeek", &m_hourOfWeek, false);
}
CSchedule::~CSchedule() = default;

CSchedules::CSchedules() : XMLObjectList(true, false) {}
CSchedules::~CSchedules() = default;

CSyslog::CSyslog()
{
    AddAttribute(L"appliesTo", &m_appliesTo, false);
    AddAttribute(L"facility", &m_facility, 16);
    AddAttribute(L"forwardLogs", &m_forwardLogs, false);
    AddAttribute(L"host", &m_host, false);
    AddAttribute(L"port", &m_port, 0);
    AddAttribute(L"format", &m_format, 0);
    AddAttribute(L"generatedEventsPerMinute", &m_generatedEventsPerMinute, 0);
}
CSyslog::~CSyslog() = default;

CSyslogs::CSyslogs() : XMLObjectList(true, false) {}
CSyslogs::~CSyslogs() = default;

} // namespace VykCore
