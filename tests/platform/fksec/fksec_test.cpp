/*
 * Covers the security identifier and descriptor types: parsing and printing of SID texts, account
 * lookup, and the descriptor built from a file's owner, group and mode bits. Failures arrive as
 * exceptions carrying a Win32 code, except in the SDDL conversion, which returns false and sets a
 * code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include "platform/Accounts.h"
#include "platform/Errors.h"
#include "platform/fksec/fksec.h"

using namespace VykPlatform;

TEST(Fksec, SidTexts)
{
    EXPECT_EQ("S-1-22-1-1000", fksec::sid::User(1000).ToString());
    EXPECT_EQ("S-1-22-2-0", fksec::sid::Group(0).ToString());
    EXPECT_EQ("*invalid*", fksec::sid().ToString());
    // These texts must come back unchanged. The longest has 15 sub-authorities, and 4294967295 is
    // the largest 32-bit value.
    const char* good[] = {"S-1-5-18", "S-1-5-32-544", "S-1-3-0", "S-1-1-0", "S-1-22-1-4294967295",
                          "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14"};
    for (const char* t : good) EXPECT_EQ(t, fksec::sid(std::string(t)).ToString());
    EXPECT_EQ("S-1-5-18", fksec::sid(std::string("s-1-5-18")).ToString());
    // This authority does not fit in 32 bits, so it is printed in hexadecimal, with the digits in
    // upper case.
    EXPECT_EQ("S-1-0x123456789ABC-1", fksec::sid(std::string("S-1-0x123456789abc-1")).ToString());
    // The limits are tested one step beyond: 4294967296 is 2^32, 281474976710656 is 2^48, and one
    // text has 16 sub-authorities. The text with an embedded NUL must fail too, so parsing has to
    // look at the full length and not stop at the terminator.
    const std::string bad[] = {"", "S-1", "S-1-5", "S-2-5-18", "S-1-5-", "S-1--5", "S-1-5-18x", "X-1-5-18",
                               "S-1-5-4294967296", "S-1-5-+1", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                               std::string("S-1-5-18\0", 9), "S-1-281474976710656-1"};
    for (const std::string& t : bad) {
        try {
            fksec::sid s(t);
            ADD_FAILURE() << "accepted " << t;
        } catch (const fksec::ex& e) {
            EXPECT_EQ(uint32_t(kErrorInvalidSid), e.GetErrWin32()) << t;
        }
    }
    uint32_t id = 0;
    EXPECT_TRUE(fksec::sid::User(42).IsUser(&id));
    EXPECT_EQ(42u, id);
    EXPECT_FALSE(fksec::sid::User(42).IsGroup());
    // A parsed text is recognised as a group just like one made by the factory, and the id is
    // written through the pointer.
    EXPECT_TRUE(fksec::sid(std::string("S-1-22-2-7")).IsGroup(&id));
    EXPECT_EQ(7u, id);
}

TEST(Fksec, LookupAccount)
{
    std::string name, domain;
    fksec::SidNameUse use = fksec::SidTypeInvalid;
    fksec::sid::User(0).LookupAccount(nullptr, name, domain, use);
    EXPECT_EQ("root", name);
    // A null system name means this machine, whose name is returned as the domain of local
    // accounts.
    EXPECT_EQ(LocalMachineName(), domain);
    EXPECT_EQ(fksec::SidTypeUser, use);
    fksec::sid::Group(0).LookupAccount(".", name, domain, use);
    EXPECT_EQ("root", name);
    EXPECT_EQ(fksec::SidTypeGroup, use);
    fksec::sid::LocalSystem().LookupAccount(nullptr, name, domain, use);
    EXPECT_EQ("NT AUTHORITY", domain);
    EXPECT_EQ("SYSTEM", name);
    struct Bad {
        fksec::sid s;
        const char* system;
        uint32_t code;
    } bad[] = {
        {fksec::sid::User(0), "fileserver", kErrorNoneMapped},       // another machine: never asked
        {fksec::sid::User(3999999999u), nullptr, kErrorNoneMapped},  // unknown id
        {fksec::sid(std::string("S-1-5-21-1-2-3-1001")), nullptr, kErrorNoneMapped},
        {fksec::sid(), nullptr, kErrorInvalidSid},
    };
    for (const Bad& b : bad) {
        try {
            b.s.LookupAccount(b.system, name, domain, use);
            ADD_FAILURE() << b.s.ToString();
        } catch (const fksec::ex& e) {
            EXPECT_EQ(b.code, e.GetErrWin32()) << b.s.ToString();
        }
    }
}

TEST(Fksec, DescriptorOfFileAndSddl)
{
    char path[] = "/tmp/vyk-fksec-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The mode is set explicitly because mkstemp creates the file with 0600, which would leave the
    // group without read access.
    ASSERT_EQ(0, chmod(path, 0640));
    const fksec::sd d = fksec::sd::FromFile(path);
    EXPECT_EQ(fksec::sid::User(getuid()), d.Owner());
    EXPECT_EQ(fksec::sid::Group(getegid()), d.Group());
    std::string text;
    uint32_t code = 0;
    // For mode 0640 the owner's 6 becomes FRFW and the group's 4 becomes FR. The 0 for others adds
    // no entry at all.
    ASSERT_TRUE(d.ToSddl(0x1F, text, code));
    EXPECT_EQ("O:S-1-22-1-" + std::to_string(getuid()) + "G:S-1-22-2-" + std::to_string(getegid()) +
                  "D:(A;;FRFW;;;S-1-22-1-" + std::to_string(getuid()) + ")(A;;FR;;;S-1-22-2-" +
                  std::to_string(getegid()) + ")",
              text);
    // Access list only: no owner part.
    ASSERT_TRUE(d.ToSddl(0x1C, text, code));
    EXPECT_EQ(0u, text.find("D:"));
    unlink(path);

    // Mode 0751 gives one entry per class: 7 is full access (FA), 5 is FRFX, and 1 is FX for
    // everyone (WD). Well-known SIDs are printed by their two-letter aliases.
    const fksec::sd all(fksec::sid::LocalSystem(), fksec::sid::Administrators(), 0751);
    ASSERT_TRUE(all.ToSddl(0x7, text, code));
    EXPECT_EQ("O:SYG:BAD:(A;;FA;;;SY)(A;;FRFX;;;BA)(A;;FX;;;WD)", text);
    // The marker shows that a failed conversion leaves the output text alone.
    text = "kept";
    // An empty descriptor has no owner, so asking for the owner part fails. Asking for the access
    // list parts below succeeds with an empty text.
    EXPECT_FALSE(fksec::sd().ToSddl(0x1, text, code));
    EXPECT_EQ(uint32_t(kErrorInvalidParameter), code);
    EXPECT_FALSE(all.ToSddl(0x100, text, code));
    EXPECT_EQ("kept", text);
    ASSERT_TRUE(fksec::sd().ToSddl(0x1C, text, code));
    EXPECT_EQ("", text);

    struct Bad {
        std::string path;
        uint32_t code;
    } bad[] = {{"/nonexistent-vyk/file", kErrorPathNotFound}, {"/tmp/no-such-vyk-file", kErrorFileNotFound},
               {"", kErrorInvalidParameter}, {std::string("/tmp\0x", 6), kErrorInvalidParameter}};
    for (const Bad& b : bad) {
        try {
            fksec::sd::FromFile(b.path);
            ADD_FAILURE() << b.path;
        } catch (const fksec::ex& e) {
            // Either code is accepted when a parent directory is missing.
            if (b.code == kErrorPathNotFound)
                EXPECT_TRUE(e.GetErrWin32() == kErrorPathNotFound || e.GetErrWin32() == kErrorFileNotFound);
            else
                EXPECT_EQ(b.code, e.GetErrWin32()) << b.path;
        }
    }
}
