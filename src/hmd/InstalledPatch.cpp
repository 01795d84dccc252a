/*
 * Copies patch lists, each copying constructor first delegating to the default one so that
 * CopyFrom works on a constructed list, and attaches a product's patch list to its record as a
 * child element.
 */
#include "hmd/InstalledPatch.h"

namespace VykCore {

CInstalledPatch::~CInstalledPatch() = default;

CInstalledPatchs::CInstalledPatchs() : XMLObjectList(true, false) {}
CInstalledPatchs::~CInstalledPatchs() = default;

CInstalledPatchs::CInstalledPatchs(CInstalledPatchs& other) : CInstalledPatchs()
{
    CopyFrom(other);
}

// The model's copy serves for moves as well: the list's records are small.
CInstalledPatchs::CInstalledPatchs(CInstalledPatchs&& other) : CInstalledPatchs()
{
    CopyFrom(other);
}

CInstalledPatchs& CInstalledPatchs::operator=(CInstalledPatchs& other)
{
    if (this != &other) CopyFrom(other);
    return *this;
}

CInstalledPatchs& CInstalledPatchs::operator=(CInstalledPatchs&& other)
{
    if (this != &other) CopyFrom(other);
    return *this;
}

CInstalledProduct::CInstalledProduct(const wxString& type, const wxString& identifier)
    : CHostMetaData(type, identifier)
{
    // The member's address is handed over, and it stays right because a product can be neither
    // copied nor moved.
    XMLObject::AddChild(&m_patches);
}

CInstalledProduct::~CInstalledProduct() = default;

} // namespace VykCore
