/*
 * Checks the message-table lookup and the two notifications built on it, using recorded sessions
 * instead of real desktops. The first test asks for texts by id, language and insert and compares
 * both the text and the error left behind. The fixture below it gives the thread a configuration
 * of its own and a made-up list of sessions. A test then sends a notification and reads back the
 * recorded attempts with their texts, byte counts and delivery result. That record and the mark
 * that a reboot notice was shown outlive a call, so they have to be cleared between scenarios.
 */
#include "msw/MessageTable.h"
#include "msw/Notification.h"
#include "common/domain/DomAgentFixture.h"
#include "LogCapture.h"
#include "platform/Sessions.h"

using namespace VykCore;
using VykPlatform::SessionInfo;

TEST(MessageTable, TextsLanguagesAndInserts)
{
    VykModuleHandle me = GetCoreModuleHandle();
    ASSERT_NE(nullptr, me);
    struct Case {
        unsigned long id, lang;
        const wchar_t* insert;
        const char* text;
        unsigned long error;
    } cases[] = {
        {0x80007530, kLangSystemDefault, nullptr, "Please Reboot", 0},
        {0x80007530, kLangEnglishUS, nullptr, "Please Reboot", 0},
        {0x80007530, 0x407, nullptr, "Please Reboot", 0},   // German is not carried: neutral search
        {0x80007532, 0, nullptr,
         "A computer reboot is required to complete an Anti-Malware cleanup or restoration task.", 0},
        {0x5, 0, nullptr, "Agent\r\n", 0},
        {0xC00013EC, 0, L"/var/x.dmp",
         "A run-time error occurred in the application.\r\n\r\nAn application crash dump file has been saved in: "
         "/var/x.dmp\r\n\r\nAn agent diagnostic package will automatically pick up the above file if crash dump "
         "collection is enabled.\r\n", 0},
        {0xC0000BBD, 0, L"caf\u00e9", "A system API returned an error.\r\ncaf\xc3\xa9\r\n", 0},
        {0xC0000BBD, 0, nullptr, "A system API returned an error.\r\n\r\n", 0},   // the list ended: %1 empty
        {0x12345678, 0, nullptr, "", kErrorMessageNotFound},
        {0x80007538, kLangEnglishUS, nullptr, "", kErrorMessageNotFound},
    };
    for (const Case& c : cases) {
        // The inserts travel as a variable argument list that a null pointer ends, cast so that it
        // has the inserts' own type. With a null insert the list ends at its first entry.
        const wxString got = LocalizedMsg(c.id, c.lang, me, c.insert, (const wchar_t*)nullptr);
        EXPECT_EQ(wxString::FromUTF8(c.text), got) << std::hex << c.id;
        // The error belongs to the latest lookup, so it is read before another one is made. Rows
        // that find their text expect 0.
        EXPECT_EQ(c.error, LocalizedMsgLastError()) << std::hex << c.id;
    }
    // The language-specific form does not retry; another module has no table.
    EXPECT_EQ("", LocalizedMsg(0x80007530, 0x407, nullptr));
    EXPECT_EQ(kErrorResourceTypeNotFound, LocalizedMsgLastError());
    va_list none;
    // Wraps the va_list form: lang is the last named parameter, so va_start begins after it, and
    // the list is empty because the calls pass nothing more.
    auto direct = [&](unsigned long lang, ...) {
        va_start(none, lang);
        wxString s = LocalizedMsgV(0x80007530, lang, me, none);
        va_end(none);
        return s;
    };
    // 0x407 got the neutral text through LocalizedMsg in the table above; here the same id and
    // language give an empty text and an error.
    EXPECT_EQ("", direct(0x407));
    EXPECT_EQ(kErrorResourceLangNotFound, LocalizedMsgLastError());
}

class NotificationTest : public DomAgentTest {
protected:
    void SetUp() override
    {
        DomAgentTest::SetUp();
        // SetThreadDom hands back the dom it replaces; TearDown puts that one back before the base
        // class takes its own state down.
        previousDom = CDom::SetThreadDom(dom);
        VykPlatform::ClearSessionMessages();
        ResetRebootNotificationShown();
    }
    void TearDown() override
    {
        VykPlatform::SetSessionFixture(nullptr);
        CDom::SetThreadDom(previousDom);
        DomAgentTest::TearDown();
    }
    void Sessions(std::vector<SessionInfo> s) { VykPlatform::SetSessionFixture(&s); }
    // A null value leaves the attribute out altogether, which is a different case from an
    // attribute with some other text.
    void Suppress(const char* value)
    {
        const std::string xml = std::string("<SecurityConfiguration><AgentConfiguration><NotificationConfiguration") +
                                (value ? std::string(" suppressNotifications=\"") + value + "\"" : "") +
                                "/></AgentConfiguration></SecurityConfiguration>";
        ASSERT_TRUE(dom->ConfigSet(xml));
    }
    CDom* previousDom = nullptr;
};

