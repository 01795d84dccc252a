#pragma once
// Host-metadata results: inventory records (type, identifier, named multi-valued
// attributes) kept sorted so that one host state always gives one order and one hash;
// the SHA-1 hash over them; the query and capability records exchanged with the server.
#include <string>
#include <vector>
#include <wx/arrstr.h>
#include <wx/string.h>

#include "xml/IdObject.h"
#include "xml/RecordCopies.h"
#include "xml/XMLObject.h"

namespace VykCore {

class VYK_EXPORT CHostMetaDataAttribute : public XMLObject {
public:
    CHostMetaDataAttribute();
    ~CHostMetaDataAttribute() override;
    CHostMetaDataAttribute(CHostMetaDataAttribute& other);
    CHostMetaDataAttribute& operator=(CHostMetaDataAttribute& other);

    static const wchar_t* ElementName() { return L"Attribute"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Name, m_name)
    wxString AttrValue() const { return GetAttributeName(&m_value); }
    const wxArrayString& GetValue() const { return m_value; }
    wxArrayString& GetValueArray() { return m_value; }
    void SetValue(const wxArrayString& value)
    {
        m_value = value;
        SetAttributeNull(&m_value, false);
    }
    void SetValueNull(bool null) { SetAttributeNull(&m_value, null); }
    bool HasValue() const { return AttributeWasParsed(&m_value); }

    // The first value, or empty when there is none.
    wxString GetSingleValue() const { return m_value.empty() ? wxString() : m_value[0]; }
    // The values become exactly v.
    void SetSingleValue(const wxString& v);
    // Appends one more value (marks the values present).
    void AddValue(const wxString& v);

private:
    wxString m_name;
    wxArrayString m_value;
};

class VYK_EXPORT CHostMetaDataAttributes : public XMLObjectList {
public:
    CHostMetaDataAttributes();
    ~CHostMetaDataAttributes() override;
    VYK_RECORD_LIST_COPIES(CHostMetaDataAttributes)

    static const wchar_t* ElementName() { return L"Attributes"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CHostMetaDataAttribute::ElementName(); }
    XMLObject* CreateListElement() const override { return new CHostMetaDataAttribute; }

    // Sorted insertion by name, then first value (both by code unit); equal ones keep the
    // order they were added in. The list takes ownership.
    void AddChild(XMLObject* child) override;
    virtual void AddChild(CHostMetaDataAttribute* child);

    // The first attribute of exactly that name, or null.
    CHostMetaDataAttribute* GetAttribute(const wxString& name) const;
    // Its first value and true; out cleared and false when there is none.
    bool GetAttribute(const wxString& name, wxString& out) const;
};

class VYK_EXPORT CHostMetaData : public XMLObject {
public:
    CHostMetaData();
    CHostMetaData(const wxString& type, const wxString& identifier);
    ~CHostMetaData() override;
    CHostMetaData(CHostMetaData& other);
    CHostMetaData& operator=(CHostMetaData& other);

