/*
 * Checks a registry kept as one JSON file under the platform root. Keys are opened by path, either
 * creating them or requiring them to exist, and values of each type are written and read through
 * the open key. Several key objects, threads or outside writers may use the same file, so each
 * test looks at what the others then see: through a second key object, through Python, or in the
 * raw text. Errors come back as Windows codes with a message.
 */
#include "platform/Registry.h"
#include "PlatformRoot.h"
#include "TestSupport.h"
#include "platform/File.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <thread>

using VykPlatform::RegistryKey;
using VykPlatform::RegOpen;
using VykPlatform::RegValue;
using VykPlatform::SystemError;

using RegistryTest = PlatformRootTest;

namespace {
// The script stands between single quotes in the shell, so it must not contain one itself. Error
// output is merged in, so a Python failure shows up in the comparison.
std::string RunPython(const std::string& script)
{
    return VykTest::CommandOutput("python3 -c '" + script + "' 2>&1");
}
} // namespace

TEST_F(RegistryTest, EveryTypeRoundTripsAndPythonReadsTheFile)
{
    RegistryKey key;
    SystemError err;
    ASSERT_TRUE(key.Open("HKLM\\SOFTWARE\\Kestrova\\Caldrin Agent\\", RegOpen::Create, &err)) << err.text;
    // The short root name is spelled out and the trailing backslash dropped, so one key has one
    // path.
    EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrova\\Caldrin Agent", key.Path());
    // The values sit at the edges of their types: the largest numbers, a list that ends in an
    // empty string, and binary data that begins with a zero byte and needs its length given. The
    // empty name is the key's default value.
    const std::pair<const char*, RegValue> cases[] = {
        {"", RegValue::Sz("default")},
        {"Sz", RegValue::Sz("gr\xc3\xbc\xc3\x9f \"q\"\n")},
        {"Expand", RegValue::ExpandSz("%SystemRoot%\\MEMORY.DMP")},
        {"Multi", RegValue::MultiSz({"a", "b c", "\xe2\x82\xac", ""})},
        {"Dword", RegValue::Dword(0xFFFFFFFFu)},
        {"Qword", RegValue::Qword(0xFFFFFFFFFFFFFFFFull)},
        {"Binary", RegValue::Binary(std::string("\0\x01\xff", 3))},
        {"None", RegValue::None()},
    };
    for (const auto& c : cases) ASSERT_TRUE(key.SetValue(c.first, c.second, &err)) << c.first << err.text;
    // A second key object on the same path, names in another case.
    RegistryKey again;
    // Key names are matched without regard to case.
    ASSERT_TRUE(again.Open("hkey_local_machine\\software\\KESTROVA\\caldrin agent", RegOpen::Existing, &err));
    for (const auto& c : cases) {
        RegValue v;
        ASSERT_TRUE(again.GetValue(c.first, v, &err)) << c.first;
        EXPECT_EQ(c.second, v) << c.first;
    }
    std::vector<std::pair<std::string, RegValue>> all;
    ASSERT_TRUE(again.Values(all));
    ASSERT_EQ(8u, all.size());
    // Values come back in the order they were written, so index 1 is the second case.
    EXPECT_EQ("Sz", all[1].first);

    struct stat st;
    ASSERT_EQ(0, stat(VykPlatform::RegistryPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // An independent reader of the file sees the same tree.
    const std::string out = RunPython(
        "import json\n"
        "d = json.load(open(\"" + VykPlatform::RegistryPath() + "\"))\n"
        "k = [r for r in d[\"keys\"] if r[\"name\"] == \"HKEY_LOCAL_MACHINE\"][0]\n"
        "for n in [\"SOFTWARE\", \"Kestrova\", \"Caldrin Agent\"]:\n"
        "    k = [c for c in k[\"keys\"] if c[\"name\"] == n][0]\n"
        "v = {x[\"name\"]: x for x in k[\"values\"]}\n"
        "print(v[\"Qword\"][\"number\"], v[\"Dword\"][\"type\"], v[\"Multi\"][\"strings\"][1], v[\"Binary\"][\"hex\"])\n");
    // The Qword arrives as 2^64 - 1 with no digit lost, 4 is the type number of a DWORD, and the
    // bytes are stored as hex. The script compares key names exactly, so the file keeps the case
    // used at creation.
    EXPECT_EQ("18446744073709551615 4 b c 0001ff\n", out);
}

TEST_F(RegistryTest, MissingKeysAndValuesAndBadInput)
{
    RegistryKey key;
    SystemError err;
    EXPECT_FALSE(key.Open("HKLM\\SYSTEM\\CurrentControlSet\\Control\\CrashControl", RegOpen::Existing, &err));
    EXPECT_EQ(2u, err.code);
    EXPECT_EQ("The registry key \"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\CrashControl\" does not exist",
              err.text);
    EXPECT_FALSE(key.IsOpen());
    EXPECT_FALSE(VykPlatform::PathExists(VykPlatform::RegistryPath().c_str()));   // a look creates nothing

    // These paths have no root, an unknown root or an empty part. They are refused even with
    // Create, which would otherwise add what is missing.
    for (const char* bad : {"", "\\", "HKXX\\a", "HKLM\\\\a", "HKLM\\a\\\\b", "Software\\x"}) {
        EXPECT_FALSE(key.Open(bad, RegOpen::Create, &err)) << bad;
        EXPECT_EQ(87u, err.code) << bad;
    }
    // The explicit length keeps the zero byte inside the path, where a plain C string would end at
    // it.
    EXPECT_FALSE(key.Open(std::string("HKLM\\a\0b", 9), RegOpen::Create, &err));
    EXPECT_EQ(87u, err.code);

    ASSERT_TRUE(key.Open("HKCU\\Test", RegOpen::Create, &err));
    RegValue v;
    EXPECT_FALSE(key.GetValue("nope", v, &err));
    EXPECT_EQ(2u, err.code);
    EXPECT_FALSE(key.DeleteValue("nope", &err));
    EXPECT_EQ(2u, err.code);
    const RegValue badValues[] = {RegValue::Sz(std::string("a\0b", 3)), RegValue::MultiSz({"a", std::string("b\0", 2)}),
                                  [] {
                                      RegValue d = RegValue::Dword(1);
                                      // 2^32 is one more than a DWORD can hold; setting the field
                                      // directly gets around the 32-bit parameter.
                                      d.number = 1ull << 32;
                                      return d;
                                  }()};
    for (const auto& b : badValues) {
        EXPECT_FALSE(key.SetValue("x", b, &err));
        EXPECT_EQ(87u, err.code);
    }
    // The refused writes must not have left a value behind.
    EXPECT_FALSE(key.GetValue("x", v));
    ASSERT_TRUE(key.SetValue("n", RegValue::Sz("7")));
    uint64_t n = 0;
    // The text "7" is not converted to a number: a value of the wrong type gives code 13, a
    // missing one code 2.
    EXPECT_FALSE(key.GetNumber("n", n, &err));
    EXPECT_EQ(13u, err.code);

    RegistryKey closed;
    EXPECT_FALSE(closed.SetValue("x", RegValue::Dword(1), &err));
}

TEST_F(RegistryTest, SubKeysDeleteAndKeysRemovedUnderneath)
{
    RegistryKey a, b, top;
    // Create also makes the parents, so T and A exist afterwards without an open of their own.
    ASSERT_TRUE(a.Open("HKLM\\T\\A\\deep\\er", RegOpen::Create));
    ASSERT_TRUE(b.Open("HKLM\\T\\B", RegOpen::Create));
    ASSERT_TRUE(top.Open("HKLM\\T"));
    std::vector<std::string> names;
    ASSERT_TRUE(top.SubKeys(names));
    // Only direct children are listed, so "deep" does not appear.
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), names);
    // Removes the whole branch below A, again without regard to case.
    ASSERT_TRUE(top.DeleteSubKey("a"));
    SystemError err;
    // The key object outlives its key. A write through it reports a missing key and does not bring
    // the branch back.
    EXPECT_FALSE(a.SetValue("v", RegValue::Dword(1), &err));   // gone with its parent
    EXPECT_EQ(2u, err.code);
    EXPECT_FALSE(top.DeleteSubKey("A", &err));
    EXPECT_EQ(2u, err.code);
    ASSERT_TRUE(top.SubKeys(names));
    // The list still held two names from the first call, so SubKeys replaces the contents and does
    // not append.
    EXPECT_EQ(std::vector<std::string>{"B"}, names);
    EXPECT_FALSE(VykPlatform::RegistryKeyExists("HKLM\\T\\A\\deep"));
    EXPECT_TRUE(VykPlatform::RegistryKeyExists("HKEY_LOCAL_MACHINE\\t\\b"));
}

