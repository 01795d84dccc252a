/*
 * Reports events below the fixture's root folder and reads them back, which covers the stored
 * fields, the rendered text and the file's mode. The log is shared state on disk, so records come
 * back in the order in which they were reported.
 */
#include "platform/EventLog.h"
#include "PlatformRoot.h"
#include <sys/stat.h>
#include <fstream>

using EventLogTest = PlatformRootTest;

TEST_F(EventLogTest, RecordsAppendWithRenderedTextAndOwnerOnlyMode)
{
    ASSERT_TRUE(VykPlatform::ReportEvent("vyk agent", VykPlatform::kEventLogError, 5, 0xC0001389u, {"Thread 'a': b"}));
    // Quotes and a line break would damage a log that holds one record to a line, unless they are
    // escaped.
    ASSERT_TRUE(VykPlatform::ReportEvent("vyk agent", VykPlatform::kEventLogError, 3, 0xC0000BC2u, {"disk \"full\"\n"}));
    const auto records = VykPlatform::ReadEventLog();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("vyk agent", records[0].source);
    EXPECT_EQ(5, records[0].category);
    EXPECT_EQ(0xC0001389u, records[0].eventId);
    EXPECT_EQ("A run-time error occurred in the application.\r\n\r\nThread 'a': b\r\n", records[0].text);
    EXPECT_EQ(std::vector<std::string>{"disk \"full\"\n"}, records[1].strings);   // escaped and back
    EXPECT_EQ("Unable to access local database. Database error is\r\n\r\ndisk \"full\"\n\r\n", records[1].text);
    struct stat st;
    ASSERT_EQ(0, stat(VykPlatform::EventLogPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(EventLogTest, UnknownIdAndDamagedLines)
{
    ASSERT_TRUE(VykPlatform::ReportEvent("src", VykPlatform::kEventLogWarning, 0, 42, {"a", "b"}));
    {
        std::ofstream out(VykPlatform::EventLogPath(), std::ios::app);
        // The broken line lies between two good ones. It must be skipped without ending the read,
        // so two records come back.
        out << "{not json\n";
    }
    ASSERT_TRUE(VykPlatform::ReportEvent("src", VykPlatform::kEventLogError, 0, 43, {}));
    const auto records = VykPlatform::ReadEventLog();
    ASSERT_EQ(2u, records.size());
    // An id without a message text gets its strings joined by a blank.
    EXPECT_EQ("a b", records[0].text);
    EXPECT_EQ(43u, records[1].eventId);
}

TEST_F(EventLogTest, RootPathStaysBelowTheRoot)
{
    // The path a/../../x begins inside but climbs out, so checking only the start would miss it.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", ".."})
        EXPECT_EQ("", VykPlatform::RootPath(bad)) << bad;
    EXPECT_EQ(m_dir + "/a/b", VykPlatform::RootPath("a/b"));
    EXPECT_FALSE(VykPlatform::SetRoot(""));
}
