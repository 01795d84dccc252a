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
    CIdObject& operator=(const CIdObject&) = delete;

    // No element of its own: the object model's placeholder name.
    static const wchar_t* ElementName() { return L"-BaseXmlObject-"; }

    VYK_XML_VALUE_ACCESSORS(int, ID, m_id)

protected:
    int m_id = 0;
};

class VYK_EXPORT CIdNameObject : public CIdObject {
public:
    explicit CIdNameObject(bool strict = true);
    ~CIdNameObject() override;

    VYK_XML_STRING_ACCESSORS(Name, m_name)

protected:
    wxString m_name;
};

class VYK_EXPORT CIdNameDescObject : public CIdNameObject {
public:
    CIdNameDescObject();
    ~CIdNameDescObject() override;

    VYK_XML_STRING_ACCESSORS(Description, m_description)

protected:
    wxString m_description;
};

class VYK_EXPORT CIdNameItemsObject : public CIdNameObject {
public:
    CIdNameItemsObject();
    ~CIdNameItemsObject() override;

    VYK_XML_STRING_ACCESSORS(Items, m_items)

protected:
    wxString m_items;
};

class VYK_EXPORT CIdNameDescItemsObject : public CIdNameDescObject {
public:
    CIdNameDescItemsObject();
    ~CIdNameDescItemsObject() override;

    VYK_XML_STRING_ACCESSORS(Items, m_items)

protected:
    wxString m_items;
};

} // namespace VykCore
