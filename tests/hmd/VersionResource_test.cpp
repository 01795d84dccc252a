// Version resources of PE files, built here by Python to the layout of the format.
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hmd/queries/HmdQueries.h"
#include "hmd/HmdTestSupport.h"
#include "hmd/VersionResource.h"

using namespace VykCore;

namespace {

// Writes the smallest PE the test needs: 0x200 bytes of headers, then one .rsrc section. The
// length and value length of a block are known only once its children are appended, so six zero
// bytes stand in front and are overwritten at the end; text values count in characters, binary
// ones in bytes. Each directory takes 24 bytes (16 of header, 8 for one entry), so the three
// levels lie at 0, 0x18 and 0x30, the data entry at 0x48 and the version block at 0x58. Adding an
// entry shifts these offsets.
const char kBuildPe[] = R"PY(
import struct, sys
def u16s(s): return s.encode('utf-16-le') + b'\0\0'
def pad4(b): return b + b'\0' * ((4 - len(b) % 4) % 4)
def block(key, value=b'', text=False, children=()):
    data = pad4(b'\0' * 6 + u16s(key)) + value
    for c in children:
        data = pad4(data) + c
    vlen = len(value) // 2 if text else len(value)
    return struct.pack('<HHH', len(data), vlen, 1 if text else 0) + data[6:]
def string(name, val): return block(name, u16s(val), text=True)
fixed = struct.pack('<13I', 0xFEEF04BD, 0x10000, 0x00010002, 0x00030004, 0x00050006, 0x00070008, 0x3f, 0, 4, 1, 0, 0, 0)
root = block('VS_VERSION_INFO', fixed, children=[
    block('StringFileInfo', children=[
        block('040904b0', children=[string('FileVersion', '1.2.3.4'), string('CompanyName', 'Example Corp'),
                                    string('ProductName', 'Widget'), string('InternalName', 'x' * 70)]),
        block('040704B0', children=[string('CompanyName', 'Beispiel GmbH')])]),
    block('VarFileInfo', children=[block('Translation', struct.pack('<HHHH', 0x409, 0x4b0, 0x407, 0x4b0))])])
def directory(entry_id, target, sub):
    return struct.pack('<IIHHHH', 0, 0, 0, 0, 0, 1) + struct.pack('<II', entry_id, target | (0x80000000 if sub else 0))
rsrc = directory(16, 0x18, True) + directory(1, 0x30, True) + directory(0x409, 0x48, False)
rsrc += struct.pack('<IIII', 0x1000 + 0x58, len(root), 0, 0) + root
raw = rsrc + b'\0' * ((0x200 - len(rsrc) % 0x200) % 0x200)
dos = b'MZ' + b'\0' * 58 + struct.pack('<I', 0x40)
pe = b'PE\0\0' + struct.pack('<HHIIIHH', 0x8664, 1, 0, 0, 0, 240, 0x22)
opt = bytearray(240)
struct.pack_into('<H', opt, 0, 0x20b)
struct.pack_into('<I', opt, 108, 16)
struct.pack_into('<II', opt, 112 + 16, 0x1000, len(rsrc))
sect = b'.rsrc\0\0\0' + struct.pack('<IIIIIIHHI', len(rsrc), 0x1000, len(raw), 0x200, 0, 0, 0, 0, 0x40000040)
head = dos + pe + bytes(opt) + sect
head += b'\0' * (0x200 - len(head))
open(sys.argv[1], 'wb').write(head + raw)
)PY";

} // namespace

// Goes through GetHmdFileInfo for the intact file and calls the parser directly for the damaged
// copies, so those need no file on disk.
TEST(VersionResource, FileInfoReadsTheFixedPartAndTheStringsOfEachTranslation)
{
    VykTest::TempFolder dir("vyk_pe");
    const std::string script = dir.Path() + "/mk.py", exe = dir.Path() + "/tool.exe";
    ASSERT_TRUE(VykTest::WriteFile(script, kBuildPe));
    std::string out;
    ASSERT_TRUE(HmdTest::RunCommand("python3 '" + script + "' '" + exe + "'", out));

    const wxString arg = wxString::FromUTF8(exe.c_str());
    CHostMetaDataQueryResult r;
    ASSERT_TRUE(GetHmdFileInfo(r, 1, &arg));
    struct Case {
        const char* attr;
        // The translations come in the order 0409, 0407, and one without the string adds nothing,
        // hence a single entry for productName. The InternalName of 70 characters comes back cut
        // to 64. A string that neither translation has leaves its attribute out.
        std::string expected;
    } cases[] = {
        {"fileVersion", "1.2.3.4"},
        {"productVersion", "5.6.7.8"},
        {"fileVersionOVI", "0409:1.2.3.4;"},
        {"companyName", "0409:Example Corp;0407:Beispiel GmbH;"},
        {"productName", "0409:Widget;"},
        {"internalName", "0409:" + std::string(64, 'x') + ";"},
        {"comments", "<none>"},
        {"specialBuild", "<none>"},
        {"type", "file"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, HmdTest::Value(r, "fileInfo", arg, c.attr)) << c.attr;

    // Damaged copies (cut short, bytes changed) are read safely: some resource or none.
    const std::string bytes = VykTest::ReadFile(exe);
    // An empty or short read would leave the loops below with little or nothing to parse, and they
    // would pass.
    ASSERT_GT(bytes.size(), 0x300u);
    for (size_t cut = 0; cut < bytes.size(); cut += 13) {
        VersionResource vr;
        ParseVersionResource(reinterpret_cast<const unsigned char*>(bytes.data()), cut, vr);
    }
    // The exclusive or with a nonzero value changes the byte whatever it was, and the fresh copy
    // keeps the damage to one byte per round.
    for (size_t at = 0; at < bytes.size(); at += 3) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xA5);
        VersionResource vr;
        ParseVersionResource(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size(), vr);
    }
    // A file that is no PE has none.
    VersionResource none;
    // The script serves as the other file, since its text does not begin with MZ.
    EXPECT_FALSE(ReadVersionResource(script, none));
}