    static const wchar_t* ElementName() { return L"HostMetaData"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString AttrType() const { return GetAttributeName(&m_type); }
    const wxString& GetType() const { return m_type; }
    void SetType(const wxString& value);
    void SetType(const wchar_t* value) { SetType(value ? wxString(value) : wxString()); }
    void SetType(const char* value) { SetType(value ? wxString::FromUTF8(value) : wxString()); }
    void SetTypeNull(bool null) { SetAttributeNull(&m_type, null); }
    bool HasType() const { return AttributeWasParsed(&m_type); }
    wxString AttrIdentifier() const { return GetAttributeName(&m_identifier); }
    const wxString& GetIdentifier() const { return m_identifier; }
    void SetIdentifier(const wxString& value);
    void SetIdentifier(const wchar_t* value) { SetIdentifier(value ? wxString(value) : wxString()); }
    void SetIdentifier(const char* value) { SetIdentifier(value ? wxString::FromUTF8(value) : wxString()); }
    void SetIdentifierNull(bool null) { SetAttributeNull(&m_identifier, null); }
    bool HasIdentifier() const { return AttributeWasParsed(&m_identifier); }

    // The attribute list for changing it: whatever changes through it (or through the
    // attributes and values found in it) is seen by the next hash when it is made before the
    // record is next added to or merged into a record list.
    CHostMetaDataAttributes& GetAttributes()
    {
        m_digestCurrent = false;
        return m_attributes;
    }
    const CHostMetaDataAttributes& GetAttributes() const { return m_attributes; }

    // A new attribute with the name and the single value, inserted in order; never joins an
    // attribute of the same name.
    void AppendAttribute(const wchar_t* name, const wchar_t* value);
    void AppendAttribute(const wchar_t* name, const wxString& value);
    void AppendAttribute(const wxString& name, const wxString& value);
    // First value of the first attribute of exactly that name.
    bool GetAttribute(const wxString& name, wxString& out) const;
    wxString GetAttribute(const wxString& name) const;
    // Takes the first value of each of other's attributes: added to the values of this
    // record's attribute of that name unless already there, or as a new attribute.
    void MergeAttributes(const CHostMetaData& other);
    // <0, 0, >0 as this record sorts before, with or after (type, identifier), ignoring case.
    int CmpTypeAndIdentifier(const wxString& type, const wxString& identifier) const;

    // The bytes the hash takes from this record (its type, identifier, then each attribute's
    // name and values, as UTF-8) when they are kept, else null. They are made when the record
    // is added to or merged into a record list, and dropped by every change of the record.
    const std::string* Digest() const { return m_digestCurrent ? &m_digest : nullptr; }
    // Makes the bytes of Digest() from the texts (not kept when a text has no UTF-8 form).
    void MakeDigest();

protected:
    bool SetAttribute(const wxString& name, const wxString& value) override;
    XMLObject* ElementNameMatches(const wxString& elementName) override;
    XMLObject* FindChildElement(const wxString& elementName) override;

public:
    using XMLObject::SQLLoad;
    bool SQLLoad(wxSQLite3ResultSet& row) override;
    void SetToDefaults() override;

private:
    wxString m_type;
    wxString m_identifier;
    CHostMetaDataAttributes m_attributes;
    std::string m_digest;
    bool m_digestCurrent = false;
    friend class CHostMetaDatas;
};

class VYK_EXPORT CHostMetaDatas : public XMLObjectList {
public:
    CHostMetaDatas();
    ~CHostMetaDatas() override;
    CHostMetaDatas(CHostMetaDatas& other);
    CHostMetaDatas& operator=(CHostMetaDatas& other);

    static const wchar_t* ElementName() { return L"HostMetaDatas"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CHostMetaData::ElementName(); }
    XMLObject* CreateListElement() const override { return new CHostMetaData; }

    // Sorted insertion by type, then identifier, ignoring case; a record equal to one in the
    // list goes before the equal record the search met. The list takes ownership.
    void AddChild(XMLObject* child) override;
    virtual void AddChild(CHostMetaData* child);
    // Merges into the record of exactly the same type and identifier (the new record is
    // deleted) or adds it. The list takes ownership either way.
    virtual void MergeChild(CHostMetaData* child);
    // The record of exactly that type and identifier (case included) at the search's
    // position, or null.
    CHostMetaData* Find(const wxString& type, const wxString& identifier) const;

    size_t Count() const { return m_children.size(); }
    // The record at a position (0 .. Count()-1).
    CHostMetaData* At(size_t index) const;
    // Deletes every record.
    void Clear();
    // Calls fn with every text the hash covers, in order: each record's type and identifier,
    // then each attribute's name and values. The records ahead are fetched while one is read.
    void ForEachText(void (*fn)(void* ctx, const wxString& text), void* ctx) const;
    // The same in runs: bytes gets the kept bytes of a record that has them (Digest), text
    // every text of a record that has none. The records ahead are fetched while one is read.
    void ForEachDigestRun(void (*bytes)(void* ctx, const char* data, size_t length),
                          void (*text)(void* ctx, const wxString& text), void* ctx) const;

protected:
    void DeleteChildren() override;

private:
    // Position of the key (the equal record's, or where it would go); Count() for the end.
    size_t Position(const wxString& type, const wxString& identifier, bool& equal) const;
    void SyncIndex() const;

    // The list's nodes in order, kept beside the list so that the sorted search does not
    // walk it; rebuilt whenever the list changed behind its back (the XML reader appends).
    mutable std::vector<XMLObjectPtrList::compatibility_iterator> m_index;
    // Whether the records are in order (a key after the last record then goes to the end
    // without a search, where the search would have led too).
    mutable bool m_sorted = true;
};

class VYK_EXPORT CHostMetaDataQueryResult : public CIdObject {
public:
    CHostMetaDataQueryResult();
    ~CHostMetaDataQueryResult() override;
    CHostMetaDataQueryResult(CHostMetaDataQueryResult& other);
    CHostMetaDataQueryResult& operator=(CHostMetaDataQueryResult& other);

