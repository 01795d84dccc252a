#pragma once
// Patches of an installed product, and the product record that holds their list.
#include "hmd/HostMetaData.h"

namespace VykCore {

class VYK_EXPORT CInstalledPatch : public CHostMetaData {
public:
    CInstalledPatch() = default;
    ~CInstalledPatch() override;
    CInstalledPatch& operator=(CInstalledPatch& other)
    {
        CHostMetaData::operator=(other);
        return *this;
    }
    CInstalledPatch& operator=(CInstalledPatch&& other)
    {
        CHostMetaData::operator=(other);
        return *this;
    }

    static const wchar_t* ElementName() { return L"InstalledPatch"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

class VYK_EXPORT CInstalledPatchs : public XMLObjectList {
public:
    CInstalledPatchs();
    ~CInstalledPatchs() override;
    CInstalledPatchs(CInstalledPatchs& other);
    CInstalledPatchs(CInstalledPatchs&& other);
    CInstalledPatchs& operator=(CInstalledPatchs& other);
    CInstalledPatchs& operator=(CInstalledPatchs&& other);

    static const wchar_t* ElementName() { return L"InstalledPatches"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CInstalledPatch::ElementName(); }
    XMLObject* CreateListElement() const override { return new CInstalledPatch; }
};

// A product record of the installer: the host-metadata record followed by its patch list
// (a child element of the record, so part of its XML and Lua table but not of the hash).
class VYK_EXPORT CInstalledProduct : public CHostMetaData {
public:
    CInstalledProduct(const wxString& type, const wxString& identifier);
    ~CInstalledProduct() override;
    CInstalledProduct(const CInstalledProduct&) = delete;
    CInstalledProduct& operator=(const CInstalledProduct&) = delete;

    CInstalledPatchs& GetPatches() { return m_patches; }
    const CInstalledPatchs& GetPatches() const { return m_patches; }

private:
    CInstalledPatchs m_patches;
};

} // namespace VykCore
