#pragma once
// Zip archives of files and folders: extraction of a whole archive into a folder (files whose
// content is already right are left alone, the others replaced in one step), archiving of a
// file or a folder tree under a callback, and the CRC-32 of a file.
//
// Entry names are UTF-8 with "/" separators, and archives we write say so (flag bit 11).
#include <cstdint>
#include "common/WallClockDate.h"
#include <memory>
#include <wx/filename.h>
#include <wx/string.h>
#include <wx/zipstrm.h>
#include "platform/Export.h"

namespace VykCore {

// The answer of the archiving callback: add the item, skip it, or (any other value) abort.
typedef int MVZipAction;
constexpr MVZipAction MVZIP_ADD = 0;
constexpr MVZipAction MVZIP_SKIP = 1;
constexpr MVZipAction MVZIP_ABORT = 2;

// Asked once with null entry and path before anything is extracted, then once per file entry
// with its destination; false refuses (the first call: the whole extraction). The entry tells
// what the central directory says (name, sizes, CRC-32, method, flags, attributes, time, comment,
// extra field) and the local extra field.
typedef bool (*UnzipCallback)(void* user, const wxZipEntry* entry, const wxString* destination);
// Asked about every item by its name relative to the source's folder ("/" separators), and
// with a null name after each piece of a file copied (a chance to abort).
typedef MVZipAction (*ZipCallback)(void* user, const wxString* name);

// Owns one entry or nothing.
class VYK_EXPORT wxZipEntryPtr {
public:
    explicit wxZipEntryPtr(wxZipEntry* entry = nullptr) : m_entry(entry) {}
    ~wxZipEntryPtr() { delete m_entry; }
    wxZipEntryPtr(const wxZipEntryPtr&) = delete;
    wxZipEntryPtr& operator=(const wxZipEntryPtr&) = delete;
    void reset(wxZipEntry* entry = nullptr)
    {
        if (entry == m_entry) return;
        delete m_entry;
        m_entry = entry;
    }
    wxZipEntry* release()
    {
        wxZipEntry* e = m_entry;
        m_entry = nullptr;
        return e;
    }
    wxZipEntry* get() const { return m_entry; }
    wxZipEntry* operator->() const { return m_entry; }
    wxZipEntry& operator*() const { return *m_entry; }

private:
    wxZipEntry* m_entry;
};

// A zip entry whose name is marked as UTF-8 and whose attributes are Unix ones.
class VYK_EXPORT CZipEntryUtf8 : public wxZipEntry {
public:
    explicit CZipEntryUtf8(const wxString& name, const wxDateTime& time = WallClockDateTime(),
                           wxFileOffset size = wxInvalidOffset);
    // An entry describing what a central directory says (for callbacks).
    void Describe(uint32_t crc, uint64_t compressedSize, int flags, uint16_t method, int internalAttributes);
};

// CRC-32 of the file's bytes, 0 when it cannot be opened (as for an empty file).
VYK_EXPORT uint32_t ComputeCrc(const wxString& path);

// Extracts every file entry of the archive into the folder part of destination. Entries whose
// name would lead outside that folder ("..", absolute, drive letter, NUL, not UTF-8), links and
// other special entries are refused: logged, not written, the result false; the others are
// still extracted. Nothing is ever written through a link. A file whose size and CRC-32 are
// already right is left alone; others are written to a temporary file beside them and renamed
// over them. After a failed write no more entries are written. True when every entry was
// extracted or accepted as it was.
VYK_EXPORT bool Unzip(const wxFileName& zipFile, const wxFileName& destination, UnzipCallback callback = nullptr,
                      void* user = nullptr);

// Archives the source file, or the folder tree when source names a folder (entries named
// relative to it). Links inside the tree are neither followed nor stored; empty folders are
// not stored; the archive itself (and the one it replaces) is left out when it lies in the tree.
// The archive is written beside its place and renamed over it when complete; only a regular
// file is replaced (never a device, folder or link). False, with nothing left behind and what
// was at the place untouched, when the archive cannot be written, an item cannot be read or
// the callback aborts.
VYK_EXPORT bool Zip(const wxFileName& zipFile, const wxFileName& source, ZipCallback callback = nullptr,
                    void* user = nullptr);

} // namespace VykCore
