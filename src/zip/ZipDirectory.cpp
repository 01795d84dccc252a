// The central directory of a zip archive and the reading of one entry at its place.
//
// Every number read from the archive is checked against the file's length before it is used
// as an offset or a size; nothing is trusted that the directory and the local header do not
// both say.
#include "zip/ZipDirectory.h"

#include <algorithm>
#include <cstring>
#include <wx/log.h>
#include <zlib.h>

namespace VykCore {

namespace {

// Signatures as Get32 returns them, low byte first: the bytes 50 4b 03 04 in the file read as
// 0x04034b50.
const uint32_t kLocalSig = 0x04034b50;
const uint32_t kCentralSig = 0x02014b50;
const uint32_t kEndSig = 0x06054b50;
const uint32_t kEnd64Sig = 0x06064b50;
const uint32_t kEnd64LocatorSig = 0x07064b50;
// Sizes of the fixed parts alone; names, extra fields and comments follow them and are added from
// the lengths each record gives.
const size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22, kEnd64Size = 56, kLocatorSize = 20;
const size_t kMaxComment = 0xffff;
const size_t kInputBlock = 16 * 1024;

uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted left by
// 24 would not fit a signed int.
uint32_t Get32(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t Get64(const unsigned char* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

// Reads exactly size bytes at offset.
bool ReadAt(wxFile& file, uint64_t offset, void* out, size_t size)
{
    if (offset > uint64_t(wxFileOffset(-1) >> 1)) return false;
    if (file.Seek(wxFileOffset(offset)) == wxInvalidOffset) return false;
    size_t done = 0;
    // A single read may return fewer bytes than asked, so it repeats until the block is full; end
    // of file or an error before that fails the whole call.
    while (done < size) {
        const ssize_t n = file.Read(static_cast<char*>(out) + done, size - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool OpenQuietly(wxFile& file, const wxString& path)
{
    wxLogNull quiet; // the caller reports the failure in its own words
    return file.Open(path, wxFile::read);
}

// a + b + c, or UINT64_MAX when that overflows.
uint64_t SumOf(uint64_t a, uint64_t b, uint64_t c = 0)
{
    // Compares against the room left before adding, so a huge sum stays huge instead of wrapping
    // to a small one. With a = UINT64_MAX - 10 and b = 46, 46 > 10 gives UINT64_MAX.
    if (b > UINT64_MAX - a) return UINT64_MAX;
    a += b;
    if (c > UINT64_MAX - a) return UINT64_MAX;
    return a + c;
}

// The 64-bit values of the zip64 extra field (id 1) for the fields whose 32-bit value is all
// ones, in the order size, compressed size, offset. False when the field is missing or short.
bool ReadZip64Extra(const unsigned char* extra, size_t length, ZipEntryPlace& place, bool needSize, bool needCompressed,
                    bool needOffset)
{
    size_t at = 0;
    // Walks fields made of a 2-byte id, a 2-byte length and the data. Fewer than 4 bytes left over
    // at the end cannot start a field and are ignored.
    while (at + 4 <= length) {
        const uint16_t id = Get16(extra + at);
        const size_t size = Get16(extra + at + 2);
        at += 4;
        if (size > length - at) return false;
        if (id == 1) {
            const unsigned char* p = extra + at;
            size_t left = size;
            // Values are packed: one is present only for a field that needs it. If size and offset
            // are needed but compressed size is not, the offset is at byte 8 of the field, not 16,
            // so the calls below must keep their order.
            auto take = [&](uint64_t& value) {
                if (left < 8) return false;
                value = Get64(p);
                p += 8;
                left -= 8;
                return true;
            };
            if (needSize && !take(place.size)) return false;
            if (needCompressed && !take(place.compressedSize)) return false;
            if (needOffset && !take(place.headerOffset)) return false;
            return true;
        }
        at += size;
    }
    return false;
}

// Held in 64 bits so that the plain end record and the zip64 one fill the same fields. The
// directory is later walked by directorySize; the entry count serves to detect zip64.
struct EndRecord {
    uint64_t entries = 0, directorySize = 0, directoryOffset = 0;
    uint64_t end = 0; // where the directory must end: the first end record
};

// Finds the end record from the back of the file, switches to the zip64 values where the plain
// ones are placeholders, and succeeds only if the directory's range fits in front of the end
// records.
bool FindEnd(wxFile& file, uint64_t length, EndRecord& end, wxString& error)
{
    if (length < kEndSize) {
        error = "no end of central directory record";
        return false;
    }
    // The end record can be followed by a comment of up to 65535 bytes, so it must start within
    // the last 22 + 65535 = 65557 bytes; a shorter file is read whole.
    const size_t tailSize = size_t(std::min<uint64_t>(length, kEndSize + kMaxComment));
    std::vector<unsigned char> tail(tailSize);
    const uint64_t tailStart = length - tailSize;
    if (!ReadAt(file, tailStart, tail.data(), tailSize)) {
        error = "cannot read the end of the archive";
        return false;
    }
    // Starts one too high because the loop decrements before each test: the first position tried
    // is tailSize - 22, the last is 0. When none matches, the final decrement wraps at to
    // size_t(-1), which is tested below.
    size_t at = tailSize - kEndSize + 1;
    while (at-- > 0)
        if (Get32(&tail[at]) == kEndSig) break;
    if (at == size_t(-1)) {
        error = "no end of central directory record";
        return false;
    }
    const unsigned char* p = &tail[at];
    const uint64_t endPos = tailStart + at;
    end.entries = Get16(p + 10);
    end.directorySize = Get32(p + 12);
    end.directoryOffset = Get32(p + 16);
    end.end = endPos;
    if (Get16(p + 4) != 0 || Get16(p + 6) != 0) {
        error = "archives split over several disks are not supported";
        return false;
    }
    // All ones in a field means the real value did not fit and is in the zip64 record.
    const bool wide = end.entries == 0xffff || end.directorySize == 0xffffffffu || end.directoryOffset == 0xffffffffu;
    if (wide && endPos >= kLocatorSize) {
        unsigned char locator[kLocatorSize];
        // The locator sits directly in front of the end record. Without its signature the plain
        // values stand, as an archive may really hold 65535 entries.
        if (ReadAt(file, endPos - kLocatorSize, locator, sizeof locator) && Get32(locator) == kEnd64LocatorSig) {
            const uint64_t at64 = Get64(locator + 8);
            unsigned char record[kEnd64Size];
            // The zip64 record has to start no later than the locator; its offset comes from the
            // file, so it is compared before the read.
            if (at64 > endPos - kLocatorSize || !ReadAt(file, at64, record, sizeof record) || Get32(record) != kEnd64Sig) {
                error = "damaged zip64 end of central directory record";
                return false;
            }
            end.entries = Get64(record + 32);
            end.directorySize = Get64(record + 40);
            end.directoryOffset = Get64(record + 48);
            // The directory must now end before the zip64 record, which comes ahead of the plain
            // one.
            end.end = at64;
        }
    }
    // Subtracting after the first test avoids an overflowing sum. With end 1000 and offset 900, a
    // size of 101 exceeds the 100 bytes left and fails. This also bounds the buffer
    // ReadZipDirectory allocates by the file's length.
    if (end.directoryOffset > end.end || end.directorySize > end.end - end.directoryOffset) {
        error = "the central directory lies outside the archive";
        return false;
    }
    return true;
}

} // namespace

wxString ZipEntryName(const std::string& storedName)
{
    if (storedName.find('\0') != std::string::npos) return wxString();
    wxString name = wxString::FromUTF8(storedName.data(), storedName.size());
    size_t skip = 0;
    for (;;) {
        // Strips any mix of leading "/" and "./" by moving an index, then erases once: "/./a/b"
        // moves to 1, then 3, leaving "a/b". A ".." within a longer name, such as "../a", stays
        // for the caller to judge.
        if (name.length() > skip && name[skip] == '/')
            ++skip;
        else if (name.length() > skip + 1 && name[skip] == '.' && name[skip + 1] == '/')
            skip += 2;
        else
            break;
    }
    name.erase(0, skip);
    // What is left may be just a folder reference, as "./." becomes "."; that names no entry, so
    // it comes out empty like an unreadable name.
    if (name == "." || name == "..") name.clear();
    return name;
}

bool ReadZipDirectory(const wxString& path, ZipDirectory& directory)
{
    // The caller may pass a directory that was filled before, so the old results go first.
    directory.entries.clear();
    directory.error.clear();
    directory.refused = false;
    wxFile file;
    if (!OpenQuietly(file, path)) {
        directory.error = "cannot open the archive";
        return false;
    }
    const wxFileOffset length = file.Length();
    EndRecord end;
    if (length < 0 || !FindEnd(file, uint64_t(length), end, directory.error)) return false;

    std::vector<unsigned char> central(size_t(end.directorySize));
    // An empty directory is valid: nothing is read and the call succeeds with no entries.
    if (!central.empty() && !ReadAt(file, end.directoryOffset, central.data(), central.size())) {
        directory.error = "cannot read the central directory";
        return false;
    }
    size_t at = 0;
    while (at < central.size()) {
        // The count is capped because number is an int32_t, and the remaining size is tested
        // before the signature so that Get32 stays inside the buffer. Damage ends the loop but
        // keeps the entries already read.
        if (directory.entries.size() >= size_t(INT32_MAX) || central.size() - at < kCentralSize ||
            Get32(&central[at]) != kCentralSig) {
            directory.error = "damaged central directory";
            break;
        }
        const unsigned char* p = &central[at];
        const size_t nameLength = Get16(p + 28), extraLength = Get16(p + 30), commentLength = Get16(p + 32);
        // The three lengths are at most 65535 each, so their sum cannot overflow; it must fit in
        // what remains after the fixed part.
        if (central.size() - at - kCentralSize < nameLength + extraLength + commentLength) {
            directory.error = "damaged central directory";
            break;
        }
        ZipEntryPlace place;
        place.flags = Get16(p + 8);
        place.method = Get16(p + 10);
        place.crc = Get32(p + 16);
        // These two sizes and the offset are provisional: all ones is replaced from the zip64
        // field below.
        place.compressedSize = Get32(p + 20);
        place.size = Get32(p + 24);
        place.headerOffset = Get32(p + 42);
        const uint32_t attributes = Get32(p + 38);
        place.madeBy = uint8_t(p[5]);
        place.dosTime = Get32(p + 12);
        place.internalAttributes = Get16(p + 36);
        place.externalAttributes = attributes;
        place.name.assign(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
        place.extra.assign(reinterpret_cast<const char*>(p + kCentralSize + nameLength), extraLength);
        place.comment.assign(reinterpret_cast<const char*>(p + kCentralSize + nameLength + extraLength), commentLength);
        // Noted before ReadZip64Extra overwrites the fields, as it must know which values to
        // expect.
        const bool needSize = place.size == 0xffffffffu, needCompressed = place.compressedSize == 0xffffffffu,
                   needOffset = place.headerOffset == 0xffffffffu;
        if ((needSize || needCompressed || needOffset) &&
            !ReadZip64Extra(p + kCentralSize + nameLength, extraLength, place, needSize, needCompressed, needOffset)) {
            directory.error = "damaged zip64 field in the central directory";
            break;
        }
        // Either sign is enough: a trailing "/" in the name or the DOS directory attribute, 0x10.
        place.isDir = (!place.name.empty() && place.name.back() == '/') || (attributes & 0x10) != 0;
        place.number = int32_t(directory.entries.size());
        directory.entries.push_back(std::move(place));
        at += kCentralSize + nameLength + extraLength + commentLength;
    }

    // Each entry owns the bytes from its local header to the end of its data, and nobody else
    // may: two entries at one header, or one inside another's data, would let the archive show
    // one content under two names. Such an archive is refused as a whole.
    std::vector<ZipEntryPlace*> byOffset;
    // The pointers stay valid because directory.entries does not grow from here on; sorting them
    // leaves the entries in directory order.
    byOffset.reserve(directory.entries.size());
    for (ZipEntryPlace& place : directory.entries) byOffset.push_back(&place);
    std::stable_sort(byOffset.begin(), byOffset.end(),
                     [](const ZipEntryPlace* a, const ZipEntryPlace* b) { return a->headerOffset < b->headerOffset; });
    for (size_t i = 0; i < byOffset.size(); ++i) {
        ZipEntryPlace& place = *byOffset[i];
        // In offset order, an entry's data may reach up to the next header, and the last one's up
        // to the central directory. CZipEntryReader::Open holds the data to this limit.
        place.limit = i + 1 < byOffset.size() ? byOffset[i + 1]->headerOffset : end.directoryOffset;
        if (i + 1 == byOffset.size()) break;
        // The smallest the entry can be: a local header with the same name and no extra field.
        const uint64_t least = SumOf(place.headerOffset, kLocalSize + place.name.size(), place.compressedSize);
        // A header at 0 with a 5-byte name and 100 compressed bytes needs at least 30 + 5 + 100 =
        // 135 bytes, so a next header at 120 overlaps it. The second test leaves out neighbours
        // placed at or past the directory's start.
        if (least > place.limit && place.limit < end.directoryOffset) {
            const ZipEntryPlace& other = *byOffset[i + 1];
            directory.error = wxString::Format("entries #%d and #%d overlap", std::min(place.number, other.number),
                                               std::max(place.number, other.number));
            // Cleared only after the message is built, since place and other refer into this
            // vector.
            directory.entries.clear();
            directory.refused = true;
            return false;
        }
    }
    // Also reached after damage stopped the loop, so a caller must look at error to know whether
    // the list is complete.
    return true;
}

bool CZipLocalExtraReader::Open(const wxString& path) { return OpenQuietly(m_file, path); }

std::string CZipLocalExtraReader::Read(const ZipEntryPlace& place)
{
    unsigned char header[kLocalSize];
    if (!m_file.IsOpened() || !ReadAt(m_file, place.headerOffset, header, sizeof header) || Get32(header) != kLocalSig)
        return std::string();
    // The local header has its own lengths, and its extra field may differ from the central one,
    // so the position is worked out from these.
    const size_t nameLength = Get16(header + 26), extraLength = Get16(header + 28);
    std::string extra(extraLength, '\0');
    if (extraLength == 0 || !ReadAt(m_file, place.headerOffset + kLocalSize + nameLength, &extra[0], extraLength))
        return std::string();
    return extra;
}

CZipEntryReader::CZipEntryReader() = default;

CZipEntryReader::~CZipEntryReader()
{
    // m_zlib is set only while inflate is initialised, as Open resets it to null when the start
    // fails.
    if (m_zlib) {
        inflateEnd(m_zlib);
        delete m_zlib;
    }
}

bool CZipEntryReader::Fail(const wxString& reason)
{
    // The first reason wins, so a later failure cannot hide the cause. Failed() tests for a
    // non-empty text, hence the substitute for an empty reason.
    if (m_error.empty()) m_error = reason.empty() ? wxString("failed") : reason;
    return false;
}

// Call it once per reader: the error, the counters and the decompressor of an earlier call are not
// reset here.
bool CZipEntryReader::Open(const wxString& path, const ZipEntryPlace& place)
{
    m_place = place;
    if (!OpenQuietly(m_file, path)) {
        m_openFailed = true;
        return Fail("cannot open the archive");
    }
    const wxString changed = wxString::Format("what lies at offset %llu is not the local header of entry #%d: the archive "
                                              "changed after it was indexed, or is damaged",
                                              static_cast<unsigned long long>(place.headerOffset), int(place.number));
    unsigned char header[kLocalSize];
    if (!ReadAt(m_file, place.headerOffset, header, sizeof header) || Get32(header) != kLocalSig) return Fail(changed);
    const uint16_t flags = Get16(header + 6), method = Get16(header + 8);
    const size_t nameLength = Get16(header + 26), extraLength = Get16(header + 28);
    // The name is compared byte for byte as stored, without decoding, so different spellings of
    // one name do not match.
    std::string name(nameLength, '\0');
    if (nameLength != place.name.size() || !ReadAt(m_file, place.headerOffset + kLocalSize, &name[0], nameLength) ||
        name != place.name || method != place.method)
        return Fail(changed);
    if ((flags & 1) || (place.flags & 1)) return Fail("the entry is encrypted");
    // With bit 3 set, the CRC-32 and sizes follow the data and the local header need not hold
    // them; the central values are then the ones Finish checks. All ones in a size means zip64 and
    // is not compared.
    if (!(flags & 8)) {
        const uint32_t compressed = Get32(header + 18), size = Get32(header + 22);
        if (Get32(header + 14) != place.crc || (compressed != 0xffffffffu && compressed != place.compressedSize) ||
            (size != 0xffffffffu && size != place.size))
            return Fail(changed);
    }
    if (method != 0 && method != 8) return Fail(wxString::Format("unsupported compression method %d", int(method)));
    if (method == 0 && place.compressedSize != place.size) return Fail("stored entry with two different sizes");
    // Uses the local lengths. A header at 1000 with an 8-byte name and 20 extra bytes puts the
    // data at 1058; 500 compressed bytes end at 1558, which a limit of 1557 would refuse.
    const uint64_t dataStart = SumOf(place.headerOffset, kLocalSize + nameLength, extraLength);
    const uint64_t dataEnd = SumOf(dataStart, place.compressedSize);
    if (dataEnd > place.limit) return Fail("the entry's data runs into the next entry or the central directory");
    if (dataStart > uint64_t(wxFileOffset(-1) >> 1) || m_file.Seek(wxFileOffset(dataStart)) == wxInvalidOffset)
        return Fail("cannot read the entry's data");
    m_inputLeft = place.compressedSize;
    if (method == 8) {
        // The parentheses zero the struct, which makes zlib use its default allocators.
        m_zlib = new z_stream();
        // Negative window bits select raw deflate, as zip data carry no zlib header or checksum.
        if (inflateInit2(m_zlib, -MAX_WBITS) != Z_OK) {
            delete m_zlib;
            m_zlib = nullptr;
            return Fail("cannot start decompression");
        }
        m_input.resize(kInputBlock);
    }
    m_crc = uint32_t(crc32(0, nullptr, 0));
    return true;
}

bool CZipEntryReader::FillInput()
{
    // Never asks for more than the entry has left, so bytes of the next entry do not reach
    // inflate. Read calls this only once the buffer is used up; a short read is fine here.
    const size_t want = size_t(std::min<uint64_t>(m_inputLeft, m_input.size()));
    const ssize_t n = m_file.Read(m_input.data(), want);
    if (n <= 0) return Fail("the archive ends inside the entry");
    m_inputLeft -= uint64_t(n);
    m_inputPos = 0;
    m_inputEnd = size_t(n);
    return true;
}

// m_done is set here alone, after both checks, so AtEnd() means verified data and not merely the
// last byte.
bool CZipEntryReader::Finish()
{
    if (m_produced != m_place.size) return Fail("the entry's data do not have the size the archive gives");
    if (m_crc != m_place.crc) return Fail("the entry's data do not match its CRC-32");
    m_done = true;
    return true;
}

// Pieces are handed out before the CRC-32 of the whole is known, so a caller should read until 0
// and accept the data only if AtEnd() holds.
size_t CZipEntryReader::Read(char* out, size_t size)
{
    if (m_done || Failed() || !m_file.IsOpened() || size == 0) return 0;
    size_t got = 0;
    bool ended = false;
    if (!m_zlib) {
        const size_t want = size_t(std::min<uint64_t>(m_inputLeft, size));
        while (got < want) {
            const ssize_t n = m_file.Read(out + got, want - got);
            if (n <= 0) {
                Fail("the archive ends inside the entry");
                return 0;
            }
            got += size_t(n);
        }
        m_inputLeft -= got;
        // An empty stored entry ends on the first call with nothing read, and still passes through
        // Finish.
        ended = m_inputLeft == 0;
    } else {
        m_zlib->next_out = reinterpret_cast<Bytef*>(out);
        // zlib counts in uInt, so one call yields at most 1 GiB however large the caller's buffer
        // is.
        m_zlib->avail_out = uInt(std::min<size_t>(size, 1u << 30));
        // inflate may consume input without producing output, and returning 0 then would look like
        // the end; it goes on until there is a byte or the stream ends.
        while (got == 0 && !ended) {
            if (m_inputPos == m_inputEnd && m_inputLeft > 0 && !FillInput()) return 0;
            m_zlib->next_in = m_input.data() + m_inputPos;
            m_zlib->avail_in = uInt(m_inputEnd - m_inputPos);
            const int status = inflate(m_zlib, Z_NO_FLUSH);
            // Input that inflate left unread stays in the buffer for the next round or call.
            m_inputPos = m_inputEnd - m_zlib->avail_in;
            got = size_t(reinterpret_cast<char*>(m_zlib->next_out) - out);
            if (status == Z_STREAM_END) {
                ended = true;
            } else if (status == Z_BUF_ERROR && m_inputPos == m_inputEnd && m_inputLeft == 0) {
                Fail("the compressed data end early");
                return 0;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                Fail("damaged compressed data");
                return 0;
            }
        }
        // The stream must use up exactly compressedSize: one that ends after 100 of 120 bytes is
        // refused.
        if (ended && (m_inputPos != m_inputEnd || m_inputLeft != 0)) {
            Fail("the compressed data end before the entry does");
            return 0;
        }
    }
    // This test keeps m_produced at or below size, so the subtraction cannot wrap. It runs before
    // the piece is counted or returned.
    if (got > m_place.size - m_produced) {
        Fail("the entry's data are longer than the archive gives");
        return 0;
    }
    m_crc = uint32_t(crc32(m_crc, reinterpret_cast<const Bytef*>(out), uInt(got)));
    m_produced += got;
    // If the final check fails, the last piece is withheld: the caller gets 0 and Failed() is
    // true.
    if (ended && !Finish()) return 0;
    return got;
}

} // namespace VykCore
