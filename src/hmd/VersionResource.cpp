/*
 * Extracts the version strings, fixed version numbers and translations from a Windows executable
 * image by walking its bytes. ReadVersionResource maps a file and passes it to
 * ParseVersionResource, which goes from the headers through the section table and three resource
 * directory levels to the version block. ParseVersionBlock then walks the nested blocks into the
 * result that Find searches. Offsets come from the file itself, so a range has to pass Bytes::Has
 * before U16 or U32 reads it.
 */
#include "hmd/VersionResource.h"

#include "platform/FileSystem.h"

namespace VykCore {

namespace {

const size_t kMaxMapped = size_t(1) << 30;
const uint16_t kVersionType = 16; // RT_VERSION
const uint32_t kFixedSignature = 0xFEEF04BDu;

class Bytes {
public:
    Bytes(const unsigned char* d, size_t n) : m_d(d), m_n(n) {}
    // Subtracts instead of adding, since off + len could wrap round and pass; the first test keeps
    // m_n - off from wrapping.
    bool Has(size_t off, size_t len) const { return off <= m_n && len <= m_n - off; }
    // Built byte by byte as little-endian, so neither alignment nor the host's byte order matters.
    // There is no bounds check here.
    uint16_t U16(size_t off) const { return uint16_t(m_d[off] | (m_d[off + 1] << 8)); }
    uint32_t U32(size_t off) const { return uint32_t(U16(off)) | (uint32_t(U16(off + 2)) << 16); }
    size_t Size() const { return m_n; }

private:
    const unsigned char* m_d;
    size_t m_n;
};

// UTF-16 text of up to `units` code units at off (ends at a NUL); its length in units
// (without the NUL) in used.
wxString Utf16(const Bytes& b, size_t off, size_t units, size_t& used)
{
    wxString out;
    used = 0;
    for (size_t i = 0; i < units && b.Has(off + 2 * i, 2); ++i) {
        const uint16_t u = b.U16(off + 2 * i);
        if (u == 0)
            break;
        // Counts code units, not characters, because ReadBlock derives the end of the key from it.
        ++used;
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && b.Has(off + 2 * i + 2, 2)) {
            const uint16_t low = b.U16(off + 2 * i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A
                // surrogate without its partner falls through and is added alone.
                out += wxUniChar(0x10000 + ((uint32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                ++used;
                continue;
            }
        }
        out += wxUniChar(u);
    }
    return out;
}

size_t Align4(size_t base, size_t off)
{
    // Rounds the distance from base, not the file offset, up to a multiple of 4: base + 38 becomes
    // base + 40.
    return base + ((off - base + 3) & ~size_t(3));
}

// One block of the version resource: length, value, key; its children follow the value.
struct Block {
    size_t start = 0, end = 0;
    uint16_t valueLength = 0, type = 0;
    wxString key;
    size_t value = 0, children = 0;
};

bool ReadBlock(const Bytes& b, size_t base, size_t off, size_t limit, Block& out)
{
    if (!b.Has(off, 6))
        return false;
    const uint16_t length = b.U16(off);
    // The header alone takes 6 bytes, so a smaller length, such as zero padding, ends the walk
    // instead of stalling it. The limit keeps a child inside its parent.
    if (length < 6 || off + length > limit || !b.Has(off, length))
        return false;
    out.start = off;
    out.end = off + length;
    out.valueLength = b.U16(off + 2);
    out.type = b.U16(off + 4);
    size_t used = 0;
    out.key = Utf16(b, off + 6, (out.end - off - 6) / 2, used);
    // Skips the header, the key and its NUL. For VS_VERSION_INFO that is 6 + 2 * 16 = 38, aligned
    // to 40.
    out.value = Align4(base, off + 6 + 2 * (used + 1));
    // Type 1 marks a text value, whose length is counted in UTF-16 units; other values are counted
    // in bytes.
    const size_t valueBytes = out.type == 1 ? size_t(out.valueLength) * 2 : out.valueLength;
    out.children = Align4(base, out.value + valueBytes);
    // Alignment or a large value length can lead past the block, so both positions are held at its
    // end.
    if (out.value > out.end)
        out.value = out.end;
    if (out.children > out.end)
        out.children = out.end;
    return true;
}

// Calls fn for each child block of the parent.
template <class Fn> void Children(const Bytes& b, size_t base, const Block& parent, Fn fn)
{
    size_t off = parent.children;
    while (off + 6 <= parent.end) {
        Block child;
        if (!ReadBlock(b, base, off, parent.end, child))
            return;
        fn(child);
        // A child's length may leave out the padding before its sibling.
        const size_t next = Align4(base, child.end);
        if (next <= off)
            return;
        off = next;
    }
}

bool ParseVersionBlock(const Bytes& b, size_t off, size_t size, VersionResource& out)
{
    Block root;
    if (!ReadBlock(b, off, off, off + size, root) || root.key != L"VS_VERSION_INFO")
        return false;
    // The fixed part is optional: without it hasFixed is not set here, and the strings are still
    // read.
    if (root.valueLength >= 52 && b.Has(root.value, 52) && b.U32(root.value) == kFixedSignature) {
        out.hasFixed = true;
        out.fileVersionMS = b.U32(root.value + 8);
        out.fileVersionLS = b.U32(root.value + 12);
        out.productVersionMS = b.U32(root.value + 16);
        out.productVersionLS = b.U32(root.value + 20);
    }
    Children(b, off, root, [&](const Block& info) {
        if (info.key == L"StringFileInfo") {
            Children(b, off, info, [&](const Block& table) {
                Children(b, off, table, [&](const Block& s) {
                    size_t used = 0;
                    const size_t units = s.end > s.value ? (s.end - s.value) / 2 : 0;
                    // Takes the smaller of the stated length and the room left in the block.
                    const wxString text = Utf16(b, s.value, s.valueLength < units ? s.valueLength : units, used);
                    // The table key holds language and code page in hex, giving names such as
                    // 040904b0\FileVersion, the form Find builds.
                    out.strings.emplace_back(table.key.Lower() + L"\\" + s.key, text);
                });
            });
        } else if (info.key == L"VarFileInfo") {
            Children(b, off, info, [&](const Block& var) {
                if (var.key != L"Translation")
                    return;
                // Each translation is two 16-bit words; an incomplete one at the end is ignored.
                for (size_t p = var.value; p + 4 <= var.value + var.valueLength && p + 4 <= var.end; p += 4)
                    out.translations.emplace_back(b.U16(p), b.U16(p + 2));
            });
        }
    });
    return true;
}

// The file offset of a relative virtual address; false when no section holds it.
bool RvaToOffset(const Bytes& b, size_t sections, unsigned count, uint32_t rva, size_t& out)
{
    for (unsigned i = 0; i < count; ++i) {
        const size_t s = sections + size_t(i) * 40;
        if (!b.Has(s, 40))
            return false;
        const uint32_t virtualSize = b.U32(s + 8), va = b.U32(s + 12), rawSize = b.U32(s + 16),
                       raw = b.U32(s + 20);
        // The larger size is used because either may exceed the other. The resulting offset may
        // lie outside the data, so callers check it.
        const uint32_t span = virtualSize > rawSize ? virtualSize : rawSize;
        if (rva >= va && rva - va < span) {
            out = size_t(raw) + (rva - va);
            return true;
        }
    }
    return false;
}

// The first entry of a resource directory whose id is `id` (any entry when id is 0), as an
// offset into the resource section; subdirectory tells which kind it is.
bool Entry(const Bytes& b, size_t section, size_t dir, uint16_t id, size_t& target, bool& subdirectory)
{
    if (!b.Has(dir, 16))
        return false;
    const unsigned named = b.U16(dir + 12), ids = b.U16(dir + 14);
    for (unsigned i = 0; i < named + ids; ++i) {
        const size_t e = dir + 16 + size_t(i) * 8;
        if (!b.Has(e, 8))
            return false;
        const uint32_t name = b.U32(e), data = b.U32(e + 4);
        // The high bit marks an entry named by a string, which cannot match a numeric id.
        if (id != 0 && ((name & 0x80000000u) || name != id))
            continue;
        // Directory offsets count from the start of the resource data, not from the current
        // directory.
        target = section + (data & 0x7FFFFFFFu);
        subdirectory = (data & 0x80000000u) != 0;
        return true;
    }
    return false;
}

} // namespace

bool VersionResource::Find(uint16_t language, uint16_t codePage, const wxString& name, wxString& out) const
{
    const wxString key = wxString::Format("%04x%04x\\", language, codePage) + name;
    for (const auto& s : strings)
        if (s.first.CmpNoCase(key) == 0) {
            out = s.second;
            return true;
        }
    return false;
}

bool ParseVersionResource(const unsigned char* data, size_t size, VersionResource& out)
{
    const Bytes b(data, size);
    if (!b.Has(0, 64) || data[0] != 'M' || data[1] != 'Z')
        return false;
    const size_t pe = b.U32(0x3C);
    if (!b.Has(pe, 24) || b.U32(pe) != 0x00004550u)
        return false;
    const unsigned sections = b.U16(pe + 6);
    const size_t optional = pe + 24;
    const size_t optionalSize = b.U16(pe + 20);
    if (!b.Has(optional, 2))
        return false;
    const uint16_t magic = b.U16(optional);
    // The directory count sits at a different place in 64-bit (0x20b) and 32-bit (0x10b) images.
    const size_t countAt = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
    // Resources are the third directory, so at least three 8-byte entries must be present.
    if (!countAt || !b.Has(optional + countAt, 4) || b.U32(optional + countAt) < 3 || optionalSize < countAt + 4 + 24)
        return false;
    const size_t dirAt = optional + countAt + 4 + 2 * 8;
    if (!b.Has(dirAt, 8))
        return false;
    const uint32_t resourceRva = b.U32(dirAt);
    size_t section = 0;
    // The section table follows the optional header, whose size is taken from the file header.
    if (!resourceRva || !RvaToOffset(b, optional + optionalSize, sections, resourceRva, section))
        return false;
    size_t typeDir = 0, nameDir = 0, dataEntry = 0;
    bool sub = false;
    if (!Entry(b, section, section, kVersionType, typeDir, sub) || !sub)
        return false;
    // The levels are type, name and language; for the last two the first entry is taken.
    if (!Entry(b, section, typeDir, 0, nameDir, sub) || !sub)
        return false;
    if (!Entry(b, section, nameDir, 0, dataEntry, sub) || sub || !b.Has(dataEntry, 16))
        return false;
    size_t block = 0;
    const uint32_t blockSize = b.U32(dataEntry + 4);
    // The data entry holds an address relative to the image, unlike the directory offsets, so it
    // needs translating too.
    if (!RvaToOffset(b, optional + optionalSize, sections, b.U32(dataEntry), block) || !b.Has(block, blockSize))
        return false;
    // Parsed into a local so that a failure leaves out unchanged.
    VersionResource read;
    if (!ParseVersionBlock(b, block, blockSize, read))
        return false;
    out = read;
    return true;
}

bool ReadVersionResource(const std::string& path, VersionResource& out)
{
    VykPlatform::FileMapping map;
    if (!map.Map(path, kMaxMapped))
        return false;
    return ParseVersionResource(static_cast<const unsigned char*>(map.Data()), size_t(map.Size()), out);
}

} // namespace VykCore
