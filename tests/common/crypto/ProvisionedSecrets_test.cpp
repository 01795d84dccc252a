/*
 * Checks a process-wide store of named secrets that is read from a text file of name=Base64 lines:
 * what a load accepts, how a new file is created, and whether held values stay out of core dumps.
 * What one test loads remains until another load succeeds or Clear empties the store, so tests
 * load their own file before they read values. Creating and loading are separate steps, which
 * Provision joins. The core dump test searches the process's own memory through /proc, and the
 * last test plugs small generator functions into file creation to add secrets or make it fail.
 */
#include <gtest/gtest.h>
#include "common/crypto/CryptTestSupport.h"
#include "common/crypto/ProvisionedSecrets.h"
#include "platform/Random.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace VykCore;

TEST(ProvisionedSecrets, LoadsValidFiles)
{
    const std::string path = VykTest::TempDir() + "/ps_ok";
    // One file covers the tolerated forms: a comment line, an empty line, and entries ending in CR
    // LF or in LF alone. YWJj decodes to abc and AAEC to the bytes 0, 1, 2, so the second value
    // also shows that a zero byte does not cut a value short.
    VykTest::WriteFile(path, "# comment\r\n\nalpha=YWJj\r\nbeta.key-2=AAEC\n");
    wxString error;
    ASSERT_TRUE(ProvisionedSecrets::Load(path, &error)) << error;
    SecretBytes value;
    ASSERT_TRUE(ProvisionedSecrets::Get("alpha", value));
    EXPECT_EQ("abc", std::string(value.begin(), value.end()));
    ASSERT_TRUE(ProvisionedSecrets::Get("beta.key-2", value));
    EXPECT_EQ((SecretBytes{0, 1, 2}), value);
    EXPECT_FALSE(ProvisionedSecrets::Get("gamma", value));
    // A null name is answered like an unknown one, with false.
    EXPECT_FALSE(ProvisionedSecrets::Get(nullptr, value));
}

TEST(ProvisionedSecrets, RefusesUnsafeOrBadFilesAndKeepsWhatItHeld)
{
    const std::string dir = VykTest::TempDir();
    // This load must succeed first: its value is what the last lines look for after all the
    // refused loads.
    VykTest::WriteFile(dir + "/ps_keep", "keep=a2VlcA==\n");
    ASSERT_TRUE(ProvisionedSecrets::Load(dir + "/ps_keep"));
    // The first two cases have valid content and fail for their mode alone, as 0640 lets the group
    // read and 0604 lets others read. The rest are 0600, so there the content is the reason for
    // the refusal.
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
        // A refusal must also say why, or the caller has nothing to report.
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // A symbolic link and a missing file are refused as well.
    symlink((dir + "/ps_keep").c_str(), (dir + "/ps_link").c_str());
    // The link points to ps_keep, which loads under its own name, so it is being a link that gets
    // it refused.
    EXPECT_FALSE(ProvisionedSecrets::Load(dir + "/ps_link"));
    wxString missing;
    EXPECT_FALSE(ProvisionedSecrets::Load(dir + "/ps_missing", &missing));
    // The text after the colon is the system's message for ENOENT.
    EXPECT_EQ("cannot open the secrets file: No such file or directory", missing);
    SecretBytes value;
    // After nine refused loads the value from ps_keep is still held: a failed load must not clear
    // or half replace the store.
    ASSERT_TRUE(ProvisionedSecrets::Get("keep", value));
    EXPECT_EQ("keep", std::string(value.begin(), value.end()));
}

