#pragma once
// The OVF environment document that VMware hands a guest: its ethernet adapters and
// its properties. Names are namespaced ("URI local-name", as the parser reports them
// with a space as namespace separator): parse it with FromXML(text, " ").
#include <wx/string.h>

#include "xml/IdObject.h"

namespace VykCore {

// The DMTF OVF environment namespace, version 1, and VMware's ovfenv namespace.
//
// Namespaced names do not survive the object model's text copy (it reads back without
// namespace processing), so these records and lists copy value by value instead.
#define VYK_OVFENV_NS L"http://schemas.dmtf.org/ovf/environment/1"
#define VYK_VMWARE_OVFENV_NS L"http://www.vmware.com/schema/ovfenv"

class VYK_EXPORT CvmwareOvfEnv_Adapter : public CIdNameObject {
public:
    CvmwareOvfEnv_Adapter();
    ~CvmwareOvfEnv_Adapter() override;
    CvmwareOvfEnv_Adapter& operator=(CvmwareOvfEnv_Adapter& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    static const wchar_t* ElementName() { return VYK_VMWARE_OVFENV_NS L" Adapter"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Mac, m_mac)

protected:
    friend class CvmwareOvfEnv_Adapters;
    void CopyValues(const CvmwareOvfEnv_Adapter& other)
    {
        CIdNameObject::CopyValues(other);
        SetMac(other.m_mac);
    }

private:
    wxString m_mac;
};

class VYK_EXPORT CvmwareOvfEnv_Adapters : public XMLObjectList {
public:
    CvmwareOvfEnv_Adapters();
    ~CvmwareOvfEnv_Adapters() override;
    CvmwareOvfEnv_Adapters(const CvmwareOvfEnv_Adapters& other) : CvmwareOvfEnv_Adapters() { CopyItems(other); }
    CvmwareOvfEnv_Adapters& operator=(const CvmwareOvfEnv_Adapters& other)
    {
        if (this != &other)
            CopyItems(other);
        return *this;
    }
    // Replaces the children with copies of the other list's.
    void CopyItems(const CvmwareOvfEnv_Adapters& other);

    static const wchar_t* ElementName() { return VYK_VMWARE_OVFENV_NS L" EthernetAdapterSection"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CvmwareOvfEnv_Adapter::ElementName(); }
    XMLObject* CreateListElement() const override { return new CvmwareOvfEnv_Adapter; }
};

class VYK_EXPORT CvmwareOvfEnv_Property : public CIdNameObject {
public:
    CvmwareOvfEnv_Property();
    ~CvmwareOvfEnv_Property() override;
    CvmwareOvfEnv_Property& operator=(CvmwareOvfEnv_Property& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    static const wchar_t* ElementName() { return VYK_OVFENV_NS L" Property"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Key, m_key)
    VYK_XML_STRING_ACCESSORS(Value, m_value)

protected:
    friend class CvmwareOvfEnv_Propertys;
    void CopyValues(const CvmwareOvfEnv_Property& other)
    {
        CIdNameObject::CopyValues(other);
        SetKey(other.m_key);
        SetValue(other.m_value);
    }

private:
    wxString m_key;
    wxString m_value;
};

class VYK_EXPORT CvmwareOvfEnv_Propertys : public XMLObjectList {
public:
    CvmwareOvfEnv_Propertys();
    ~CvmwareOvfEnv_Propertys() override;
    CvmwareOvfEnv_Propertys(const CvmwareOvfEnv_Propertys& other) : CvmwareOvfEnv_Propertys() { CopyItems(other); }
    CvmwareOvfEnv_Propertys& operator=(const CvmwareOvfEnv_Propertys& other)
    {
        if (this != &other)
            CopyItems(other);
        return *this;
    }
    // Replaces the children with copies of the other list's.
    void CopyItems(const CvmwareOvfEnv_Propertys& other);

    static const wchar_t* ElementName() { return VYK_OVFENV_NS L" PropertySection"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CvmwareOvfEnv_Property::ElementName(); }
    XMLObject* CreateListElement() const override { return new CvmwareOvfEnv_Property; }
};

class VYK_EXPORT CvmwareOvfEnv : public CIdNameObject {
public:
    CvmwareOvfEnv();
    ~CvmwareOvfEnv() override;
    // Every value and both lists.
    CvmwareOvfEnv& operator=(CvmwareOvfEnv& other)
    {
        if (this != &other) {
            CopyValues(other);
            m_adapters.CopyItems(other.m_adapters);
            m_properties.CopyItems(other.m_properties);
        }
        return *this;
    }

    static const wchar_t* ElementName() { return VYK_OVFENV_NS L" Environment"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(vCenterId, m_vCenterId)

    CvmwareOvfEnv_Adapters& GetAdapters() { return m_adapters; }
    const CvmwareOvfEnv_Adapters& GetAdapters() const { return m_adapters; }
    CvmwareOvfEnv_Propertys& GetProperties() { return m_properties; }
    const CvmwareOvfEnv_Propertys& GetProperties() const { return m_properties; }

protected:
    void CopyValues(const CvmwareOvfEnv& other)
    {
        CIdNameObject::CopyValues(other);
        SetvCenterId(other.m_vCenterId);
    }

private:
    wxString m_vCenterId;
    CvmwareOvfEnv_Adapters m_adapters;
    CvmwareOvfEnv_Propertys m_properties;
};

} // namespace VykCore
