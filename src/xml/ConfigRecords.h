/*
 * Holds records whose members are each bound to one XML attribute, and the list types that create
 * one record per child element. Assigning a record runs the object model's XML copy and then
 * CopyValues, which takes the members straight from the source, so they do not depend on what the
 * text copy carries. A new member therefore needs three things: an initial value, a declaration in
 * the constructor and a line in CopyValues. The scanner state differs: it has no element and is
 * copied through its setters alone.
 */
#pragma once
// Records of the security configuration: notifications, proxies, scan status,
// schedules and syslog destinations, with their lists.
#include <wx/string.h>

#include "xml/IdObject.h"
#include "xml/RecordCopies.h"

namespace VykCore {

// Derives from XMLObject directly, so it has no id or name, and CopyValues has no base part to
// chain to.
class VYK_EXPORT CNotificationConfiguration : public XMLObject {
public:
    CNotificationConfiguration();
    ~CNotificationConfiguration() override;
    VYK_RECORD_COPY_ASSIGNMENT(CNotificationConfiguration)

    static const wchar_t* ElementName() { return L"NotificationConfiguration"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_VALUE_ACCESSORS(bool, NotificationMsgForAM, m_notificationMsgForAM)
    VYK_XML_VALUE_ACCESSORS(bool, NotificationMsgForWP, m_notificationMsgForWP)

protected:
    void CopyValues(const CNotificationConfiguration& other)
    {
        m_notificationMsgForAM = other.m_notificationMsgForAM;
        m_notificationMsgForWP = other.m_notificationMsgForWP;
    }

private:
    // Starts at the default that the constructor declares, so a fresh record equals one reset by
    // SetToDefaults.
    bool m_notificationMsgForAM = false;
    bool m_notificationMsgForWP = false;
};

// One proxy. The password is a secret: traces and parse-error reports never show it.
class VYK_EXPORT CProxyConfiguration : public CIdNameObject {
public:
    CProxyConfiguration();
    ~CProxyConfiguration() override;
    VYK_RECORD_COPY_ASSIGNMENT(CProxyConfiguration)

    static const wchar_t* ElementName() { return L"Proxy"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Host, m_host)
    VYK_XML_VALUE_ACCESSORS(int, Port, m_port)
    void SetPortW(int port) { SetPort(port); }
    VYK_XML_VALUE_ACCESSORS(int, Type, m_type)
    VYK_XML_VALUE_ACCESSORS(bool, Auth, m_auth)
    VYK_XML_STRING_ACCESSORS(User, m_user)
    VYK_XML_STRING_ACCESSORS(Password, m_password)

protected:
    void CopyValues(const CProxyConfiguration& other)
    {
        // The base part goes through setters, which leave id and name not null. The plain
        // assignments below change values only; their null marks stay as the XML copy left them.
        CIdNameObject::CopyValues(other);
        m_host = other.m_host;
        m_port = other.m_port;
        m_type = other.m_type;
        m_auth = other.m_auth;
        m_user = other.m_user;
        // The copy now holds the secret as well and wipes it in its own destructor.
        m_password = other.m_password;
    }

private:
    wxString m_host;
    int m_port = 0;
    int m_type = 0;
    bool m_auth = false;
    wxString m_user;
    wxString m_password;
};

// Owns its proxies: resetting or destroying the list deletes them, so pointers to its records must
// not be kept beyond that.
class VYK_EXPORT CProxyConfigurations : public XMLObjectList {
public:
    CProxyConfigurations();
    ~CProxyConfigurations() override;
    VYK_RECORD_LIST_COPIES(CProxyConfigurations)

    VYK_RECORD_LIST_ELEMENTS(L"Proxys", CProxyConfiguration)
};

// The state of the scanner, a base of the records that report it.
class VYK_EXPORT CScanStatus : public XMLObject {
public:
    // These numbers are what the attribute holds in XML, so renumbering one changes the meaning of
    // existing documents.
    enum _ScanStatus : int {
        ScanIdle = 0,
        ScanRunning = 1,
        ScanCompleted = 2,
        ScanFailed = 3,
        ScanCancelled = 4,
    };
    enum _ScanType : int {
        ScanTypeNone = 0,
        ScanTypeQuick = 1,
        ScanTypeFull = 2,
        ScanTypeCustom = 3,
    };

