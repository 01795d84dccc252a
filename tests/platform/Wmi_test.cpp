/*
 * Reads Linux-backed WMI classes the way a client would and checks the objects that come out. A
 * class name goes to its provider, the provider's enumerator is drained into a vector, and the
 * tests look at paths and typed properties. The event log test writes its own two records first
 * and expects a log that starts empty, as it relies on the exact count and on record number 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "PlatformRoot.h"
#include "platform/EventLog.h"
#include "platform/Wmi.h"

using namespace VykPlatform;

namespace {

std::vector<std::shared_ptr<const WmiObject>> All(const char* cls)
{
    std::vector<std::shared_ptr<const WmiObject>> out;
    const std::shared_ptr<WmiNamespace> ns = MakeLinuxCimv2();
    const std::shared_ptr<WmiProvider> p = ns->ProviderOf(cls);
    // A class that has no provider gives an empty list, not a failure.
    if (!p) return out;
    int32_t hr = 0;
    std::unique_ptr<WmiEnumerator> e = p->Enumerate(cls, hr);
    // The loop ends at the first status other than Object, and hr is not handed on, so a caller
    // sees an error or a timeout as a shorter list.
    std::shared_ptr<const WmiObject> o;
    while (e && e->Next(5000, o, hr) == WmiEnumerator::Status::Object) out.push_back(o);
    return out;
}

std::string TextOf(const WmiObject& o, const char* name)
{
    const WmiProperty* p = o.Find(name);
    // A missing property and one that is not a string both give the marker, which keeps them apart
    // from an empty string.
    return p && p->value.vt == kVtBstr ? p->value.text : std::string("<none>");
}

} // namespace

class WmiEventLogClass : public PlatformRootTest {};

TEST_F(WmiEventLogClass, RecordsOfTheEventLogFileAreNtLogEvents)
{
    ASSERT_TRUE(ReportEvent("vyktest", kEventLogWarning, 3, 0x40000007u, {"one", "two"}));
    ASSERT_TRUE(ReportEvent("other", kEventLogError, 0, 9, {}));
    const auto events = All("win32_ntlogevent");
    ASSERT_EQ(events.size(), 2u);
    const WmiObject& e = *events[0];
    // The text before the first colon is cut off, so the comparison covers the class and its keys.
    EXPECT_EQ(e.path.substr(e.path.find(':')), ":Win32_NTLogEvent.Logfile=\"Application\",RecordNumber=1");
    EXPECT_EQ(TextOf(e, "SourceName"), "vyktest");
    EXPECT_EQ(TextOf(e, "Type"), "Warning");
    EXPECT_EQ(TextOf(e, "Logfile"), "Application");
    // The event code is the low 16 bits of the identifier: 0x40000007 gives 7, while
    // EventIdentifier keeps the whole value.
    EXPECT_EQ(e.Find("EventCode")->value.integer, 7);
    EXPECT_EQ(e.Find("EventIdentifier")->value.integer, 0x40000007);
    EXPECT_EQ(e.Find("Category")->value.integer, 3);
    EXPECT_EQ(e.Find("EventType")->value.integer, 2);
    const WmiValue& strings = e.Find("InsertionStrings")->value;
    ASSERT_TRUE(strings.IsArray());
    ASSERT_EQ(strings.elements.size(), 2u);
    EXPECT_EQ(strings.elements[1].text, "two");
    EXPECT_EQ(TextOf(e, "TimeGenerated").size(), 25u);
    EXPECT_EQ(TextOf(*events[1], "Type"), "Error");
    // A record reported without strings has a null here, not an empty array.
    EXPECT_EQ(events[1]->Find("InsertionStrings")->value.vt, kVtNull);
}

TEST(WmiLinuxClasses, OperatingSystemAndComputerSystem)
{
    const auto os = All("Win32_OperatingSystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(os[0]->path.substr(os[0]->path.find(':')), ":Win32_OperatingSystem=@");
    EXPECT_NE(TextOf(*os[0], "Caption"), "<none>");
    EXPECT_EQ(TextOf(*os[0], "LocalDateTime").size(), 25u);
    const auto cs = All("Win32_ComputerSystem");
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_GT(cs[0]->Find("NumberOfLogicalProcessors")->value.integer, 0);
    // The root account's home folder is a profile.
    bool root = false;
    for (const auto& p : All("Win32_UserProfile"))
        if (TextOf(*p, "SID") == "S-1-22-1-0") root = TextOf(*p, "LocalPath") == "/root";
    EXPECT_TRUE(root);
    EXPECT_TRUE(All("Win32_NoSuchClass").empty());
}

TEST(WmiDateTimeText, LocalTimeWithItsOffset)
{
    const std::string t = WmiDateTimeOf(0, 7);
    ASSERT_EQ(t.size(), 25u);
    // Offsets 0 to 13 hold the date and time digits, 14 to 20 the point and six microsecond
    // digits, and 21 the sign of the UTC offset.
    EXPECT_EQ(t.substr(14, 8), ".000007" + t.substr(21, 1));
    EXPECT_TRUE(t[21] == '+' || t[21] == '-');
}
