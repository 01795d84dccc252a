/*
 * Checks the account lookups against what getent reports on the machine running the tests, so
 * expected values come from the live system. Users and groups are each taken from name to id and
 * from id back to a name. The last test covers unknown and malformed input and the local machine
 * name.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "platform/Accounts.h"
#include "platform/Errors.h"

using namespace VykPlatform;

namespace {

struct Entry {
    std::string name;
    uint32_t id;
};

// The entries of one account database as getent lists them (name:x:id:...).
std::vector<Entry> Getent(const char* database)
{
    std::vector<Entry> out;
    // std::stoul throws on an id that is not numeric, so a malformed entry cannot pass as id 0.
    for (const auto& e : VykTest::GetentNamesAndIds(database)) out.push_back({e.first, uint32_t(std::stoul(e.second))});
    return out;
}

} // namespace

TEST(Accounts, UsersAgreeWithGetent)
{
    const std::vector<Entry> users = Getent("passwd");
    // With an empty list the loop would check nothing and the test would still pass.
    ASSERT_FALSE(users.empty());
    for (const Entry& e : users) {
        uint32_t uid = 0;
        ASSERT_EQ(0u, UserIdOfName(e.name, uid)) << e.name;
        std::string name;
        ASSERT_EQ(0u, UserNameOfId(e.id, name)) << e.id;
        // Two names may share an id: the id of the name always matches, the name of the id is one of them.
        EXPECT_EQ(e.id, uid) << e.name;
        uint32_t back = 0;
        EXPECT_EQ(0u, UserIdOfName(name, back));
        EXPECT_EQ(e.id, back);
    }
}

TEST(Accounts, GroupsAgreeWithGetent)
{
    const std::vector<Entry> groups = Getent("group");
    ASSERT_FALSE(groups.empty());
    for (const Entry& e : groups) {
        uint32_t gid = 0;
        ASSERT_EQ(0u, GroupIdOfName(e.name, gid)) << e.name;
        EXPECT_EQ(e.id, gid) << e.name;
        std::string name;
        ASSERT_EQ(0u, GroupNameOfId(e.id, name)) << e.id;
        // Groups can share an id too, so the returned name is looked up again and the ids are
        // compared, not the names.
        uint32_t back = 0;
        EXPECT_EQ(0u, GroupIdOfName(name, back));
        EXPECT_EQ(e.id, back);
    }
}

TEST(Accounts, UnknownAndBadInput)
{
    // These starting values show at the end that failed lookups leave their output untouched.
    std::string name = "kept";
    uint32_t id = 77;
    // An id that getent does not know.
    uint32_t unknown = 3999999999u;
    EXPECT_EQ(uint32_t(kErrorNoneMapped), UserNameOfId(unknown, name));
    EXPECT_EQ(uint32_t(kErrorNoneMapped), GroupNameOfId(unknown, name));
    EXPECT_EQ(uint32_t(kErrorNoneMapped), UserIdOfName("no-such-user-vyk", id));
    EXPECT_EQ(uint32_t(kErrorNoneMapped), GroupIdOfName("no-such-group-vyk", id));
    // The explicit length of 6 keeps the embedded zero byte; cut off there, the name would read as
    // plain "root".
    EXPECT_EQ(uint32_t(kErrorInvalidParameter), UserIdOfName(std::string("root\0x", 6), id));
    EXPECT_EQ(uint32_t(kErrorInvalidParameter), GroupIdOfName(std::string(), id));
    EXPECT_EQ(uint32_t(kErrorNoneMapped), UserIdOfName("\xff\xfe", id));
    EXPECT_EQ("kept", name);
    EXPECT_EQ(77u, id);
    EXPECT_FALSE(LocalMachineName().empty());
    EXPECT_EQ(std::string::npos, LocalMachineName().find('.'));
}
