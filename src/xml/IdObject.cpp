/*
 * Declares the shared attributes one class level at a time, so a derived record declares "id"
 * first, then "name", then its own.
 */
#include "xml/IdObject.h"

namespace VykCore {

CIdObject::CIdObject(bool strict) : XMLObject(false, strict)
{
    // Marked as the primary key; 0 when the element has no id.
    AddAttribute(L"id", &m_id, 0, true);
}
CIdObject::~CIdObject() = default;

CIdNameObject::CIdNameObject(bool strict) : CIdObject(strict)
{
    AddAttribute(L"name", &m_name, false);
}
CIdNameObject::~CIdNameObject() = default;

CIdNameDescObject::CIdNameDescObject()
{
    AddAttribute(L"description", &m_description, false);
}
CIdNameDescObject::~CIdNameDescObject() = default;

CIdNameItemsObject::CIdNameItemsObject()
{
    AddAttribute(L"items", &m_items, false);
}
CIdNameItemsObject::~CIdNameItemsObject() = default;

CIdNameDescItemsObject::CIdNameDescItemsObject()
{
    AddAttribute(L"items", &m_items, false);
}
CIdNameDescItemsObject::~CIdNameDescItemsObject() = default;

} // namespace VykCore
