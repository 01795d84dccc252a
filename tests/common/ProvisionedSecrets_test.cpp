/*
 * Checks a table of named secrets read from a file of name=Base64 lines and shared by the whole
 * process through static calls. Load replaces the table when the file passes and leaves it alone
 * when it does not, and Get reads from whatever was loaded last. CreateIfMissing writes a new file
 * with random values, and Provision joins creation and loading. Because the table outlives a test,
 * each test loads its own file before it calls Get.
 */
#include <gtest/gtest.h>
#include "common/CryptTestSupport.h"
#include "common/ProvisionedSecrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace VykCore;

// Comments, empty lines and both CRLF and LF line ends are accepted. The values are decoded: YWJj
// becomes "abc" and AAEC the bytes 0, 1, 2. An unknown or null name gives false.
TEST(ProvisionedSecrets, LoadsValidFiles)
{
    const std::string path = VykTest::TempDir() + "/ps_ok";
    VykTest::WriteFile(path, "# comment\r\n\nalpha=YWJj\r\nbeta.key-2=AAEC\n");
    wxString error;
    ASSERT_TRUE(ProvisionedSecrets::Load(path, &error)) << error;
    SecretBytes value;
    ASSERT_TRUE(ProvisionedSecrets::Get("alpha", value));
    EXPECT_EQ("abc", std::string(value.begin(), value.end()));
    ASSERT_TRUE(ProvisionedSecrets::Get("beta.key-2", value));
    EXPECT_EQ((SecretBytes{0, 1, 2}), value);
    EXPECT_FALSE(ProvisionedSecrets::Get("gamma", value));
    EXPECT_FALSE(ProvisionedSecrets::Get(nullptr, value));
}

// Loads a good file first, so that the last lines can show its entry surviving every refusal.
// Modes 0640 and 0604 fail on their permission bits alone, as their content is valid.
TEST(ProvisionedSecrets, RefusesUnsafeOrBadFilesAndKeepsWhatItHeld)
{
    const std::string dir = VykTest::TempDir();
    VykTest::WriteFile(dir + "/ps_keep", "keep=a2VlcA==\n");
    ASSERT_TRUE(ProvisionedSecrets::Load(dir + "/ps_keep"));
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"ps_group", "x=YWJj\n", 0640},
        {"ps_world", "x=YWJj\n", 0604},
        {"ps_noeq", "justtext\n", 0600},
        {"ps_badname", "bad name=YWJj\n", 0600},
        {"ps_badvalue", "x=@@@@\n", 0600},
        {"ps_empty", "x=\n", 0600},
        {"ps_twice", "x=YWJj\nx=YWJj\n", 0600},
    };
    for (const Case& c : cases) {
        VykTest::WriteFile(dir + "/" + c.name, c.content, c.mode);
        wxString error;
        EXPECT_FALSE(ProvisionedSecrets::Load(dir + "/" + c.name, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // A symbolic link and a missing file are refused as well.
    symlink((dir + "/ps_keep").c_str(), (dir + "/ps_link").c_str());
    // The link points to a file that loaded above, so its content cannot be the reason for the
    // refusal.
    EXPECT_FALSE(ProvisionedSecrets::Load(dir + "/ps_link"));
    wxString missing;
    EXPECT_FALSE(ProvisionedSecrets::Load(dir + "/ps_missing", &missing));
    EXPECT_EQ("cannot open the secrets file: No such file or directory", missing);
    SecretBytes value;
    ASSERT_TRUE(ProvisionedSecrets::Get("keep", value));
    EXPECT_EQ("keep", std::string(value.begin(), value.end()));
}

TEST(ProvisionedSecrets, CreatesFreshPrivateFilesOnce)
{
    const std::string dir = VykTest::TempDir();
    const std::string a = dir + "/ps_new_a", b = dir + "/ps_new_b";
    // CreateIfMissing leaves an existing file as it is, so remains of an earlier run must go
    // first.
    unlink(a.c_str());
    unlink(b.c_str());
    wxString error;
    ASSERT_TRUE(ProvisionedSecrets::CreateIfMissing(a, &error)) << error;
    ASSERT_TRUE(ProvisionedSecrets::CreateIfMissing(b, &error)) << error;
    struct stat st;
    ASSERT_EQ(0, stat(a.c_str(), &st));
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, which must be clear
    // too.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string first = VykTest::ReadFile(a);
    ASSERT_TRUE(ProvisionedSecrets::CreateIfMissing(a)); // left as it is
    EXPECT_EQ(first, VykTest::ReadFile(a));

    SecretBytes passA, keyA, passB;
    ASSERT_TRUE(ProvisionedSecrets::Load(a));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passA));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_TRUSTCA_CONTENT_KEY, keyA));
    EXPECT_EQ(32u, passA.size());
    EXPECT_EQ(32u, keyA.size());
    EXPECT_NE(passA, keyA);
    ASSERT_TRUE(ProvisionedSecrets::Load(b));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passB));
    // Two files made one after the other must not share a passphrase. passA was copied out before
    // the second Load replaced the table.
    EXPECT_NE(passA, passB);
    EXPECT_FALSE(ProvisionedSecrets::CreateIfMissing(dir + "/no/such/dir/file"));

    // Provision: creates when missing, then loads.
    const std::string c = dir + "/ps_new_c";
    unlink(c.c_str());
    SecretBytes passC;
    ASSERT_TRUE(ProvisionedSecrets::Provision(c));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passC));
    EXPECT_EQ(32u, passC.size());
}
