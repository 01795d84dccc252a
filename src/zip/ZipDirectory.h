#pragma once
// Random access to the entries of a zip archive: its central directory read once into a list
// of places, and a reader that opens one entry at its place, checks its local header against
// what the directory said and yields its data (stored or deflated), checked by size and CRC-32.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <wx/file.h>
#include <wx/string.h>
#include "platform/Export.h"

typedef struct z_stream_s z_stream;

namespace VykCore {

// Where one entry lives in its archive and what its data must be.
struct ZipEntryPlace {
    std::string name;            // the name's bytes as stored in the central directory
    uint64_t headerOffset = 0;   // offset of the local header
    uint64_t limit = 0;          // the entry's data ends at or before this offset
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;         // 0 stored, 8 deflated
    uint16_t flags = 0;          // general-purpose flags; bit 3: sizes in a data descriptor
    int32_t number = 0;          // position in the central directory, from 0
    uint32_t dosTime = 0;        // modification time, MS-DOS form (date in the high half)
    uint32_t externalAttributes = 0; // low bits DOS attributes; high half a Unix mode when madeBy is 3
    uint16_t internalAttributes = 0; // bit 0: text
    uint8_t madeBy = 0;          // the system that made the entry (0 MS-DOS, 3 Unix, ...)
    std::string extra;           // the central extra field's bytes
    std::string comment;         // the entry's comment as stored
    bool isDir = false;
};

// The central directory of an archive, in its order.
struct ZipDirectory {
    std::vector<ZipEntryPlace> entries;
    // Empty when the whole directory was read; otherwise why reading stopped (the entries
    // read so far are kept), or why the archive was refused (then entries is empty).
    wxString error;
    bool refused = false;
};

// Reads the central directory of the archive at path. False when the file is no zip archive
// or cannot be read (the reason in directory.error). Entries whose local-header ranges overlap
// (two entries at one header, an entry inside another's data) make the whole archive refused:
// false, no entries, refused set.
VYK_EXPORT bool ReadZipDirectory(const wxString& path, ZipDirectory& directory);

// The name of an entry as the framework's zip stream hands it out: UTF-8, leading "/" and "./"
// removed; empty when the bytes are not UTF-8 or hold a NUL.
VYK_EXPORT wxString ZipEntryName(const std::string& storedName);

// Reads the local extra fields of entries from one open archive.
class VYK_EXPORT CZipLocalExtraReader {
public:
    // False when the archive cannot be opened.
    bool Open(const wxString& path);
    // The local extra field of the entry at its place; empty when there is none or the local
    // header cannot be read there.
    std::string Read(const ZipEntryPlace& place);

private:
    wxFile m_file;
};

// Reads the data of one entry. Not copyable; one thread at a time.
class VYK_EXPORT CZipEntryReader {
public:
    CZipEntryReader();
    ~CZipEntryReader();
    CZipEntryReader(const CZipEntryReader&) = delete;
    CZipEntryReader& operator=(const CZipEntryReader&) = delete;

    // Opens the archive, checks the local header at the place (signature, name, method and,
    // unless a data descriptor follows, CRC-32 and sizes) and positions at the data. False with
    // the reason in Error() when the archive cannot be opened (OpenFailed() tells) or does not
    // hold this entry there (it changed or is damaged).
    bool Open(const wxString& path, const ZipEntryPlace& place);
    // Up to size bytes of the entry's data; 0 at its end or on failure (Failed() tells). The
    // end is reached only after the size and CRC-32 were found right.
    size_t Read(char* out, size_t size);
    bool Failed() const { return !m_error.empty(); }
    bool OpenFailed() const { return m_openFailed; }
    bool AtEnd() const { return m_done; }
    const wxString& Error() const { return m_error; }

private:
    bool Fail(const wxString& reason);
    bool FillInput();
    bool Finish();

    wxFile m_file;
    ZipEntryPlace m_place;
    z_stream* m_zlib = nullptr;
    uint64_t m_inputLeft = 0; // compressed bytes not yet read from the file
    uint64_t m_produced = 0;
    uint32_t m_crc = 0;
    bool m_openFailed = false;
    bool m_done = false;
    wxString m_error;
    std::vector<unsigned char> m_input;
    size_t m_inputPos = 0, m_inputEnd = 0;
};

} // namespace VykCore
