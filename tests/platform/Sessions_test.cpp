/*
 * Compares the session list with the output of the who command, swaps in a fixture and removes it
 * again, and checks which bytes are replaced in text meant for a terminal.
 */
#include "platform/Sessions.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <set>
#include <string>

// The system's sessions are the ones `who` reads from the same login records.
TEST(Sessions, TheSystemsSessionsAreThoseWhoReports)
{
    std::set<std::string> lines;
    FILE* p = popen("who 2>/dev/null", "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        char user[128], line[128];
        // The second word of a who line is the terminal; the width 127 leaves room for the closing
        // null in 128 bytes.
        if (sscanf(buf, "%127s %127s", user, line) == 2) lines.insert(line);
    }
    pclose(p);
    std::vector<VykPlatform::SessionInfo> sessions;
    ASSERT_TRUE(VykPlatform::ListSessions(sessions));
    for (const auto& s : sessions) {
        EXPECT_EQ(1u, lines.count(s.station)) << s.station;   // only live logins, so a subset
        EXPECT_TRUE(s.active);
    }
    if (lines.empty()) {
        EXPECT_TRUE(sessions.empty());
    }

    // A fixture replaces them, null brings them back; the tray is never there.
    const std::vector<VykPlatform::SessionInfo> fixture = {{7, "pts/9", true, true}};
    VykPlatform::SetSessionFixture(&fixture);
    ASSERT_TRUE(VykPlatform::ListSessions(sessions));
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(7u, sessions[0].id);
    VykPlatform::SetSessionFixture(nullptr);
    EXPECT_FALSE(VykPlatform::ShowTrayBalloon("t", "x", 1));
}

TEST(Sessions, TerminalTextCannotSteerTheTerminal)
{
    // Control bytes become ?, except that tab stays and newline gains a carriage return. The bytes
    // c2 9b encode one control character and so give a single ?, while printable multi-byte
    // characters pass unchanged. The string with a null needs its length 5 spelled out, since
    // construction from a plain literal would stop at the null.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\nb", "a\r\nb"},
        {"\x1b]0;title\x07\x1b[2J", "?]0;title??[2J"},
        {"tab\there", "tab\there"},
        {"csi \xc2\x9b" "2J", "csi ?2J"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {std::string("nul\0x", 5), "nul?x"},
        {"del\x7f", "del?"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, VykPlatform::TerminalText(c.first)) << c.first;
}
