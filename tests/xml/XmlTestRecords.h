/*
 * Gives the object-model tests records whose constructors register their own members with the XML
 * base classes, by attribute name and address. The base then reaches the members through those
 * pointers, while a test can read or set the same public fields directly. Two helpers join
 * captured log messages into one text that a test can search or print.
 */
#pragma once
// Small records of every attribute kind and shape for the object-model tests.
#include <string>
#include <vector>

#include <expat.h>

#include "LogCapture.h"
#include "xml/XMLObject.h"

namespace XmlTest {

using namespace VykCore;

// Every captured message, one a line (for failure output), and whether one of them
// contains a text.
inline std::string LogText(const CLogCapture& log)
{
    std::string all;
    for (const CapturedRecord& r : log.records)
        all += std::string(r.msg.utf8_str()) + "\n";
    return all;
}
inline bool Logged(const CLogCapture& log, const std::string& text)
{
    // The search runs over the joined text, so a text with a line break can match across two
    // messages, and an empty text is found even when nothing was captured.
    return LogText(log).find(text) != std::string::npos;
}

// One attribute of every kind, with and without defaults.
class Kinds : public XMLObject {
public:
    explicit Kinds(bool strict = true) : XMLObject(false, strict)
    {
        AddAttribute(L"id", &id, 0, true);
        AddAttribute(L"blob", &blob);
        AddAttribute(L"flag", &flag, true);
        AddAttribute(L"plainFlag", &plainFlag);
        AddAttribute(L"count", &count, 16);
        AddAttribute(L"plainInt", &plainInt);
        AddAttribute(L"big", &big, -1LL);
        AddAttribute(L"name", &name, false);
        AddAttribute(L"always", &always, true);
        AddAttribute(L"secret", &secret);
        AddAttribute(L"items", &items, L',');
        // Must follow the registrations, since it can only cover attributes the base already
        // knows. The registered default can differ from the member's initializer: count is
        // initialized to 0 but registered with 16.
        SetToDefaults();
    }
    const wchar_t* GetElementName() const override { return L"Kinds"; }

    VYK_XML_VALUE_ACCESSORS(int, ID, id)
    VYK_XML_VALUE_ACCESSORS(bool, Flag, flag)
    VYK_XML_VALUE_ACCESSORS(int, Count, count)
    VYK_XML_VALUE_ACCESSORS(long long, Big, big)
    VYK_XML_STRING_ACCESSORS(Name, name)
    VYK_XML_SECRET_ACCESSORS(Secret, secret)
    VYK_XML_REF_ACCESSORS(wxArrayString, Items, items)
    VYK_XML_REF_ACCESSORS(wxMemoryBuffer, Blob, blob)

    int id = 0;
    wxMemoryBuffer blob;
    bool flag = false;
    bool plainFlag = false;
    int count = 0;
    int plainInt = 0;
    long long big = 0;
    wxString name;
    wxString always;
    wxSecureString secret;
    wxArrayString items;
};

class Entry : public XMLObject {
public:
    Entry()
    {
        AddAttribute(L"key", &key, false);
        AddAttribute(L"password", &password);
    }
    const wchar_t* GetElementName() const override { return L"Entry"; }
    wxString key;
    wxSecureString password;
};

class Entries : public XMLObjectList {
public:
    const wchar_t* GetElementName() const override { return L"Entries"; }
    const wchar_t* ChildElementName() const override { return L"Entry"; }
    // Each call makes a new Entry and keeps no pointer to it, so the caller has to take ownership.
    // ChildElementName must stay equal to Entry's own element name.
    XMLObject* CreateListElement() const override { return new Entry; }
};

class Options : public XMLObject {
public:
    Options() { AddAttribute(L"level", &level, 0); }
    const wchar_t* GetElementName() const override { return L"Options"; }
    int level = 0;
};

// A record with a fixed child object and a list child, which keeps character data.
class Holder : public XMLObject {
public:
    Holder() : XMLObject(true, true)
    {
        AddAttribute(L"title", &title, false);
        // Both children are members, already constructed when this body runs, and they live
        // exactly as long as the holder. The base gets pointers into this object.
        AddChild(&options);
        AddChild(&entries);
    }
    const wchar_t* GetElementName() const override { return L"Holder"; }
    wxString title;
    Options options;
    Entries entries;
};

} // namespace XmlTest
