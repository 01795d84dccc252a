#pragma once
// Records keyed by an integer "id", with a name, a description and item texts: the
// bases of the configuration records.
#include <wx/string.h>

#include "xml/XMLObject.h"

namespace VykCore {

class VYK_EXPORT CIdObject : public XMLObject {
public:
    explicit CIdObject(bool strict = true);
    ~CIdObject() override;
    CIdObject(const CIdObject&) = delete;
    // These records have no element of their own, so their text would not read back:
    // copies take every value through its setter (none is null afterwards).
    CIdObject& operator=(CIdObject& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    // No element of its own: the object model's placeholder name.
    static const wchar_t* ElementName() { return L"-BaseXmlObject-"; }

    VYK_XML_VALUE_ACCESSORS(int, ID, m_id)

protected:
    void CopyValues(const CIdObject& other) { SetID(other.m_id); }

    int m_id = 0;
};

class VYK_EXPORT CIdNameObject : public CIdObject {
public:
    explicit CIdNameObject(bool strict = true);
    ~CIdNameObject() override;

    CIdNameObject& operator=(CIdNameObject& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    VYK_XML_STRING_ACCESSORS(Name, m_name)

protected:
    void CopyValues(const CIdNameObject& other)
    {
        CIdObject::CopyValues(other);
        SetName(other.m_name);
    }

    wxString m_name;
};

class VYK_EXPORT CIdNameDescObject : public CIdNameObject {
public:
    CIdNameDescObject();
    ~CIdNameDescObject() override;

    CIdNameDescObject& operator=(CIdNameDescObject& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    VYK_XML_STRING_ACCESSORS(Description, m_description)

protected:
    void CopyValues(const CIdNameDescObject& other)
    {
        CIdNameObject::CopyValues(other);
        SetDescription(other.m_description);
    }

    wxString m_description;
};

class VYK_EXPORT CIdNameItemsObject : public CIdNameObject {
public:
    CIdNameItemsObject();
    ~CIdNameItemsObject() override;
    CIdNameItemsObject& operator=(CIdNameItemsObject& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    VYK_XML_STRING_ACCESSORS(Items, m_items)

protected:
    void CopyValues(const CIdNameItemsObject& other)
    {
        CIdNameObject::CopyValues(other);
        SetItems(other.m_items);
    }

    wxString m_items;
};

class VYK_EXPORT CIdNameDescItemsObject : public CIdNameDescObject {
public:
    CIdNameDescItemsObject();
    ~CIdNameDescItemsObject() override;
    CIdNameDescItemsObject& operator=(CIdNameDescItemsObject& other)
    {
        if (this != &other)
            CopyValues(other);
        return *this;
    }

    VYK_XML_STRING_ACCESSORS(Items, m_items)

protected:
    void CopyValues(const CIdNameDescItemsObject& other)
    {
        CIdNameDescObject::CopyValues(other);
        SetItems(other.m_items);
    }

    wxString m_items;
};

} // namespace VykCore