TEST(ProvisionedSecrets, CreatesFreshPrivateFilesOnce)
{
    const std::string dir = VykTest::TempDir();
    const std::string a = dir + "/ps_new_a", b = dir + "/ps_new_b";
    // A file left by an earlier run would be kept as it is, and nothing would be created.
    unlink(a.c_str());
    unlink(b.c_str());
    wxString error;
    ASSERT_TRUE(ProvisionedSecrets::CreateIfMissing(a, &error)) << error;
    ASSERT_TRUE(ProvisionedSecrets::CreateIfMissing(b, &error)) << error;
    struct stat st;
    ASSERT_EQ(0, stat(a.c_str(), &st));
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so this demands
    // exactly 0600 with none of those set.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string first = VykTest::ReadFile(a);
    ASSERT_TRUE(ProvisionedSecrets::CreateIfMissing(a)); // left as it is
    // New values would be random, so equal text shows that the second call did not write the file
    // again.
    EXPECT_EQ(first, VykTest::ReadFile(a));

    SecretBytes passA, keyA, passB;
    ASSERT_TRUE(ProvisionedSecrets::Load(a));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passA));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_TRUSTCA_CONTENT_KEY, keyA));
    EXPECT_EQ(32u, passA.size());
    EXPECT_EQ(32u, keyA.size());
    // The two secrets of one file must differ from each other, and below the same secret must
    // differ between two files.
    EXPECT_NE(passA, keyA);
    ASSERT_TRUE(ProvisionedSecrets::Load(b));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passB));
    EXPECT_NE(passA, passB);
    // Missing parent folders are not created; the call fails instead.
    EXPECT_FALSE(ProvisionedSecrets::CreateIfMissing(dir + "/no/such/dir/file"));

    // Provision: creates when missing, then loads.
    const std::string c = dir + "/ps_new_c";
    unlink(c.c_str());
    SecretBytes passC;
    ASSERT_TRUE(ProvisionedSecrets::Provision(c));
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, passC));
    EXPECT_EQ(32u, passC.size());
}

namespace {

// Whether a mapping of this process that a core dump would hold contains the bytes whose
// complement is inverted. The bytes themselves never stand in this test's memory: the search
// compares each byte with the complement.
bool DumpableMemoryHolds(const std::vector<unsigned char>& inverted)
{
    // Memory is read in pieces of 1 MiB, so large mappings need no buffer of their own size.
    const size_t chunk = size_t(1) << 20;
    // The buffer gets pages of its own from mmap, so the filter below can recognise it by its
    // start address. Otherwise the search would find the copies it has just read.
    void* bufferMap = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bufferMap == MAP_FAILED) return false;
    unsigned char* buffer = static_cast<unsigned char*>(bufferMap);
    // Reading through this file with pread turns an unreadable page into an error return, where
    // following a pointer to it would crash the test.
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream smaps("/proc/self/smaps");
    struct Range {
        unsigned long begin, end;
        bool readable;
    };
    std::vector<Range> dumpable;
    // Holds the latest mapping header until its VmFlags line arrives, because smaps spreads one
    // mapping over many lines.
    Range current{0, 0, false};
    for (std::string line; std::getline(smaps, line);) {
        unsigned long begin = 0, end = 0;
        char dash = 0, r = 0;
        // A header looks like "7f00-7f10 rw-p", which fills all four fields. A detail line such as
        // "Size:" stops at its first letter, which is no hex digit.
        if (std::sscanf(line.c_str(), "%lx%c%lx %c", &begin, &dash, &end, &r) == 4 && dash == '-') {
            // Pages the kernel supplies itself are treated as unreadable. The open "[vvar" also
            // matches longer names that begin that way.
            current = Range{begin, end, r == 'r' && line.find("[vvar") == std::string::npos &&
                                                 line.find("[vsyscall]") == std::string::npos};
        } else if (line.rfind("VmFlags:", 0) == 0 && current.readable && line.find(" dd") == std::string::npos &&
                   current.begin != reinterpret_cast<uintptr_t>(buffer)) {
            // The flag dd marks a mapping that core dumps leave out, so what is collected here is
            // readable, dumpable and not the search buffer.
            dumpable.push_back(current);
        }
    }
    bool found = false;
    const size_t n = inverted.size();
    for (const Range& range : dumpable) {
        // Neighbouring pieces overlap by n bytes so that a match across a border is whole in one
        // of them. With n = 48 the second piece starts at 1048528, which is also the last start
        // that fits in the first.
        for (unsigned long at = range.begin; at < range.end && !found; at += chunk - n) {
            const size_t want = size_t(std::min<unsigned long>(chunk, range.end - at));
            const ssize_t got = pread(mem, buffer, want, off_t(at));
            // Covers a failed read (-1) as well as a tail too short to hold a match. Only this
            // range is given up; the search goes on with the next.
            if (got < ssize_t(n)) break;
            const unsigned char first = static_cast<unsigned char>(~inverted[0]);
            // The length passed to memchr counts the starts that still leave room for n bytes.
            // With 100 bytes read and n = 48 these are 0 to 52; once p reaches 53 the length is 0
            // and the loop ends.
            for (const unsigned char* p = buffer; (p = static_cast<const unsigned char*>(
                                                       std::memchr(p, first, size_t(buffer + got - n + 1 - p))));
                 ++p) {
                size_t i = 1;
                while (i < n && p[i] == static_cast<unsigned char>(~inverted[i])) ++i;
                if (i == n) {
                    found = true;
                    break;
                }
            }
            if (size_t(got) < want) break;
        }
    }
    close(mem);
    // Unmapping removes the pages along with any copy of the bytes in them, so a later search
    // cannot find what this one read.
    munmap(bufferMap, chunk);
    return found;
}