    static const wchar_t* ElementName() { return L"HostMetaDataQueryResult"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_VALUE_ACCESSORS(int, CommandVersion, m_commandVersion)
    VYK_XML_STRING_ACCESSORS(Hash, m_hash)
    VYK_XML_STRING_ACCESSORS(HashAlg, m_hashAlg)

    CHostMetaDatas& GetHostMetaDatas() { return m_records; }
    const CHostMetaDatas& GetHostMetaDatas() const { return m_records; }

    // SHA-1 over every record's type, identifier, and each attribute's name and values, in
    // list order, as UTF-8 without separators; "hash" the digest as colon-separated upper-case
    // hex, "hashAlg" the digest's name. False (nothing set) when no digest can be made.
    bool ComputeHash();

private:
    int m_commandVersion = 0;
    wxString m_hash;
    wxString m_hashAlg;
    CHostMetaDatas m_records;
};

class VYK_EXPORT CHostMetaDataQueryResults : public XMLObjectList {
public:
    CHostMetaDataQueryResults();
    ~CHostMetaDataQueryResults() override;
    VYK_RECORD_LIST_COPIES(CHostMetaDataQueryResults)

    static const wchar_t* ElementName() { return L"HostMetaDataQueryResults"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CHostMetaDataQueryResult::ElementName(); }
    XMLObject* CreateListElement() const override { return new CHostMetaDataQueryResult; }
};

class VYK_EXPORT CHostMetaDataQuery : public CIdObject {
public:
    static const int kArguments = 16;

    CHostMetaDataQuery();
    ~CHostMetaDataQuery() override;
    CHostMetaDataQuery(CHostMetaDataQuery& other);
    CHostMetaDataQuery& operator=(CHostMetaDataQuery& other);

    static const wchar_t* ElementName() { return L"HostMetaDataQuery"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Query, m_query)

private:
    wxString m_query;
    wxString m_args[kArguments];
};

class VYK_EXPORT CHostMetaDataQuerys : public XMLObjectList {
public:
    CHostMetaDataQuerys();
    ~CHostMetaDataQuerys() override;
    VYK_RECORD_LIST_COPIES(CHostMetaDataQuerys)

    static const wchar_t* ElementName() { return L"HostMetaDataQueries"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CHostMetaDataQuery::ElementName(); }
    XMLObject* CreateListElement() const override { return new CHostMetaDataQuery; }
};

class VYK_EXPORT CHostMetaDataQueryCapability : public XMLObject {
public:
    // command is set only when not null, version only when not 0, canMonitor always.
    explicit CHostMetaDataQueryCapability(const wchar_t* command = nullptr, int version = 0, bool canMonitor = false);
    ~CHostMetaDataQueryCapability() override;
    CHostMetaDataQueryCapability(CHostMetaDataQueryCapability& other);
    CHostMetaDataQueryCapability& operator=(CHostMetaDataQueryCapability& other);

    static const wchar_t* ElementName() { return L"HostMetaDataQueryCapability"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    VYK_XML_STRING_ACCESSORS(Command, m_command)
    VYK_XML_VALUE_ACCESSORS(int, Version, m_version)
    VYK_XML_VALUE_ACCESSORS(bool, CanMonitor, m_canMonitor)

    CHostMetaDataAttributes& GetAttributes() { return m_attributes; }
    const CHostMetaDataAttributes& GetAttributes() const { return m_attributes; }
    // Adds an attribute (a null name or value is left unset).
    void AppendAttribute(const wchar_t* name, const wchar_t* value);

private:
    wxString m_command;
    int m_version = 0;
    bool m_canMonitor = false;
    CHostMetaDataAttributes m_attributes;
};

class VYK_EXPORT CHostMetaDataQueryCapabilitys : public XMLObjectList {
public:
    CHostMetaDataQueryCapabilitys();
    ~CHostMetaDataQueryCapabilitys() override;
    VYK_RECORD_LIST_COPIES(CHostMetaDataQueryCapabilitys)

    static const wchar_t* ElementName() { return L"HostMetaDataQueryCapabilities"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CHostMetaDataQueryCapability::ElementName(); }
    XMLObject* CreateListElement() const override { return new CHostMetaDataQueryCapability; }
};

// Every host-metadata query: adds its records to result's record list, sets its command
// version and returns true, or returns false when it cannot answer. The caller hashes.
typedef bool (*HostMetaDataQueryFn)(CHostMetaDataQueryResult& result, int argc, const wxString* argv);

// Runs a query into result and, when it answered, hashes the result (whose outcome is not
// checked). The query's answer.
VYK_EXPORT bool RunHostMetaDataQuery(HostMetaDataQueryFn query, CHostMetaDataQueryResult& result, int argc,
                                     const wxString* argv);

// With the path: path, the path separator and the pid; otherwise the pid alone.
VYK_EXPORT wxString FormatHmdProcessIdentifier(bool withPath, unsigned long pid, const wchar_t* path);

} // namespace VykCore
