#include "xml/VmwareOvfEnv.h"

namespace VykCore {

CvmwareOvfEnv_Adapter::CvmwareOvfEnv_Adapter()
{
    AddAttribute(VYK_VMWARE_OVFENV_NS L" mac", &m_mac, false);
}
CvmwareOvfEnv_Adapter::~CvmwareOvfEnv_Adapter() = default;

CvmwareOvfEnv_Adapters::CvmwareOvfEnv_Adapters() : XMLObjectList(true, false) {}
CvmwareOvfEnv_Adapters::~CvmwareOvfEnv_Adapters() = default;

CvmwareOvfEnv_Property::CvmwareOvfEnv_Property()
{
    AddAttribute(VYK_OVFENV_NS L" key", &m_key, false);
    AddAttribute(VYK_OVFENV_NS L" value", &m_value, false);
}
CvmwareOvfEnv_Property::~CvmwareOvfEnv_Property() = default;

CvmwareOvfEnv_Propertys::CvmwareOvfEnv_Propertys() : XMLObjectList(true, false) {}
CvmwareOvfEnv_Propertys::~CvmwareOvfEnv_Propertys() = default;

CvmwareOvfEnv::CvmwareOvfEnv()
{
    AddAttribute(VYK_VMWARE_OVFENV_NS L" vCenterId", &m_vCenterId, false);
    AddChild(&m_adapters);
    AddChild(&m_properties);
}
CvmwareOvfEnv::~CvmwareOvfEnv() = default;

} // namespace VykCore