TEST_F(RegistryTest, ThreadsWriteAtOnceAndNothingIsLost)
{
    // Six threads write 40 values each, 240 in all. The remainder t % 2 puts three threads on each
    // of two keys, so they compete for the same key as well as the same file.
    constexpr int kThreads = 6, kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            RegistryKey key;
            if (!key.Open("HKLM\\Par\\" + std::to_string(t % 2), RegOpen::Create)) return;
            // The thread number in the name keeps values apart, so a shortfall in the count means
            // a lost write, not an overwrite.
            for (int i = 0; i < kEach; ++i) key.SetValue("v" + std::to_string(t) + "_" + std::to_string(i), RegValue::Dword(uint32_t(i)));
        });
    }
    for (auto& th : threads) th.join();
    size_t count = 0;
    for (const char* k : {"HKLM\\Par\\0", "HKLM\\Par\\1"}) {
        RegistryKey key;
        ASSERT_TRUE(key.Open(k));
        std::vector<std::pair<std::string, RegValue>> all;
        ASSERT_TRUE(key.Values(all));
        count += all.size();
    }
    EXPECT_EQ(size_t(kThreads * kEach), count);
}

TEST_F(RegistryTest, ChangesOfAnotherWriterAreSeenAndADamagedStoreIsLeftAlone)
{
    RegistryKey key;
    ASSERT_TRUE(key.Open("HKLM\\X", RegOpen::Create));
    ASSERT_TRUE(key.SetValue("a", RegValue::Dword(1)));
    // Another writer replaces the file: the value it wrote is read.
    std::string text = VykTest::ReadFile(VykPlatform::RegistryPath());
    // The number is stored as quoted text, which is why the search includes the quotes. The
    // replacement has the same length.
    const size_t at = text.find("\"1\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 3, "\"2\"");
    const std::string tmp = VykPlatform::RegistryPath() + ".other";
    ASSERT_TRUE(VykTest::WriteFile(tmp, text));
    // rename swaps in a new file in one step. The key was opened before that, so it must notice
    // the change and read again.
    ASSERT_EQ(0, rename(tmp.c_str(), VykPlatform::RegistryPath().c_str()));
    uint64_t n = 0;
    ASSERT_TRUE(key.GetNumber("a", n));
    EXPECT_EQ(2u, n);

    ASSERT_TRUE(VykTest::WriteFile(tmp, "{\"keys\": [ {\"name\": 1"));
    ASSERT_EQ(0, rename(tmp.c_str(), VykPlatform::RegistryPath().c_str()));
    SystemError err;
    // The file now ends in the middle of its JSON. The write has to fail, because saving over it
    // would destroy what could still be recovered by hand.
    EXPECT_FALSE(key.SetValue("b", RegValue::Dword(3), &err));
    EXPECT_EQ(13u, err.code);
    EXPECT_EQ("{\"keys\": [ {\"name\": 1", VykTest::ReadFile(VykPlatform::RegistryPath()));

    // A store that is a link is not followed.
    ASSERT_EQ(0, unlink(VykPlatform::RegistryPath().c_str()));
    // The target is a well-formed empty store, so the refusal below comes from the link and not
    // from the contents.
    ASSERT_TRUE(VykTest::WriteFile(m_dir + "/elsewhere", "{\"keys\": []}"));
    ASSERT_EQ(0, symlink((m_dir + "/elsewhere").c_str(), VykPlatform::RegistryPath().c_str()));
    EXPECT_FALSE(key.Open("HKLM\\Y", RegOpen::Create, &err));
    // The unchanged text shows that nothing was written through the link.
    EXPECT_EQ("{\"keys\": []}", VykTest::ReadFile(m_dir + "/elsewhere"));
}
