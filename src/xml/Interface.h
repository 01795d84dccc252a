#pragma once
// Network interfaces of the host and their IP addresses, with their lists.
#include <cstdint>
#include <string>
#include <wx/string.h>

#include "xml/IdObject.h"
#include "xml/RecordCopies.h"

namespace VykCore {

class VYK_EXPORT CIP : public CIdObject {
public:
    CIP();
    ~CIP() override;
    VYK_RECORD_COPY_ASSIGNMENT(CIP)

    static const wchar_t* ElementName() { return L"IP"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(IpAddress, m_ipAddress)
    VYK_XML_VALUE_ACCESSORS(bool, NotAvailable, m_notAvailable)

protected:
    void CopyValues(const CIP& other)
    {
        CIdObject::CopyValues(other);
        m_ipAddress = other.m_ipAddress;
        m_notAvailable = other.m_notAvailable;
    }

private:
    wxString m_ipAddress;
    bool m_notAvailable = false;
};

class VYK_EXPORT CIPs : public XMLObjectList {
public:
    CIPs();
    ~CIPs() override;
    VYK_RECORD_LIST_COPIES(CIPs)

    VYK_RECORD_LIST_ELEMENTS(L"IPs", CIP)
};

// One interface. The MAC address is kept as bytes beside its text "mac": setting the
// bytes sets the text, reading "mac" from XML sets the bytes.
class VYK_EXPORT CInterface : public CIdNameObject {
public:
    static const uint64_t MAX_MACADDR_SIZE = 8;

    CInterface();
    ~CInterface() override;
    // The object model's copy, every value, the IP list (its own copy) and the MAC bytes.
    CInterface& operator=(CInterface& other);
    // The same, with the MAC bytes moved out of the source.
    CInterface& operator=(CInterface&& other);

    static const wchar_t* ElementName() { return L"Interface"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_VALUE_ACCESSORS(bool, NotAvailable, m_notAvailable)
    VYK_XML_STRING_ACCESSORS(BridgeName, m_bridgeName)
    VYK_XML_VALUE_ACCESSORS(bool, DHCP, m_dhcp)
    VYK_XML_STRING_ACCESSORS(DNSServers, m_dnsServers)
    VYK_XML_STRING_ACCESSORS(Gateway, m_gateway)
    VYK_XML_VALUE_ACCESSORS(int, MTU, m_mtu)
    VYK_XML_VALUE_ACCESSORS(int, TypeID, m_typeId)
    VYK_XML_STRING_ACCESSORS(TypeName, m_typeName)
    VYK_XML_STRING_ACCESSORS(MAC, m_mac)
    VYK_XML_VALUE_ACCESSORS(int, VirtualDeviceKey, m_virtualDeviceKey)
    VYK_XML_STRING_ACCESSORS(AdapterName, m_adapterName)

    CIPs& GetIPs() { return m_ips; }
    const CIPs& GetIPs() const { return m_ips; }

    const std::string& GetMACBinary() const { return m_macBinary; }
    // Stores the bytes and sets "mac" to their text (upper-case pairs separated by ":").
    void SetMACBinary(const std::string& bytes);
    void SetMACBinary(const void* bytes, size_t size);
    // "mac" from the stored bytes (empty without bytes), not null; what is written for
    // the record always reflects the bytes.
    void SyncMACText();

protected:
    bool EndAttributes() override;
    void BeforePrint() override;
    void CopyValues(const CInterface& other);

private:
    bool m_notAvailable = false;
    wxString m_bridgeName;
    bool m_dhcp = false;
    wxString m_dnsServers;
    wxString m_gateway;
    int m_mtu = 0;
    int m_typeId = 0;
    wxString m_typeName;
    wxString m_mac;
    int m_virtualDeviceKey = 0;
    wxString m_adapterName;
    CIPs m_ips;
    std::string m_macBinary;
};

class VYK_EXPORT CInterfaces : public XMLObjectList {
public:
    CInterfaces();
    ~CInterfaces() override;
    VYK_RECORD_LIST_COPIES(CInterfaces)

    VYK_RECORD_LIST_ELEMENTS(L"Interfaces", CInterface)
};

} // namespace VykCore
