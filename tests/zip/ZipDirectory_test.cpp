/*
 * Checks the zip directory reader against archives written by Python's zipfile. ReadZipDirectory
 * fills a directory with entry places, and ReadAll opens each place with its own CZipEntryReader
 * and gathers the data by name. One test compares the result with what Python read back from the
 * same archive; the other damages a small archive byte by byte and compares whatever can still be
 * read with the undamaged content. The tests need python3 on the path.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <wx/filename.h>
#include "FolderTest.h"
#include "TestSupport.h"
#include "zip/ZipDirectory.h"

using VykCore::CZipEntryReader;
using VykCore::ReadZipDirectory;
using VykCore::ZipDirectory;
using VykCore::ZipEntryPlace;
using VykTest::ReadFile;
using VykTest::WriteFile;

namespace {

class ZipDirectoryTest : public VykTest::FolderTest {
protected:
    ZipDirectoryTest() : FolderTest("vyk_zipdir") {}

    // Every entry's data read to its end; entries that fail are absent.
    std::map<std::string, std::string> ReadAll(const std::string& path, const ZipDirectory& directory)
    {
        std::map<std::string, std::string> out;
        for (const ZipEntryPlace& place : directory.entries) {
            CZipEntryReader reader;
            if (!reader.Open(wxString::FromUTF8(path), place)) continue;
            std::string data;
            char buffer[1000];
            // A read of 0 bytes ends the loop at the end of the data and on a failure alike. The
            // buffer is smaller than some entries on purpose: the 15000 bytes of deflated.txt take
            // at least 15 reads.
            for (size_t n; (n = reader.Read(buffer, sizeof buffer)) > 0;) data.append(buffer, n);
            // Tells the two endings apart. Without both conditions, the first bytes of a broken
            // entry would pass for its whole content.
            if (reader.AtEnd() && !reader.Failed()) out[place.name] = data;
        }
        return out;
    }

};

// Python's zipfile writes the archive (to a file, or to a stream without seek or tell) and
// reads every entry back; our reader must find the same names and bytes.
TEST_F(ZipDirectoryTest, ReadsWhatPythonsZipfileWritesAndReads)
{
    // Without seek and tell, zipfile cannot go back to fill in sizes and checksums, so it puts
    // them after each entry's data; the second archive covers that layout. The .list files hold,
    // for each entry, its name, a space, the length, a line break, the data and another line
    // break.
    const std::string script =
        "import sys, zipfile\n"
        "class Unseekable:\n"
        "    def __init__(self, f): self.f = f\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def flush(self): self.f.flush()\n"
        "def fill(z):\n"
        "    z.writestr('stored.txt', b'stored bytes', compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr('deflated.txt', b'abc' * 5000, compress_type=zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('empty.txt', b'', compress_type=zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('dir/', b'')\n"
        "    z.writestr('dir/bin', bytes(range(256)) * 40, compress_type=zipfile.ZIP_STORED)\n"
        "    with z.open('wide', 'w', force_zip64=True) as w: w.write(b'zip64 sizes')\n"
        "    z.comment = b'an archive comment'\n"
        "with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(f, 'w') as z: fill(z)\n"
        "with open(sys.argv[2], 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w') as z: fill(z)\n"
        "for name in sys.argv[1:3]:\n"
        "    with zipfile.ZipFile(name) as z, open(name + '.list', 'wb') as out:\n"
        "        for i in z.infolist():\n"
        "            data = z.read(i)\n"
        "            out.write(b'%s %d\\n' % (i.filename.encode(), len(data)) + data + b'\\n')\n";
    ASSERT_TRUE(WriteFile(Path("make.py"), script));
    const std::string command = "python3 '" + Path("make.py") + "' '" + Path("seek.zip") + "' '" + Path("stream.zip") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    for (const char* name : {"seek.zip", "stream.zip"}) {
        std::map<std::string, std::string> expected;
        const std::string list = ReadFile(Path(std::string(name) + ".list"));
        for (size_t at = 0; at < list.size();) {
            // The data may itself hold spaces and line breaks, so the length decides where it
            // ends; only the names must have no space. For "stored.txt 12", space is 10 and end is
            // 13, the data fills 14 to 25, and the next entry starts at 27.
            const size_t space = list.find(' ', at), end = list.find('\n', space);
            const size_t length = std::stoul(list.substr(space + 1, end - space - 1));
            expected[list.substr(at, space - at)] = list.substr(end + 1, length);
            at = end + 1 + length + 1;
        }
        ZipDirectory directory;
        ASSERT_TRUE(ReadZipDirectory(wxString::FromUTF8(Path(name)), directory)) << name << ": " << directory.error;
        EXPECT_EQ(directory.error, "") << name;
        ASSERT_EQ(directory.entries.size(), 6u) << name;
        // The fourth entry written is "dir/". It is also in the expected map, so a folder entry
        // must keep its slash in the name and read to its end as empty data.
        EXPECT_TRUE(directory.entries[3].isDir) << name;
        EXPECT_EQ(ReadAll(Path(name), directory), expected) << name;
    }
}

// Every prefix of an archive and every archive with one byte changed: reading never goes
// wrong, and whatever reads to its end has the right bytes.
TEST_F(ZipDirectoryTest, CutOrChangedArchivesNeverYieldWrongData)
{
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('a', b'first entry', compress_type=zipfile.ZIP_STORED)\n"
        "    z.writestr('b', b'second entry ' * 20, compress_type=zipfile.ZIP_DEFLATED)\n";
    ASSERT_TRUE(WriteFile(Path("make.py"), script));
    const std::string command = "python3 '" + Path("make.py") + "' '" + Path("a.zip") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string whole = ReadFile(Path("a.zip"));
    std::map<std::string, std::string> right;
    {
        ZipDirectory directory;
        ASSERT_TRUE(ReadZipDirectory(wxString::FromUTF8(Path("a.zip")), directory));
        right = ReadAll(Path("a.zip"), directory);
        // Without this check an empty map would let all the comparisons below pass, since names
        // that are not in it are skipped.
        ASSERT_EQ(right.size(), 2u);
        ASSERT_EQ(right["a"], "first entry");
    }
    std::vector<std::string> variants;
    // Lengths run from 0 to one less than the whole, so the undamaged archive is not among the
    // prefixes.
    for (size_t n = 0; n < whole.size(); ++n) variants.push_back(whole.substr(0, n));
    for (size_t i = 0; i < whole.size(); ++i) {
        std::string changed = whole;
        // The mask is not zero, so the byte is sure to change: an "a" (0x61) becomes "@" (0x40).
        changed[i] ^= 0x21;
        variants.push_back(changed);
    }
    for (size_t v = 0; v < variants.size(); ++v) {
        ASSERT_TRUE(WriteFile(Path("v.zip"), variants[v]));
        ZipDirectory directory;
        // The result is not checked, because refusing a damaged archive is as good as reading it.
        // Any entries that did get into the directory are still read.
        ReadZipDirectory(wxString::FromUTF8(Path("v.zip")), directory);
        for (const auto& entry : ReadAll(Path("v.zip"), directory)) {
            const auto it = right.find(entry.first);
            // A change in a name can yield an entry that the original did not have, and there is
            // nothing to compare its data with.
            if (it != right.end()) {
                EXPECT_EQ(entry.second, it->second) << "variant " << v;
            }
        }
    }
}

} // namespace