// Base64 of the complement of inverted (a multiple of 3 bytes long).
std::string Base64OfComplement(const std::vector<unsigned char>& inverted)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i + 2 < inverted.size(); i += 3) {
        // The complement is computed as int, so each is cut back to 8 bits before shifting. The
        // inverted bytes 9E 9D 9C give 0x616263, whose four 6-bit groups become YWJj.
        const uint32_t v = uint32_t(uint8_t(~inverted[i])) << 16 | uint32_t(uint8_t(~inverted[i + 1])) << 8 |
                           uint32_t(uint8_t(~inverted[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(v >> shift) & 63];
    }
    return out;
}

} // namespace

TEST(ProvisionedSecrets, HeldSecretsAreLeftOutOfCoreDumps)
{
    // The random bytes are taken as the complement, so the secret itself is not written down here.
    // 48 is a multiple of 3, as the Base64 helper needs.
    std::vector<unsigned char> inverted(48);
    ASSERT_TRUE(VykPlatform::RandomBytes(inverted.data(), inverted.size()));
    // The search works: a copy of the bytes in ordinary memory is found.
    {
        std::vector<unsigned char> plain(inverted.size());
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(~inverted[i]);
        // Without this check a search that finds nothing at all would let the expectations below
        // pass.
        EXPECT_TRUE(DumpableMemoryHolds(inverted));
        // Freeing a vector does not clear its memory, and the next search would still find the
        // bytes there.
        CleanseMemory(plain.data(), plain.size());
    }
    ASSERT_FALSE(DumpableMemoryHolds(inverted));

    const std::string path = VykTest::TempDir() + "/ps_undumped";
    // The file text holds the secret as Base64 only; the raw bytes first appear when Load decodes
    // them.
    ASSERT_TRUE(VykTest::WriteFile(path, "secret=" + Base64OfComplement(inverted) + "\n"));
    wxString error;
    ASSERT_TRUE(ProvisionedSecrets::Load(path, &error)) << error;
    EXPECT_FALSE(DumpableMemoryHolds(inverted));
    // A fresh file's secrets too (the generated values never stand in dumpable memory).
    const std::string fresh = VykTest::TempDir() + "/ps_undumped_fresh";
    unlink(fresh.c_str());
    ASSERT_TRUE(ProvisionedSecrets::Provision(fresh, &error)) << error;
    std::vector<unsigned char> generated;
    {
        SecretBytes copy;   // wiped when released
        ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, copy));
        // Only complements leave this block, so the copy is gone before the search starts.
        for (unsigned char c : copy) generated.push_back(static_cast<unsigned char>(~c));
    }
    EXPECT_FALSE(DumpableMemoryHolds(generated));
    ProvisionedSecrets::Clear();
}

