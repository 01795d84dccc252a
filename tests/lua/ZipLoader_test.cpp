/*
 * Checks that Lua's require and the callback table load modules straight out of zip archives, and
 * that an unusable archive ends in a Lua error rather than a crash. A test writes its archives
 * into its own folder, with wxWidgets, byte by byte or through Python, builds a CZipLoader that
 * indexes them, and registers it in a Lua state. It then runs short scripts and compares their
 * error text, where an empty string means success. The order matters: several tests change or
 * delete an archive between indexing and loading, so that the loader has to notice.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <zlib.h>
#include "FolderTest.h"
#include "TestSupport.h"
#include "logging/LogGrabber.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "lua/ChunkCache.h"
#include "lua/ZipLoader.h"
#include "zip/ZipDirectory.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

using VykCore::CZipLoader;
using VykTest::ReadFile;
using VykTest::WriteFile;

namespace {

// Input for WriteZip. The name alone decides the kind: {"x/", ""} becomes a folder entry, whose
// data is ignored, and {"x/y.lua", ...} a file.
struct Entry {
    std::string name; // raw bytes of the entry name; a trailing "/" makes a folder
    std::string data;
};

// Writes a zip whose entry names are stored byte for byte as given.
void WriteZip(const std::string& path, const std::vector<Entry>& entries)
{
    // The ASSERT_ macros leave only this helper. After a failure the calling test carries on, with
    // the failure recorded.
    wxFFileOutputStream file(path, "wb");
    ASSERT_TRUE(file.IsOk());
    // Latin-1 maps every byte value to one character and back. Using it both here and for the
    // wxString below brings a name such as "\xff\xfe.lua" into the archive unchanged; a UTF-8
    // converter would reject it.
    wxZipOutputStream zip(file, -1, wxConvISO8859_1);
    for (const Entry& e : entries) {
        const wxString name(e.name.data(), wxConvISO8859_1, e.name.size());
        // back() is undefined on an empty string, so the emptiness check has to come first.
        if (!e.name.empty() && e.name.back() == '/') {
            ASSERT_TRUE(zip.PutNextDirEntry(name));
            continue;
        }
        ASSERT_TRUE(zip.PutNextEntry(name));
        zip.Write(e.data.data(), e.data.size());
    }
    // Closing writes the central directory, so its result tells whether the archive is complete.
    // The destructor would close too, but could not report a failure.
    ASSERT_TRUE(zip.Close());
}

// A zip of stored entries built byte by byte: local entries in order, then central records
// that may point at any offset.
class RawZip {
public:
    // Returns the local entry instead of appending it, so that a test can also embed one in
    // another entry's data. The header takes 30 bytes before the name: Local("a.lua", "return
    // 'a'") is 30 + 5 + 10 = 45 bytes long.
    static std::string Local(const std::string& name, const std::string& data)
    {
        std::string s;
        Put32(s, 0x04034b50);
        Put16(s, 10);
        Put16(s, 0);
        Put16(s, 0); // stored
        Put32(s, 0); // time and date
        Put32(s, Crc(data));
        // Compressed and uncompressed size; they are equal because the data is stored.
        Put32(s, uint32_t(data.size()));
        Put32(s, uint32_t(data.size()));
        Put16(s, uint16_t(name.size()));
        Put16(s, 0);
        return s + name + data;
    }
    // Appends a local entry; returns its offset.
    uint32_t Add(const std::string& name, const std::string& data)
    {
        const uint32_t at = uint32_t(bytes_.size());
        bytes_ += Local(name, data);
        return at;
    }
    void AddRaw(const std::string& raw) { bytes_ += raw; }
    // Adds a directory record. The offset is not checked against bytes_, which lets a test point
    // two records at one local header or into another entry's data. CRC and sizes are computed
    // from data, so the caller must pass the same bytes as for the local entry if the two are to
    // agree.
    void Central(const std::string& name, const std::string& data, uint32_t offset)
    {
        Put32(central_, 0x02014b50);
        Put16(central_, 20);
        Put16(central_, 10);
        Put16(central_, 0);
        Put16(central_, 0);
        Put32(central_, 0);
        Put32(central_, Crc(data));
        Put32(central_, uint32_t(data.size()));
        Put32(central_, uint32_t(data.size()));
        Put16(central_, uint16_t(name.size()));
        Put32(central_, 0); // extra and comment lengths
        Put32(central_, 0); // disk, internal attributes
        Put32(central_, 0); // external attributes
        Put32(central_, offset);
        central_ += name;
        ++count_;
    }
    // Joins the local entries, the central directory and the 22-byte end record. The local entries
    // must come first: the offsets returned by Add count from the start of bytes_, and the
    // directory's own start is given as bytes_.size().
    std::string Finish() const
    {
        std::string s = bytes_ + central_;
        Put32(s, 0x06054b50);
        Put32(s, 0);
        // The entry count is stored twice: for this disk and for the whole archive.
        Put16(s, uint16_t(count_));
        Put16(s, uint16_t(count_));
        Put32(s, uint32_t(central_.size()));
        Put32(s, uint32_t(bytes_.size()));
        Put16(s, 0);
        return s;
    }
    static uint32_t Crc(const std::string& data)
    {
        return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    }

private:
    static void Put16(std::string& s, uint32_t v)
    {
        s += char(v & 0xff);
        s += char((v >> 8) & 0xff);
    }
    // Zip fields are little-endian, so the low half goes first whatever the host's byte order:
    // 0x04034b50 is stored as 50 4b 03 04.
    static void Put32(std::string& s, uint32_t v)
    {
        Put16(s, v & 0xffff);
        Put16(s, v >> 16);
    }
    std::string bytes_, central_;
    int count_ = 0;
};

// Open file descriptors of the process.
int OpenFiles()
{
    // Linux lists a process's descriptors under /proc/self/fd. The handle opened for the listing
    // itself is counted as well, but it is there on each call, so two results can still be
    // compared.
    int n = 0;
    wxDir dir("/proc/self/fd");
    wxString name;
    for (bool more = dir.GetFirst(&name); more; more = dir.GetNext(&name)) ++n;
    return n;
}

// A Lua allocator that refuses every growth once its budget is spent (-1: no limit).
struct Budget {
    long left = -1;
};

// Follows the lua_Alloc contract: size 0 frees, any other size allocates or resizes, and null
// means failure, which Lua turns into a memory error. With left = 2, two growths succeed and the
// third is refused; frees and shrinks cost nothing.
void* BudgetAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    Budget* budget = static_cast<Budget*>(ud);
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    // For a new block Lua passes a type tag in osize instead of a size, so the null check has to
    // come before the comparison.
    if (!ptr || nsize > osize) {
        if (budget->left == 0) return nullptr;
        // The unlimited value -1 is neither zero nor positive, so it is never counted down.
        if (budget->left > 0) --budget->left;
    }
    return std::realloc(ptr, nsize);
}

// The loader that LoadCallbackForTest passes on, looked up at call time because a plain C function
// carries no state of its own. It is not owned here, and TearDown clears it.
const CZipLoader* g_loader = nullptr;

int LoadCallbackForTest(lua_State* L)
{
    return VykCore::LoadCallbackLua(L, g_loader, 1);
}

// Called through lua_pcall, so that an error raised while registering comes back as a status;
// outside a protected call it would end the process. A null loader passes through the light
// userdata as null.
int RegisterForTest(lua_State* L)
{
    return VykCore::RegisterZipLoader(L, static_cast<CZipLoader*>(lua_touserdata(L, 1)));
}

// Gives each test its own Lua state. package.path points at the Lua sources because registering a
// loader requires the module 'callback'; tests that want this to fail set another path.
class ZipLoaderTest : public VykTest::FolderTest {
protected:
    ZipLoaderTest() : FolderTest("vyk_ziploader") {}
    void SetUp() override
    {
        FolderTest::SetUp();
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        SetPath(std::string(VYK_TEST_SOURCE_DIR) + "/lua/agent/?.lua");
        lua_register(L_, "LoadCallback", &LoadCallbackForTest);
    }
    void TearDown() override
    {
        lua_close(L_);
        g_loader = nullptr;
    }
    void SetPath(const std::string& path)
    {
        lua_getglobal(L_, "package");
        lua_pushstring(L_, path.c_str());
        lua_setfield(L_, -2, "path");
        lua_pop(L_, 1);
    }
    // Installs the loader (or only "callback" for null) as a protected call; "" or the error.
    std::string Register(CZipLoader* loader)
    {
        g_loader = loader;
        lua_pushcfunction(L_, &RegisterForTest);
        lua_pushlightuserdata(L_, loader);
        return Pop(lua_pcall(L_, 1, 0, 0));
    }
    // Runs Lua code; "" when it succeeds, else its error message.
    std::string Run(const std::string& code) { return Pop(luaL_dostring(L_, code.c_str())); }
    // Turns a status into text so that "" can only mean success: an error value without text
    // becomes "(no text)" and an empty one "(empty error)". On success nothing is popped, so the
    // results of a chunk run by Run stay on the stack.
    std::string Pop(int status)
    {
        if (status == LUA_OK) return std::string();
        // Copied before lua_pop, since Lua may free the string once it is off the stack.
        std::string text = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "(no text)";
        lua_pop(L_, 1);
        return text.empty() ? "(empty error)" : text;
    }

    lua_State* L_ = nullptr;
};

TEST(ZipLoaderNames, EntryNamesToModules)
{
    // Entry names with the module expected for each; "" means the entry is no module. Both kinds
    // of slash become dots, so "../x.lua" gives ".." + "." + "x" = "...x". "x/.lua" names the
    // folder itself, while init.lua gets no such treatment. The suffix counts only in lower case.
    const std::pair<const char*, const char*> cases[] = {
        {"mod.lua", "mod"},         {"x/y.lua", "x.y"},   {"x/.lua", "x"},        {"a\\b\\c.lua", "a.b.c"},
        {"a\\b\\.lua", "a.b"},      {"init.lua", "init"}, {"x/init.lua", "x.init"}, {"X.LUA", ""},
        {"mod.lua.bak", ""},        {"lua", ""},          {".lua", ""},           {"../x.lua", "...x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CZipLoader::ModuleName(wxString::FromUTF8(c.first)), wxString::FromUTF8(c.second)) << c.first;
}

TEST_F(ZipLoaderTest, FirstArchiveWinsAndCallbackSeesEveryCopy)
{
    WriteZip(Path("a.zip"), {{"mod.lua", "return 'a'"}, {"x/", ""}, {"x/y.lua", "return ..."}, {"x/.lua", "return 'x'"},
                             {"X.LUA", "return 'upper'"}});
    WriteZip(Path("b.zip"), {{"mod.lua", "return 'b'"}, {"only_b.lua", "return 'b only'"}});
    // Besides a missing archive and an empty element, the list names a.zip twice. 'mod' still
    // turns up only twice below, once for each archive, so the repetition adds no copy.
    const std::string list = Path("a.zip") + ";" + Path("missing.zip") + ";;" + Path("b.zip") + ";" + Path("a.zip");
    CZipLoader loader(wxString::FromUTF8(list));
    // The missing archive is remembered as indexed, so creating it later changes nothing.
    WriteZip(Path("missing.zip"), {{"late.lua", "return 'late'"}});
    ASSERT_EQ(Register(&loader), "");
    EXPECT_EQ(Run("assert(type(callback) == 'table' and type(callback.searchers) == 'table')"), "");
    EXPECT_EQ(Run("assert(package.searchers[2] ~= nil and #callback.searchers == 2)"), "");

    const char* good[] = {
        "assert(require 'mod' == 'a')",
        "assert(require 'x.y' == 'x.y')", // require passes the module name
        "assert(require 'x' == 'x')",
        "assert(require 'only_b' == 'b only')",
        "local t = LoadCallback('mod'); assert(#t == 2)"
        "  assert(t[1].name:match('/a%.zip$') and t[1].fn() == 'a')"
        "  assert(t[2].name:match('/b%.zip$') and t[2].fn() == 'b')",
        "local t = callback.find('mod'); assert(#t == 2 and t[1].fn() == 'a' and t[2].fn() == 'b')",
        "assert(#LoadCallback('nothing') == 0)",
    };
    for (const char* code : good) EXPECT_EQ(Run(code), "") << code;

    // 'X' fails because X.LUA does not count as a module, and the path of an archive is no module
    // name either. The error for an unknown module quotes the archive list as it was given.
    const std::pair<std::string, std::string> bad[] = {
        {"require 'X'", "not in '" + list + "'"},
        {"require 'late'", "not in '"},
        {"require [[" + Path("a.zip") + "]]", "not in '"},
        {"LoadCallback('')", "Invalid symbol name"},
        {"LoadCallback()", "Invalid symbol name"},
    };
    // The second Run belongs to the failure message and is evaluated only when the check fails.
    for (const auto& c : bad) EXPECT_NE(Run(c.first).find(c.second), std::string::npos) << c.first << " -> " << Run(c.first);
}

TEST_F(ZipLoaderTest, ChunksAreStreamedWhole)
{
    // Larger than one 16 KiB block of the reader, and a precompiled chunk.
    std::string big = "local t = {}\n";
    // Each line has 12 characters, the number and a line break, which makes about 66900 bytes in
    // all, a little more than four blocks. A lost or repeated block would change the final count
    // of 4000 or break the syntax.
    for (int i = 0; i < 4000; ++i) big += "t[#t + 1] = " + std::to_string(i) + "\n";
    big += "return #t";
    ASSERT_EQ(Run("dumped = string.dump(function() return 'binary' end)"), "");
    lua_getglobal(L_, "dumped");
    // A precompiled chunk contains zero bytes, so it is fetched together with its length; treated
    // as a C string it would end at the first one.
    size_t len = 0;
    const char* dumped = lua_tolstring(L_, -1, &len);
    const std::string binary(dumped, len);
    lua_pop(L_, 1);
    WriteZip(Path("a.zip"), {{"big.lua", big}, {"bin.lua", binary}, {"bad.lua", "return +"}});
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    ASSERT_EQ(Register(&loader), "");
    EXPECT_EQ(Run("assert(require 'big' == 4000)"), "");
    EXPECT_EQ(Run("assert(require 'bin' == 'binary')"), "");
    // A syntax error names the archive and the module.
    EXPECT_NE(Run("require 'bad'").find(Path("a.zip") + ":bad\"]:1:"), std::string::npos) << Run("require 'bad'");
}

TEST_F(ZipLoaderTest, DamagedOrVanishedArchivesFailAsLuaErrors)
{
    // Letters that hardly compress, so that the middle of the archive is this entry's data.
    std::string letters;
    // A fixed seed gives the same letters in each run, and unsigned overflow wraps by definition.
    // The first step yields 1103527590, and 1103527590 % 26 = 22, the letter 'w'.
    for (uint32_t x = 1, i = 0; i < 6000; ++i) letters += char('a' + (x = x * 1103515245u + 12345u) % 26);
    WriteZip(Path("good.zip"), {{"first.lua", "return 1"}, {"second.lua", "return '" + letters + "'"}});
    std::string whole = ReadFile(Path("good.zip"));
    // A damaged byte inside the second entry: still indexed, but its load must fail.
    whole[whole.size() / 2] ^= 0x55;
    ASSERT_TRUE(WriteFile(Path("cut.zip"), whole));
    ASSERT_TRUE(WriteFile(Path("junk.zip"), std::string(512, '\x5a')));
    ASSERT_TRUE(WriteFile(Path("empty.zip"), ""));
    WriteZip(Path("gone.zip"), {{"gone.lua", "return 'gone'"}});
    // The unusable archives stand first, so finding modules behind them shows that junk and an
    // empty file do not stop the indexing.
    const std::string list = Path("junk.zip") + ";" + Path("empty.zip") + ";" + Path("cut.zip") + ";" + Path("gone.zip");
    CZipLoader loader(wxString::FromUTF8(list));
    ASSERT_EQ(Register(&loader), "");
    // Deleted only after indexing: the loader still knows the module and has to notice at load
    // time that its file is gone.
    std::remove(Path("gone.zip").c_str());

    EXPECT_NE(Run("require 'gone'").find("file no longer exists '" + Path("gone.zip") + "'"), std::string::npos);
    const std::string second = Run("require 'second'");
    EXPECT_NE(second, "");
    ASSERT_NE(loader.Find("second"), nullptr);
    // Entries are numbered from 0, so the second one is #1.
    EXPECT_NE(second.find("error reading entry #1 ('second')"), std::string::npos) << second;
    // The damage stays confined to its entry: another module of the same archive still loads.
    EXPECT_EQ(Run("assert(require 'first' == 1)"), "");
    // The callback table reports the failure as an error too, not a partial success.
    EXPECT_NE(Run("LoadCallback('gone')"), "");

    // Replaced after indexing by a file that ends before the entry: a reading error.
    WriteZip(Path("gone.zip"), {});
    // A failed require stores nothing in package.loaded, so this call searches for the module
    // again.
    EXPECT_NE(Run("require 'gone'").find("error reading entry #0 ('gone')"), std::string::npos) << Run("require 'gone'");
}

TEST_F(ZipLoaderTest, EntriesWithDataDescriptorsFromAnUnseekableStream)
{
    // Python's zipfile writing to a stream without seek or tell puts every entry's CRC-32 and
    // sizes in a data descriptor after its data (flag bit 3) and zeros in the local header.
    std::string big = "local n = 0\n";
    int sum = 0;
    // 3000 numbers make 428 full rounds of 0 to 6, worth 21 each, and a rest of 0 + 1 + 2 + 3, so
    // sum ends at 8988 + 6 = 8994. At 10 bytes a line the source is about 30 KB long, more than
    // one block of the reader.
    for (int i = 0; i < 3000; ++i) {
        big += "n = n + " + std::to_string(i % 7) + "\n";
        sum += i % 7;
    }
    big += "return n";
    ASSERT_TRUE(WriteFile(Path("big.txt"), big));
    // The wrapper offers write and flush but neither seek nor tell, which makes zipfile fall back
    // to data descriptors. Stored and deflated entries each come short and long, and wide.lua adds
    // the 64-bit size fields of zip64.
    const std::string script =
        "import sys, zipfile\n"
        "class Unseekable:\n"
        "    def __init__(self, f): self.f = f\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def flush(self): self.f.flush()\n"
        "big = open(sys.argv[2]).read()\n"
        "with open(sys.argv[1], 'wb') as raw, zipfile.ZipFile(Unseekable(raw), 'w') as z:\n"
        "    z.writestr('stored.lua', \"return 'stored'\", compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr('deflated.lua', \"return 'deflated'\", compress_type=zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('bigstored.lua', big, compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr('bigdeflated.lua', big, compress_type=zipfile.ZIP_DEFLATED)\n"
        "    with z.open('wide.lua', 'w', force_zip64=True) as w: w.write(b\"return 'zip64'\")\n";
    ASSERT_TRUE(WriteFile(Path("make.py"), script));
    const std::string command = "python3 '" + Path("make.py") + "' '" + Path("dd.zip") + "' '" + Path("big.txt") + "'";
    // Needs python3 on the search path. Any other status than 0 stops the test before it looks at
    // an incomplete archive.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // The archive itself is checked first: had Python written ordinary headers, the loads below
    // would pass without having tested a descriptor.
    VykCore::ZipDirectory directory;
    ASSERT_TRUE(VykCore::ReadZipDirectory(wxString::FromUTF8(Path("dd.zip")), directory)) << directory.error;
    ASSERT_EQ(directory.entries.size(), 5u);
    // Flag bit 3 has the value 1 << 3 = 8.
    for (const VykCore::ZipEntryPlace& place : directory.entries) EXPECT_TRUE(place.flags & 8) << place.name;
    // Zip method 0 means stored and method 8 deflated.
    EXPECT_EQ(directory.entries[0].method, 0);
    EXPECT_EQ(directory.entries[1].method, 8);

    CZipLoader loader(wxString::FromUTF8(Path("dd.zip")));
    ASSERT_EQ(Register(&loader), "");
    const std::string good[] = {
        "assert(require 'stored' == 'stored')",
        "assert(require 'deflated' == 'deflated')",
        "assert(require 'bigstored' == " + std::to_string(sum) + ")",
        "assert(require 'bigdeflated' == " + std::to_string(sum) + ")",
        "assert(require 'wide' == 'zip64')",
    };
    for (const std::string& code : good) EXPECT_EQ(Run(code), "") << code;
}

TEST_F(ZipLoaderTest, OverlappingEntriesRefuseTheWholeArchive)
{
    struct Case {
        const char* what;
        std::string archive;
    };
    std::vector<Case> cases;
    {
        // Two central records at one local header: "b" would run the code of "a".
        RawZip z;
        const uint32_t a = z.Add("a.lua", "return 'a'");
        z.Central("a.lua", "return 'a'", a);
        z.Central("b.lua", "return 'a'", a);
        cases.push_back({"one header", z.Finish()});
    }
    {
        // An entry hidden inside the data of another.
        const std::string inner = RawZip::Local("b.lua", "return 'b'");
        const std::string outer = "return 'a' --[[" + inner + "]]";
        RawZip z;
        const uint32_t a = z.Add("a.lua", outer);
        z.Central("a.lua", outer, a);
        // The hidden entry starts behind the outer header (30 bytes), the name "a.lua" (5) and the
        // text "return 'a' --[[" (15), so at offset 50. The long comment keeps the outer code
        // valid Lua around the embedded bytes.
        z.Central("b.lua", "return 'b'", a + 30 + 5 + 15);
        cases.push_back({"inside another", z.Finish()});
    }
    {
        // The same entries without overlap load.
        RawZip z;
        const uint32_t a = z.Add("a.lua", "return 'a'");
        // The second entry begins at offset 45, exactly where the first one ends: touching does
        // not count as overlapping.
        const uint32_t b = z.Add("b.lua", "return 'b'");
        z.Central("a.lua", "return 'a'", a);
        z.Central("b.lua", "return 'b'", b);
        cases.push_back({"apart", z.Finish()});
    }
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFile(Path("o.zip"), c.archive));
        wxString log;
        // Held by a pointer because the loader must be built while the grabber is active, yet be
        // used after the grabber has gone.
        std::unique_ptr<CZipLoader> loader;
        {
            VykCore::CLogGrabber grab(log);
            loader.reset(new CZipLoader(wxString::FromUTF8(Path("o.zip"))));
        }
        // One set of checks serves all cases: "apart" must yield both modules, and the other two
        // must yield neither, not even the entry that would be sound by itself.
        const bool apart = std::string(c.what) == "apart";
        EXPECT_EQ(loader->Find("a") != nullptr, apart) << c.what;
        EXPECT_EQ(loader->Find("b") != nullptr, apart) << c.what;
        EXPECT_EQ(log.Contains("is refused: entries #0 and #1 overlap"), !apart) << c.what << ": " << log;
    }
    // The last archive's modules load; so does the refused one's module from a later archive.
    CZipLoader loader(wxString::FromUTF8(Path("o.zip")));
    ASSERT_EQ(Register(&loader), "");
    EXPECT_EQ(Run("assert(require 'a' == 'a' and require 'b' == 'b')"), "");
}

TEST_F(ZipLoaderTest, AnArchiveReplacedAfterIndexingIsNeverReadAtStaleOffsets)
{
    WriteZip(Path("a.zip"), {{"x.lua", "return 'x'"}, {"y.lua", "return 'y'"}});
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    ASSERT_EQ(Register(&loader), "");
    // Other entries at the places of the indexed ones, or the same layout with other data.
    const std::vector<std::vector<Entry>> replacements = {
        {{"y.lua", "return 'new y, longer'"}, {"x.lua", "return 'new x'"}},
        {{"x.lua", "return 'X'"}, {"y.lua", "return 'Y'"}},
    };
    // The second replacement keeps names, order and lengths, so the old offsets and sizes still
    // fit and only the content gives the exchange away.
    for (const auto& entries : replacements) {
        WriteZip(Path("a.zip"), entries);
        const std::string x = Run("return require 'x'"), y = Run("return require 'y'");
        EXPECT_NE(x.find("error reading entry #0 ('x') from file '" + Path("a.zip") + "'"), std::string::npos) << x;
        EXPECT_NE(y.find("error reading entry #1 ('y') from file '" + Path("a.zip") + "'"), std::string::npos) << y;
    }
}

TEST_F(ZipLoaderTest, CompiledChunksServeLaterStatesWhileTheArchiveIsUnchanged)
{
    // This setting belongs to no loader or state, so the test sets 3000 again at its end.
    VykCore::SetChunkCacheSettleMs(0);
    WriteZip(Path("a.zip"), {{"x.lua", "return 'x'"}, {"y.lua", "return 'y'"}});
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    // The counters may already have moved, hence the difference. Of the three states below the
    // first compiles 'x' and the other two can reuse it, which gives the 2 hits expected.
    const VykCore::ChunkCacheCounts before = VykCore::GetChunkCacheCounts();
    for (int state = 0; state < 3; ++state) {
        // Replaces the fixture's state; TearDown closes the last one.
        lua_close(L_);
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        SetPath(std::string(VYK_TEST_SOURCE_DIR) + "/lua/agent/?.lua");
        ASSERT_EQ(Register(&loader), "");
        EXPECT_EQ(Run("assert(require 'x' == 'x')"), "") << state;
    }
    EXPECT_GE(VykCore::GetChunkCacheCounts().hits - before.hits, 2u);
    // Replaced or gone, the archive is read again and fails as before.
    WriteZip(Path("a.zip"), {{"x.lua", "return 'X'"}, {"y.lua", "return 'Y'"}});
    // require returns package.loaded.x without asking a searcher, so the field is cleared to force
    // a new load.
    std::string x = Run("package.loaded.x = nil return require 'x'");
    EXPECT_NE(x.find("error reading entry #0 ('x') from file '" + Path("a.zip") + "'"), std::string::npos) << x;
    std::remove(Path("a.zip").c_str());
    x = Run("package.loaded.x = nil return require 'x'");
    EXPECT_NE(x.find("file no longer exists '" + Path("a.zip") + "'"), std::string::npos) << x;
    VykCore::SetChunkCacheSettleMs(3000);
}

TEST_F(ZipLoaderTest, LoadsThatRunOutOfMemoryFailAsLuaErrorsAndKeepNoArchiveOpen)
{
    // Every allocation of a load fails in turn: each failure must reach the script as a Lua
    // error raised after the load's own objects are gone, so no archive stays open.
    std::string damaged = "return '";
    for (uint32_t x = 7, i = 0; i < 3000; ++i) damaged += char('a' + (x = x * 1103515245u + 12345u) % 26);
    damaged += "'";
    WriteZip(Path("a.zip"), {{"good.lua", "return 'good'"}, {"bad.lua", damaged}, {"syntax.lua", "return +"}});
    std::string whole = ReadFile(Path("a.zip"));
    // About 60 bytes for the entry of good.lua, then the 30-byte header, the 7-byte name and 1500
    // bytes of data. The letters still fill more than 1500 bytes after compression, so the changed
    // byte lies within them.
    whole[60 + 30 + 7 + 1500] ^= 0x55; // inside the data of bad.lua
    ASSERT_TRUE(WriteFile(Path("a.zip"), whole));
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    // Set by hand, because Register works on the fixture's state and this test builds its own.
    g_loader = &loader;
    // With enough memory ok reaches 3: require 'good', LoadCallback('good') and
    // LoadCallback('none'), which finds nothing but returns an empty table without an error. The
    // other five calls fail in any case.
    const char* code = "local ok = 0\n"
                       "for _, m in ipairs { 'good', 'bad', 'syntax', 'none' } do\n"
                       "  if pcall(require, m) then ok = ok + 1 end\n"
                       "  if pcall(LoadCallback, m) then ok = ok + 1 end\n"
                       "end\n"
                       "return ok";
    const int before = OpenFiles();
    int succeeded = 0;
    wxString log;
    VykCore::CLogGrabber grab(log); // every failed load is logged
    // The budget grows by one allocation per round, so the point of failure moves on through the
    // script. The loop ends after three budgets that were large enough, or at 400 if that never
    // happens.
    for (long limit = 0; limit < 400 && succeeded < 3; ++limit) {
        // Declared before the state, as lua_close still calls the allocator with it.
        Budget budget;
        lua_State* L = lua_newstate(&BudgetAlloc, &budget);
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
        lua_register(L, "LoadCallback", &LoadCallbackForTest);
        // A stub for the module that registering requires, since package.path is not set for this
        // state.
        luaL_dostring(L, "package.preload.callback = function() return { searchers = {} } end");
        lua_pushcfunction(L, &RegisterForTest);
        lua_pushlightuserdata(L, &loader);
        ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_OK);
        // The limit applies only from here, after the set-up, so that it hits the loads alone.
        budget.left = limit;
        // Both calls run protected and report a refused allocation as a status, so it does not end
        // the process.
        if (luaL_loadstring(L, code) == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK) {
            // Only "good" loads, through both ways, once memory suffices.
            if (lua_tointeger(L, -1) == 3) ++succeeded;
        }
        budget.left = -1;
        lua_close(L);
        EXPECT_EQ(OpenFiles(), before) << "allocation budget " << limit;
    }
    // Guards against a run in which every budget was too small and the loads never got to their
    // end.
    EXPECT_EQ(succeeded, 3);
}

TEST_F(ZipLoaderTest, HostileAndUndecodableNamesStayInsideTheIndex)
{
    // The bytes C3 A9 are UTF-8 for one letter, written as \195\169 in the Lua code below; FF FE
    // is not valid UTF-8.
    WriteZip(Path("a.zip"), {{"../evil.lua", "return 'evil'"},
                             {"/abs/p.lua", "return 'abs'"},
                             {"\xff\xfe.lua", "return 'latin'"},
                             {"caf\xc3\xa9.lua", "return 'utf8'"},
                             {"win\\dir\\m.lua", "return 'backslashes'"},
                             {"ok.lua", "return 'ok'"}});
    CZipLoader loader(wxString::FromUTF8(Path("a.zip")));
    ASSERT_EQ(Register(&loader), "");
    // Nothing is extracted: every name is only a key of the index.
    EXPECT_EQ(Run("assert(require '...evil' == 'evil')"), "");
    // A leading slash is dropped, whereas the dots of "../" stay part of the module name.
    EXPECT_EQ(Run("assert(require 'abs.p' == 'abs')"), "");
    EXPECT_EQ(Run("assert(require 'caf\\195\\169' == 'utf8')"), "");
    EXPECT_EQ(Run("assert(require 'ok' == 'ok')"), "");
    EXPECT_EQ(Run("assert(require 'win.dir.m' == 'backslashes')"), "");
    EXPECT_NE(Run("require '\\255\\254'"), "");
    EXPECT_FALSE(wxFileExists(Path("../evil.lua")));
}

TEST_F(ZipLoaderTest, DomainRegistersItsLoaderInAnotherInterpreter)
{
    WriteZip(Path("a.zip"), {{"mod.lua", "return 'from a'"}});
    VykCore::CDom::New(nullptr);
    VykCore::CDom* dom = VykCore::CDom::New("ziploader.register");
    dom->Set("app.lua.path", std::string(VYK_TEST_SOURCE_DIR) + "/lua/agent/?.lua");
    dom->Set("app.lua.zippath", Path("a.zip"));
    // The domain travels as upvalue 1, because only a lambda without captures converts to a
    // lua_CFunction.
    lua_pushlightuserdata(L_, dom);
    lua_pushcclosure(L_, [](lua_State* L) {
        return VykCore::RegisterDomLoader(*static_cast<VykCore::CDom*>(lua_touserdata(L, lua_upvalueindex(1))), L);
    }, 1);
    EXPECT_EQ(Pop(lua_pcall(L_, 0, 0, 0)), "");
    EXPECT_EQ(Run("assert(require 'mod' == 'from a' and type(callback.searchers) == 'table')"), "");
    VykCore::CDom::Delete("ziploader.register");
}

TEST_F(ZipLoaderTest, WithoutArchivesCallbackIsStillRequired)
{
    // Without a loader just the callback table is installed. LoadCallback then gets the null
    // pointer as well and returns an empty table.
    ASSERT_EQ(Register(nullptr), "");
    EXPECT_EQ(Run("assert(type(callback.find) == 'function')"), "");
    EXPECT_EQ(Run("local t = LoadCallback('any'); assert(type(t) == 'table' and #t == 0)"), "");

    // The first state already has 'callback' loaded, so a fresh one is needed, with a path where
    // that module cannot be found.
    lua_close(L_);
    L_ = luaL_newstate();
    luaL_openlibs(L_);
    SetPath(Path("?.lua"));
    CZipLoader loader(wxString::FromUTF8(Path("none.zip")));
    EXPECT_NE(Register(&loader).find("module 'callback' not found"), std::string::npos);
    EXPECT_NE(Register(nullptr).find("module 'callback' not found"), std::string::npos);
}

TEST_F(ZipLoaderTest, OneCallSetUpOfAnInterpreterOwningItsLoader)
{
    WriteZip(Path("a.zip"), {{"mod.lua", "return 'a'"}});
    EXPECT_EQ(VykCore::AttachedZipLoader(L_), nullptr);
    // The state owns the loader from here on, so the test keeps a plain pointer and must not
    // delete it.
    CZipLoader* loader = VykCore::AttachZipLoader(L_, wxString::FromUTF8(Path("a.zip")));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(VykCore::AttachZipLoader(L_, "other.zip"), loader); // the first list stays
    EXPECT_EQ(VykCore::AttachedZipLoader(L_), loader);
    EXPECT_EQ(loader->GetArchiveList(), wxString::FromUTF8(Path("a.zip")));
    ASSERT_TRUE(VykCore::InstallZipLoader(L_, loader));
    EXPECT_EQ(lua_gettop(L_), 0);
    EXPECT_EQ(Run("assert(require 'mod' == 'a' and type(callback) == 'table')"), "");
    // getupvalue returns a name and a value, and select(2, ...) picks the value. Lua's own
    // loadfile has no upvalues, so a second one holding 'loadfile' shows that the function was
    // replaced.
    EXPECT_EQ(Run("assert(select(2, debug.getupvalue(loadfile, 2)) == 'loadfile')"), ""); // patched
    // Closing the state (TearDown) deletes the loader; the sanitizer build checks that.
}

TEST_F(ZipLoaderTest, FailedSetUpIsLoggedAndReportedAndStillPatches)
{
    SetPath(Path("?.lua"));
    wxString log;
    std::string error;
    {
        VykCore::CLogGrabber grab(log);
        // The failure has to show in three places: the return value, the log and the error text.
        EXPECT_FALSE(VykCore::InstallZipLoader(L_, nullptr, &error));
    }
    EXPECT_EQ(lua_gettop(L_), 0);
    EXPECT_TRUE(log.Contains("Installing the Lua module loader failed")) << log;
    EXPECT_TRUE(log.Contains("module 'callback' not found")) << log;
    EXPECT_NE(error.find("Installing the Lua module loader failed: module 'callback' not found"), std::string::npos)
        << error;
    // The path functions and lfs are patched all the same.
    EXPECT_EQ(Run("assert(select(2, debug.getupvalue(loadfile, 2)) == 'loadfile')"
                  " assert(select(2, debug.getupvalue(os.execute, 2)) == 'execute')"
                  " assert(select(2, debug.getupvalue(require('lfs').attributes, 2)) == 'attributes')"),
              "");
}

} // namespace
