/*
 * Binds the records to namespaced attribute names and copies the two lists item by item. CopyItems
 * empties the target, then creates, fills and appends one new record per source child, so two
 * lists do not share records. The names are a URI and a local name joined by a space and match
 * only if the parser joins them the same way.
 */
#include "xml/VmwareOvfEnv.h"

#include <memory>

namespace VykCore {

CvmwareOvfEnv_Adapter::CvmwareOvfEnv_Adapter()
{
    AddAttribute(VYK_VMWARE_OVFENV_NS L" mac", &m_mac, false);
}
CvmwareOvfEnv_Adapter::~CvmwareOvfEnv_Adapter() = default;

CvmwareOvfEnv_Adapters::CvmwareOvfEnv_Adapters() : XMLObjectList(true, false) {}
CvmwareOvfEnv_Adapters::~CvmwareOvfEnv_Adapters() = default;

void CvmwareOvfEnv_Adapters::CopyItems(const CvmwareOvfEnv_Adapters& other)
{
    // The other list must not be this one, or its records would be deleted before they are read;
    // the assignment operators check that.
    DeleteChildren();
    for (XMLObjectPtrList::const_iterator it = other.Children().begin(); it != other.Children().end(); ++it)
        if (const CvmwareOvfEnv_Adapter* from = dynamic_cast<const CvmwareOvfEnv_Adapter*>(*it)) {
            // Held by the unique_ptr until the list has taken it, so an exception from CopyValues
            // or Append does not leak the record.
            std::unique_ptr<CvmwareOvfEnv_Adapter> item(new CvmwareOvfEnv_Adapter);
            item->CopyValues(*from);
            Children().Append(item.get());
            item.release();
        }
}

CvmwareOvfEnv_Property::CvmwareOvfEnv_Property()
{
    AddAttribute(VYK_OVFENV_NS L" key", &m_key, false);
    AddAttribute(VYK_OVFENV_NS L" value", &m_value, false);
}
CvmwareOvfEnv_Property::~CvmwareOvfEnv_Property() = default;

CvmwareOvfEnv_Propertys::CvmwareOvfEnv_Propertys() : XMLObjectList(true, false) {}
CvmwareOvfEnv_Propertys::~CvmwareOvfEnv_Propertys() = default;

void CvmwareOvfEnv_Propertys::CopyItems(const CvmwareOvfEnv_Propertys& other)
{
    DeleteChildren();
    for (XMLObjectPtrList::const_iterator it = other.Children().begin(); it != other.Children().end(); ++it)
        if (const CvmwareOvfEnv_Property* from = dynamic_cast<const CvmwareOvfEnv_Property*>(*it)) {
            std::unique_ptr<CvmwareOvfEnv_Property> item(new CvmwareOvfEnv_Property);
            item->CopyValues(*from);
            Children().Append(item.get());
            item.release();
        }
}

CvmwareOvfEnv::CvmwareOvfEnv()
{
    AddAttribute(VYK_VMWARE_OVFENV_NS L" vCenterId", &m_vCenterId, false);
    // Both lists are members of this record; linking them as children lets the parser find them
    // without giving up ownership.
    AddChild(&m_adapters);
    AddChild(&m_properties);
}
CvmwareOvfEnv::~CvmwareOvfEnv() = default;

} // namespace VykCore