TEST(ProvisionedSecrets, FifoIsRefusedWithoutWaitingForAWriter)
{
    const std::string fifo = VykTest::TempDir() + "/ps_fifo";
    unlink(fifo.c_str());
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
    // this test. Mode 0600 rules out the permissions as the reason for the refusal.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    wxString error;
    EXPECT_FALSE(ProvisionedSecrets::Provision(fifo, &error));
    EXPECT_EQ("the secrets file is not a regular file", error);
    unlink(fifo.c_str());
}

namespace {

// Shows whether file creation asked for a generator; the test resets it before counting.
int g_generatorCalls = 0;

bool TwoSecrets(NamedSecrets& out, wxString*)
{
    ++g_generatorCalls;
    out.emplace_back("extra.one", SecretBytes{'o', 'n', 'e'});
    // Includes a zero byte and 255, so the value must survive the text file as binary.
    out.emplace_back("extra.two", SecretBytes{0, 1, 2, 255});
    return true;
}

bool FailingGenerator(NamedSecrets&, wxString* error)
{
    ++g_generatorCalls;
    if (error) *error = "no generator today";
    return false;
}

bool RepeatsAName(NamedSecrets& out, wxString*)
{
    // This name is one that file creation adds itself, so the new file would hold it twice.
    out.emplace_back(SECRET_CONTAINER_PASSPHRASE, SecretBytes{'x'});
    return true;
}

bool BadName(NamedSecrets& out, wxString*)
{
    out.emplace_back("bad name", SecretBytes{'x'});
    return true;
}

} // namespace

TEST(ProvisionedSecrets, GeneratorAddsSecretsOnlyToANewFile)
{
    const std::string dir = VykTest::TempDir();
    const std::string path = dir + "/ps_gen";
    unlink(path.c_str());
    g_generatorCalls = 0;
    wxString error;
    ASSERT_TRUE(ProvisionedSecrets::Provision(path, TwoSecrets, &error)) << error;
    EXPECT_EQ(1, g_generatorCalls);
    SecretBytes one, two, pass;
    ASSERT_TRUE(ProvisionedSecrets::Get("extra.one", one));
    ASSERT_TRUE(ProvisionedSecrets::Get("extra.two", two));
    // The generator's secrets come in addition to the built-in ones and do not replace them.
    ASSERT_TRUE(ProvisionedSecrets::Get(SECRET_CONTAINER_PASSPHRASE, pass));
    EXPECT_EQ((SecretBytes{'o', 'n', 'e'}), one);
    EXPECT_EQ((SecretBytes{0, 1, 2, 255}), two);
    // An existing file is left as it is: the generator is not asked again.
    const std::string first = VykTest::ReadFile(path);
    ASSERT_TRUE(ProvisionedSecrets::Provision(path, TwoSecrets, &error));
    EXPECT_EQ(1, g_generatorCalls);
    EXPECT_EQ(first, VykTest::ReadFile(path));

    // A failing generator, a repeated name or an invalid one: no file at all.
    struct Case {
        SecretsGenerator generator;
        const char* reason;
    } cases[] = {
        {FailingGenerator, "no generator today"},
        {RepeatsAName, "repeated name"},
        {BadName, "invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string failed = dir + "/ps_gen_failed";
        unlink(failed.c_str());
        // Cleared so that the message of the case before cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(ProvisionedSecrets::CreateIfMissing(failed, c.generator, &error));
        EXPECT_TRUE(error.Contains(c.reason)) << error;
        // A failed creation must leave no file, since a later call would take one for finished and
        // keep it.
        EXPECT_NE(0, access(failed.c_str(), F_OK));
    }
    ProvisionedSecrets::Clear();
}
