// Parses arbitrary bytes into a small tree of records of every attribute kind: a
// record with a fixed child and a list whose children hold secrets. The first byte
// chooses namespace processing and strictness.
#include "FuzzSupport.h"
#include <cstddef>
#include <cstdint>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "xml/XMLObject.h"

using namespace VykCore;

namespace {

class Item : public XMLObject {
public:
    explicit Item(bool strict) : XMLObject(false, strict)
    {
        AddAttribute(L"id", &id, 0, true);
        AddAttribute(L"blob", &blob);
        AddAttribute(L"on", &on, false);
        AddAttribute(L"big", &big, 0LL);
        AddAttribute(L"name", &name, false);
        AddAttribute(L"password", &password);
        AddAttribute(L"tags", &tags, L',');
        AddAttribute(L"urn:x key", &key, false);
    }
    const wchar_t* GetElementName() const override { return L"Item"; }
    int id = 0;
    wxMemoryBuffer blob;
    bool on = false;
    long long big = 0;
    wxString name, key;
    wxSecureString password;
    wxArrayString tags;
};

class Items : public XMLObjectList {
public:
    explicit Items(bool strict) : XMLObjectList(strict, false), m_strict(strict) { SetChildLimit(64); }
    const wchar_t* GetElementName() const override { return L"Items"; }
    const wchar_t* ChildElementName() const override { return L"Item"; }
    XMLObject* CreateListElement() const override { return new Item(m_strict); }

private:
    bool m_strict;
};

class Root : public XMLObject {
public:
    explicit Root(bool strict) : XMLObject(true, strict), item(strict), items(strict)
    {
        AddAttribute(L"level", &level, 3);
        AddChild(&item);
        AddChild(&items);
    }
    const wchar_t* GetElementName() const override { return L"Root"; }
    int level = 0;
    Item item;
    Items items;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VykFuzz::QuietFramework();   // the parse's error reporting runs, printing nothing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    Root root((mode & 2) == 0);
    wxMemoryInputStream in(data + 1, size - 1);
    root.FromXML(in, (mode & 1) ? " " : nullptr);
    // A second parse over the same object starts from its defaults.
    wxMemoryInputStream again(data + 1, size - 1);
    root.FromXML(again, nullptr);
    return 0;
}
