/*
 * Binds a feature's state to its attribute, after the inherited id and name.
 */
#include "xml/Feature.h"

namespace VykCore {

CFeature::CFeature()
{
    AddAttribute(L"state", &m_state, 0);
}
CFeature::~CFeature() = default;

CFeatures::CFeatures() : XMLObjectList(true, false) {}
CFeatures::~CFeatures() = default;

} // namespace VykCore