TEST_F(NotificationTest, UserNotificationReachesEverySessionThatAccepts)
{
    // The third field marks a session as active and the last one says whether it accepts the
    // message. So pts/1 is active but refuses, and tty7 is neither.
    Sessions({{1, "pts/0", true, true}, {2, "pts/1", true, false}, {3, "tty7", false, false}});
    CDom::Dom0()->Set("app.name.long", std::string("Caldrin Agent"));
    CLogCapture log;
    // The empty caption is replaced by app.name.long. One accepting session is enough for true.
    // Byte counts are two per UTF-16 unit: 10 characters give 20, and the 13 of "Caldrin Agent"
    // give 26.
    EXPECT_TRUE(ShowUserNotification(NOTIFICATION_ERROR, "0123456789", ""));
    const auto sent = VykPlatform::SessionMessages();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("Caldrin Agent", sent[0].caption);
    EXPECT_EQ(20u, sent[0].textBytes);
    EXPECT_EQ(26u, sent[0].captionBytes);
    EXPECT_EQ(0x10u, sent[0].style);
    EXPECT_TRUE(sent[0].delivered);
    EXPECT_FALSE(sent[1].delivered);
    // Only the failure in the active session is logged.
    EXPECT_EQ(1u, log.Count("WTSSendMessage() to pts/1 failed."));
    EXPECT_EQ(0u, log.Count("WTSSendMessage() to tty7"));

    // Long texts are cut to the fields, never inside a character; bad severities show nothing.
    VykPlatform::ClearSessionMessages();
    wxString longText(wxUniChar(0x1F600), 300);
    EXPECT_TRUE(ShowUserNotification(NOTIFICATION_INFO, longText, wxString('c', 200)));
    const auto cut = VykPlatform::SessionMessages();
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(255u * 4, cut[0].text.size());   // 255 characters of 2 units each = 510 units
    // The two 1020s measure different things: size() counts 255 characters of 4 UTF-8 bytes,
    // textBytes counts 510 UTF-16 units of 2 bytes.
    EXPECT_EQ(1020u, cut[0].textBytes);
    EXPECT_EQ(127u, cut[0].caption.size());
    EXPECT_EQ(0u, cut[0].style);
    VykPlatform::ClearSessionMessages();
    EXPECT_FALSE(ShowUserNotification(NotificationSeverity(3), "x", "y"));
    EXPECT_FALSE(ShowUserNotification(NotificationSeverity(-1), "x", "y"));
    EXPECT_TRUE(VykPlatform::SessionMessages().empty());

    // Nobody there: false (the tray balloon is never shown).
    Sessions({});
    EXPECT_FALSE(ShowUserNotification(NOTIFICATION_WARNING, "x", "y"));
}

TEST_F(NotificationTest, RebootNotificationOnceUnlessSuppressed)
{
    struct Case {
        const char* suppress;
        bool shown;
    } cases[] = {{"true", false}, {"True", true}, {nullptr, true}};
    for (const Case& c : cases) {
        // Without this reset the "True" round would mark the notice as shown, and the round with
        // no attribute would send 0 messages instead of 1. The value is compared with its case, so
        // only "true" suppresses.
        ResetRebootNotificationShown();
        VykPlatform::ClearSessionMessages();
        Suppress(c.suppress);
        Sessions({{1, "pts/0", true, true}});
        ShowRebootNotification(REBOOT_AM_CLEANUP);
        ShowRebootNotification(REBOOT_AM_CLEANUP);
        const auto sent = VykPlatform::SessionMessages();
        ASSERT_EQ(c.shown ? 1u : 0u, sent.size()) << (c.suppress ? c.suppress : "(none)");
        if (c.shown) {
            EXPECT_EQ("Please Reboot", sent[0].caption);
            EXPECT_EQ("A computer reboot is required to complete an Anti-Malware cleanup or restoration task.",
                      sent[0].text);
            EXPECT_EQ(0x30u, sent[0].style);
        }
    }
    // Reasons outside the table show nothing; one that reached nobody is tried again.
    ResetRebootNotificationShown();
    VykPlatform::ClearSessionMessages();
    // The accepting session of the last round is still in place, so the empty record comes from
    // the bad reasons alone.
    for (int bad : {-1, 7, 1000}) ShowRebootNotification(RebootReason(bad));
    EXPECT_TRUE(VykPlatform::SessionMessages().empty());
    Sessions({{1, "pts/0", true, false}});
    // The refused attempt is recorded but does not count as shown, the second call is delivered,
    // and the third is held back: two records in all.
    ShowRebootNotification(REBOOT_DEFENDER);
    Sessions({{1, "pts/0", true, true}});
    ShowRebootNotification(REBOOT_DEFENDER);
    ShowRebootNotification(REBOOT_DEFENDER);
    const auto sent = VykPlatform::SessionMessages();
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(sent[1].delivered);
    EXPECT_EQ("A computer reboot is required to disable Windows Defender and enable Caldrin Agent protection.",
              sent[1].text);
}
