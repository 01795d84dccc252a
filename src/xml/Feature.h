/*
 * Keeps an integer state beside a feature's id and name, with a list that owns such records and
 * creates one per child element.
 */
#pragma once
// A feature of the agent and its state, and the list of them.
#include "xml/IdObject.h"
#include "xml/RecordCopies.h"

namespace VykCore {

class VYK_EXPORT CFeature : public CIdNameObject {
public:
    CFeature();
    ~CFeature() override;
    VYK_RECORD_COPY_ASSIGNMENT(CFeature)

    static const wchar_t* ElementName() { return L"Feature"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_VALUE_ACCESSORS(int, State, m_state)

protected:
    void CopyValues(const CFeature& other)
    {
        CIdNameObject::CopyValues(other);
        // Assigned directly, so the null mark stays as the XML copy left it.
        m_state = other.m_state;
    }

private:
    int m_state = 0;
};

class VYK_EXPORT CFeatures : public XMLObjectList {
public:
    CFeatures();
    ~CFeatures() override;
    VYK_RECORD_LIST_COPIES(CFeatures)

    VYK_RECORD_LIST_ELEMENTS(L"Features", CFeature)
};

} // namespace VykCore