    ~CScanStatus() override;
    // No element of its own: values are copied directly (each then not null).
    CScanStatus& operator=(CScanStatus& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    VYK_XML_VALUE_ACCESSORS(bool, DriverOffline, m_driverOffline)
    VYK_XML_VALUE_ACCESSORS(_ScanStatus, ScanStatus, m_scanStatus)
    VYK_XML_VALUE_ACCESSORS(_ScanType, ScanType, m_scanType)

protected:
    // Protected, so the state can be built only as the base part of another record.
    CScanStatus();
    void CopyValues(const CScanStatus& other)
    {
        // No XML copy runs before this, so the setters have to do both jobs: store the value and
        // clear the null mark.
        SetDriverOffline(other.m_driverOffline);
        SetScanStatus(static_cast<_ScanStatus>(other.m_scanStatus));
        SetScanType(static_cast<_ScanType>(other.m_scanType));
    }

private:
    bool m_driverOffline = false;
    // Kept as int because attributes can be bound to int members but not to enums; the accessors
    // use the enum type.
    int m_scanStatus = 0;
    int m_scanType = 0;
};

// The hours are one opaque text here: it is stored and copied as it comes, without being split or
// checked.
class VYK_EXPORT CSchedule : public CIdNameObject {
public:
    CSchedule();
    ~CSchedule() override;
    VYK_RECORD_COPY_ASSIGNMENT(CSchedule)

    static const wchar_t* ElementName() { return L"Schedule"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(HourOfWeek, m_hourOfWeek)

protected:
    void CopyValues(const CSchedule& other)
    {
        CIdNameObject::CopyValues(other);
        m_hourOfWeek = other.m_hourOfWeek;
    }

private:
    wxString m_hourOfWeek;
};

class VYK_EXPORT CSchedules : public XMLObjectList {
public:
    CSchedules();
    ~CSchedules() override;
    VYK_RECORD_LIST_COPIES(CSchedules)

    VYK_RECORD_LIST_ELEMENTS(L"Schedules", CSchedule)
};

// A syslog destination and what is sent to it.
class VYK_EXPORT CSyslog : public XMLObject {
public:
    // The numbers are those of the "format" attribute. Its default is 0, so a destination without
    // the attribute is Morvint.
    enum _Format : int {
        Morvint = 0, // plain text
        CEF = 1,
        CEF_FULL = 2,
        LEEF = 3,
    };

    CSyslog();
    ~CSyslog() override;
    // A copy is made by constructing a record and then assigning to it.
    CSyslog(const CSyslog&) = delete;
    VYK_RECORD_COPY_ASSIGNMENT(CSyslog)

    static const wchar_t* ElementName() { return L"Syslog"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(AppliesTo, m_appliesTo)
    VYK_XML_VALUE_ACCESSORS(int, Facility, m_facility)
    VYK_XML_VALUE_ACCESSORS(bool, ForwardLogs, m_forwardLogs)
    VYK_XML_STRING_ACCESSORS(Host, m_host)
    VYK_XML_VALUE_ACCESSORS(int, Port, m_port)
    void SetPortW(int port) { SetPort(port); }
    VYK_XML_VALUE_ACCESSORS(_Format, Format, m_format)
    VYK_XML_VALUE_ACCESSORS(int, GeneratedEventsPerMinute, m_generatedEventsPerMinute)

protected:
    void CopyValues(const CSyslog& other)
    {
        m_appliesTo = other.m_appliesTo;
        m_facility = other.m_facility;
        m_forwardLogs = other.m_forwardLogs;
        m_host = other.m_host;
        m_port = other.m_port;
        m_format = other.m_format;
        m_generatedEventsPerMinute = other.m_generatedEventsPerMinute;
    }

private:
    wxString m_appliesTo;
    // Has to equal the default declared in the constructor: parsing resets to that one first, so a
    // document without "facility" gives 16.
    int m_facility = 16;
    bool m_forwardLogs = false;
    wxString m_host;
    int m_port = 0;
    int m_format = 0;
    int m_generatedEventsPerMinute = 0;
};

class VYK_EXPORT CSyslogs : public XMLObjectList {
public:
    CSyslogs();
    ~CSyslogs() override;
    VYK_RECORD_LIST_COPIES(CSyslogs)

    VYK_RECORD_LIST_ELEMENTS(L"Syslogs", CSyslog)
};

} // namespace VykCore
