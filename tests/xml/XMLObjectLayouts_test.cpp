// Records of one kind share what their declarations fix; each record keeps its own
// values and states, also when records are made on many threads at once or declare
// differently from each other.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xml/XMLObject.h"

using namespace VykCore;

namespace {

std::string Order(const XMLObject& o)
{
    std::string order;
    o.EnumAttributes(
        [](const XMLObject*, const wchar_t* name, _PrimitiveType, const void*, void* user) {
            *static_cast<std::string*>(user) += std::string(wxString(name).utf8_str()) + " ";
            return true;
        },
        &order);
    return order;
}

class Peer : public XMLObject {
public:
    Peer()
    {
        AddAttribute(L"appliesTo", &appliesTo, false);
        AddAttribute(L"facility", &facility, 16);
        AddAttribute(L"forwardLogs", &forwardLogs, false);
        AddAttribute(L"host", &host, false);
        AddAttribute(L"port", &port, 0);
        AddAttribute(L"format", &format, 0);
        AddAttribute(L"generatedEventsPerMinute", &rate, 0);
        AddAttribute(L"tags", &tags, L',');
    }
    const wchar_t* GetElementName() const override { return L"Peer"; }
    VYK_XML_STRING_ACCESSORS(Host, host)
    VYK_XML_VALUE_ACCESSORS(int, Facility, facility)
    VYK_XML_VALUE_ACCESSORS(int, Port, port)
    wxString appliesTo, host;
    int facility = 0, port = 0, format = 0, rate = 0;
    bool forwardLogs = false;
    wxArrayString tags;
};

} // namespace

TEST(XMLObjectLayouts, RecordsOfOneKindKeepTheirOwnState)
{
    Peer a, b;
    ASSERT_EQ(a.FromXML(wxString("<Peer host=\"h1\" port=\"514\" tags=\",x,,y,\"/>")), 0);
    EXPECT_EQ(a.GetHost(), "h1");
    EXPECT_TRUE(a.HasHost());
    EXPECT_TRUE(a.HasPort());
    EXPECT_FALSE(a.HasFacility());
    EXPECT_EQ(a.GetFacility(), 16);
    ASSERT_EQ(a.tags.GetCount(), 2u);
    EXPECT_EQ(a.tags[1], "y");
    // b saw nothing of it.
    EXPECT_FALSE(b.HasHost());
    EXPECT_FALSE(b.HasPort());
    EXPECT_EQ(b.GetPort(), 0);
    b.SetPort(7);
    EXPECT_EQ(b.GetPort(), 7);
    EXPECT_FALSE(b.HasPort());
    EXPECT_TRUE(a.HasPort());

    // The walk is the order of the record's own table (made here for b), with or without it.
    EXPECT_EQ(Order(a), Order(b));
    const XMLAttributeMap& table = b.GetAttributes();
    EXPECT_EQ(table.size(), 8u);
    std::string tableOrder;
    for (XMLAttributeMap::const_iterator it = table.begin(); it != table.end(); ++it)
        tableOrder += std::string(it->first.utf8_str()) + " ";
    EXPECT_EQ(Order(b), tableOrder);
    EXPECT_EQ(Order(a), tableOrder);
    // The table carries the state the record had, and goes on from there.
    EXPECT_FALSE(table.find("port")->second.Has(XMLAttribute::Null));
    EXPECT_TRUE(table.find("host")->second.Has(XMLAttribute::Null));
    ASSERT_EQ(b.FromXML(wxString("<Peer host=\"h2\"/>")), 0);
    EXPECT_TRUE(b.HasHost());
    EXPECT_TRUE(b.GetAttributes().find("host")->second.Has(XMLAttribute::Parsed));
    EXPECT_EQ(b.AttrHost(), "host");
    EXPECT_EQ(a.AttrHost(), "host");
}

TEST(XMLObjectLayouts, ManyThreadsMakeRecordsAtOnce)
{
    struct Fresh : XMLObject {
        Fresh()
        {
            AddAttribute(L"alpha", &alpha, 1);
            AddAttribute(L"beta", &beta, false);
            AddAttribute(L"gamma", &gamma, 3LL);
        }
        const wchar_t* GetElementName() const override { return L"Fresh"; }
        int alpha = 0;
        wxString beta;
        long long gamma = 0;
    };
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 300; ++i) {
                Fresh f;
                const wxString doc = wxString::Format("<Fresh alpha=\"%d\" beta=\"b%d\"/>", t * 1000 + i, i);
                if (f.FromXML(doc) != 0 || f.alpha != t * 1000 + i || f.beta != wxString::Format("b%d", i) ||
                    f.gamma != 3 || !f.AttributeWasParsed(&f.alpha) || f.AttributeWasParsed(&f.gamma))
                    ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// Records whose declarations differ from record to record (a member held outside the
// record, a default given to the constructor): past a bound they make their own tables,
// and behave the same either way.
TEST(XMLObjectLayouts, RecordsThatDeclareDifferently)
{
    struct Outside : XMLObject {
        explicit Outside(int def) : value(new int(0))
        {
            AddAttribute(L"value", value.get(), def);
            AddAttribute(L"name", &name, false);
        }
        const wchar_t* GetElementName() const override { return L"Outside"; }
        std::unique_ptr<int> value;
        wxString name;
    };
    std::vector<std::unique_ptr<Outside>> records;
    for (int i = 0; i < 200; ++i) {
        records.emplace_back(new Outside(i));
        Outside& r = *records.back();
        r.SetToDefaults();
        EXPECT_EQ(*r.value, i);
        if (i % 2 == 0) {
            ASSERT_EQ(r.FromXML(wxString::Format("<Outside value=\"%d\" name=\"n%d\"/>", 1000 + i, i)), 0);
        }
    }
    for (int i = 0; i < 200; ++i) {
        Outside& r = *records[static_cast<size_t>(i)];
        EXPECT_EQ(*r.value, i % 2 == 0 ? 1000 + i : i) << i;
        EXPECT_EQ(r.AttributeWasParsed(r.value.get()), i % 2 == 0) << i;
        EXPECT_EQ(r.name, i % 2 == 0 ? wxString::Format("n%d", i) : wxString()) << i;
        EXPECT_EQ(Order(r), Order(*records[0])) << i;
        r.SetToDefaults();
        EXPECT_EQ(*r.value, i);
        EXPECT_FALSE(r.AttributeWasParsed(r.value.get()));
    }
}
