/*
 * Keeps an interface's MAC address in two forms, bytes and hex text, and binds its other values to
 * XML. SetMACBinary and BeforePrint make the text from the bytes, and EndAttributes makes the
 * bytes from parsed text. Both assignments keep one order: XML copy, attribute values, IP list,
 * then bytes, so the bytes of the source replace those the XML copy derived.
 */
#include "xml/Interface.h"

#include "common/StringUtil.h"

namespace VykCore {

// Before C++17 the constant needs this definition as soon as it is bound to a reference or its
// address is taken.
const uint64_t CInterface::MAX_MACADDR_SIZE;

CIP::CIP()
{
    AddAttribute(L"ipAddress", &m_ipAddress, false);
    AddAttribute(L"notAvailable", &m_notAvailable, false);
}
CIP::~CIP() = default;

CIPs::CIPs() : XMLObjectList(true, false) {}
CIPs::~CIPs() = default;

CInterface::CInterface()
{
    AddAttribute(L"notAvailable", &m_notAvailable, false);
    AddAttribute(L"bridgeName", &m_bridgeName, false);
    AddAttribute(L"dhcp", &m_dhcp, false);
    AddAttribute(L"dnsServers", &m_dnsServers, false);
    AddAttribute(L"gateway", &m_gateway, false);
    AddAttribute(L"mtu", &m_mtu, 0);
    AddAttribute(L"typeId", &m_typeId, 0);
    AddAttribute(L"typeName", &m_typeName, false);
    AddAttribute(L"mac", &m_mac, false);
    AddAttribute(L"virtualDeviceKey", &m_virtualDeviceKey, 0);
    AddAttribute(L"adapterName", &m_adapterName, false);
    // The list is a member and is only linked as a child; a plain record's destructor does not
    // delete its children.
    AddChild(&m_ips);
}

CInterface::~CInterface() = default;

void CInterface::SetMACBinary(const std::string& bytes)
{
    m_macBinary = bytes;
    SyncMACText();
}

void CInterface::SetMACBinary(const void* bytes, size_t size)
{
    // A null pointer or a size of 0 means no bytes, which empties the text too.
    SetMACBinary(bytes && size ? std::string(static_cast<const char*>(bytes), size) : std::string());
}

void CInterface::SyncMACText()
{
    SetMAC(m_macBinary.empty() ? wxString() : toHexString(m_macBinary));
}

void CInterface::CopyValues(const CInterface& other)
{
    CIdNameObject::CopyValues(other);
    m_notAvailable = other.m_notAvailable;
    m_bridgeName = other.m_bridgeName;
    m_dhcp = other.m_dhcp;
    m_dnsServers = other.m_dnsServers;
    m_gateway = other.m_gateway;
    m_mtu = other.m_mtu;
    m_typeId = other.m_typeId;
    m_typeName = other.m_typeName;
    m_mac = other.m_mac;
    m_virtualDeviceKey = other.m_virtualDeviceKey;
    m_adapterName = other.m_adapterName;
}

CInterface& CInterface::operator=(CInterface& other)
{
    if (this != &other) {
        CopyFrom(other);
        CopyValues(other);
        m_ips.CopyFrom(other.m_ips);
        m_macBinary = other.m_macBinary;
    }
    return *this;
}

CInterface& CInterface::operator=(CInterface&& other)
{
    if (this != &other) {
        CopyFrom(other);
        CopyValues(other);
        m_ips.CopyFrom(other.m_ips);
        m_macBinary = std::move(other.m_macBinary);
        // A moved-from string has an unspecified value, so it is emptied explicitly. Only the
        // bytes leave the source; its other values were copied.
        other.m_macBinary.clear();
    }
    return *this;
}

void CInterface::BeforePrint()
{
    SyncMACText();
}

bool CInterface::EndAttributes()
{
    m_macBinary = fromHexString(m_mac);
    return true;
}

CInterfaces::CInterfaces() : XMLObjectList(true, false) {}
CInterfaces::~CInterfaces() = default;

} // namespace VykCore
