/*
 * Checks how a domain makes, stores and reads back its database encryption key. The key lives in
 * the setting app.db.key; its encrypted form is kept as mvInfo in a settings database under a
 * temporary work folder. Tests call Fresh() to imitate a restart: the domain is replaced while the
 * file stays. The rule behind most cases is that a new key is made only when none is stored,
 * because replacing a stored key would make existing data unreadable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/mstream.h>
#include "LogCapture.h"
#include "common/crypto/CryptTestSupport.h"
#include "common/domain/Domain.h"
#include "common/crypto/SymmKeyOp.h"

using namespace VykCore;

namespace {

// Compared as a set of characters. It has no i, o, I, O, 0 or 1.
const char kAlphabet[] = "abcdefghjklmnpqrstuvwxyz!#%+-=_23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

class DomainDbKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VykTest::ProvisionTestSecrets());
        ASSERT_FALSE(folder.Path().empty());
        ASSERT_EQ(0, mkdir((folder.Path() + "/vyk_core").c_str(), 0700));
        dom = Fresh();
    }
    void TearDown() override { CDom::Delete("dbkey.test"); }
    // A new domain body on the same folder (the settings connection is opened anew).
    CDom* Fresh()
    {
        CDom::Delete("dbkey.test");
        CDom* d = CDom::New("dbkey.test");
        // The folder and the name must be set before the database is created, since together they
        // give its path, <folder>/vyk_core/agent.db.
        d->Set("app.path.work", folder.Path());
        d->Set("app.name.effective", "agent");
        EXPECT_TRUE(d->CreateSettingsDbIfMissing());
        return d;
    }
    std::string SettingsFile() const { return folder.Path() + "/vyk_core/agent.db"; }
    // Encrypts a key of the test's choice so that it can be stored directly, past the checks that
    // StoreDbEncryptionKey makes.
    std::string Wrap(const std::string& key)
    {
        wxMemoryOutputStream out;
        EXPECT_TRUE(Crypt_SymmKeyOp(key.data(), key.size(), out, true, false, 2));
        std::string bytes(size_t(out.GetSize()), '\0');
        out.CopyTo(&bytes[0], bytes.size());
        return bytes;
    }

    VykTest::TempFolder folder{"vyk_dbkey"};
    CDom* dom = nullptr;
};

} // namespace

TEST_F(DomainDbKeyTest, FirstStartMakesAndStoresAKeyLaterStartsReadItBack)
{
    ASSERT_TRUE(dom->InitDbEncryptionKey());
    std::string key;
    ASSERT_TRUE(dom->Get("app.db.key", key));
    ASSERT_EQ(64u, key.size());
    EXPECT_EQ(std::string::npos, key.find_first_not_of(kAlphabet)) << key;
    std::string stored;
    ASSERT_TRUE(dom->SettingRetrieve("mvInfo", stored));
    // The encrypted form adds 40 bytes to the key: 64 + 40 = 104. An empty key gives the 40 bytes
    // named in a case further down.
    EXPECT_EQ(104u, stored.size());

    // The setting is overwritten first, so that finding the old key again proves it was read from
    // the database and not just left in place.
    dom->Set("app.db.key", "something else");
    ASSERT_TRUE(dom->InitDbEncryptionKey());
    EXPECT_EQ(key, dom->Get("app.db.key"));
    dom = Fresh();
    ASSERT_TRUE(dom->InitDbEncryptionKey());
    EXPECT_EQ(key, dom->Get("app.db.key"));
    std::string again;
    ASSERT_TRUE(dom->SettingRetrieve("mvInfo", again));
    EXPECT_EQ(stored, again) << "a stored key is never replaced";
}

TEST_F(DomainDbKeyTest, StoredEmptyKeyKeepsItsMeaningAndIsReportedEveryStart)
{
    // A stored entry of zero length is not the same as no entry: it selects the empty key, and no
    // new key is made for it.
    ASSERT_TRUE(dom->SettingStore("mvInfo", "", 0));
    for (int start = 0; start < 2; ++start) {
        dom->Set("app.db.key", "before");
        CLogCapture log;
        EXPECT_TRUE(dom->InitDbEncryptionKey());
        EXPECT_EQ("", dom->Get("app.db.key"));
        EXPECT_EQ(1u, log.Count("Empty database encryption key in use"));
    }
}

TEST_F(DomainDbKeyTest, UnreadableStoredKeyFailsAndIsKept)
{
    struct Case {
        const char* what;
        std::string stored;
    } cases[] = {{"wrap of an empty key (40 bytes)", Wrap("")},
                 {"wrap of a short key", Wrap("short")},
                 {"not a container", std::string(104, 'x')}};
    // The last case has the length of a real encrypted key, 104 bytes, so length alone cannot
    // reveal it. In each case both the current setting and the stored bytes must survive the
    // failure.
    for (const Case& c : cases) {
        ASSERT_TRUE(dom->SettingStore("mvInfo", c.stored.data(), c.stored.size()));
        dom->Set("app.db.key", "left alone");
        CLogCapture log;
        EXPECT_FALSE(dom->InitDbEncryptionKey()) << c.what;
        EXPECT_EQ(1u, log.Count("Could not decrypt database encryption key")) << c.what;
        EXPECT_EQ("left alone", dom->Get("app.db.key")) << c.what;
        std::string after;
        ASSERT_TRUE(dom->SettingRetrieve("mvInfo", after));
        EXPECT_EQ(c.stored, after) << c.what;
    }
}

TEST_F(DomainDbKeyTest, DatabaseThatCannotBeReadIsAFailureNotANewKey)
{
    ASSERT_TRUE(dom->InitDbEncryptionKey());
    const std::string key = dom->Get("app.db.key");
    CDom::Delete("dbkey.test");
    const std::string good = VykTest::ReadFile(SettingsFile());
    std::string broken = good;
    // Overwrites the first 16 bytes with 16 others, so the file keeps its size but is no longer
    // recognised as a database.
    broken.replace(0, 16, "not a database!!");
    ASSERT_TRUE(VykTest::WriteFile(SettingsFile(), broken));

    // Fresh() is not used here, because it expects the settings database to be opened or created
    // successfully.
    dom = CDom::New("dbkey.test");
    dom->Set("app.path.work", folder.Path());
    dom->Set("app.name.effective", "agent");
    EXPECT_FALSE(dom->InitDbEncryptionKey());
    std::string unset;
    EXPECT_FALSE(dom->Get("app.db.key", unset)) << "no key set";
    EXPECT_EQ(broken, VykTest::ReadFile(SettingsFile())) << "nothing written";

    // Without a configured settings database no key is made either.
    CDom::Delete("dbkey.test");
    dom = CDom::New("dbkey.test");
    EXPECT_FALSE(dom->InitDbEncryptionKey());

    // With the good bytes restored the first key returns, so the failed starts in between lost
    // nothing.
    ASSERT_TRUE(VykTest::WriteFile(SettingsFile(), good));
    dom = Fresh();
    ASSERT_TRUE(dom->InitDbEncryptionKey());
    EXPECT_EQ(key, dom->Get("app.db.key"));
}

TEST_F(DomainDbKeyTest, StoreRefusesAnUnsetOrShortKey)
{
    CLogCapture log;
    EXPECT_FALSE(dom->StoreDbEncryptionKey());
    // A key of 31 characters is refused, and neither refusal may leave an mvInfo entry. The key
    // chosen below has 7 + 32 = 39 characters and comes back with its prefix unchanged.
    dom->Set("app.db.key", std::string(31, 'k'));
    EXPECT_FALSE(dom->StoreDbEncryptionKey());
    std::string stored;
    EXPECT_FALSE(dom->SettingRetrieve("mvInfo", stored));

    const std::string chosen = "aes256:" + std::string(32, 'Z');
    dom->Set("app.db.key", chosen);
    ASSERT_TRUE(dom->StoreDbEncryptionKey());
    dom = Fresh();
    ASSERT_TRUE(dom->InitDbEncryptionKey());
    EXPECT_EQ(chosen, dom->Get("app.db.key"));
}
