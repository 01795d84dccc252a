// Extraction of an archive into a folder and archiving of a tree.
//
// Extraction reads the archive through its central directory (ZipDirectory.h) and writes
// below the destination folder only through folders opened one component at a time without
// following links, so neither a hostile entry name nor a link planted in the destination can
// make it write anywhere else.
#include "zip/Zip.h"
#include "platform/Clock.h"

#include <vector>
#include <wx/datetime.h>
#include <zlib.h>
#include "logging/Log.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/FolderAt.h"
#include "zip/ZipDirectory.h"
#include "zip/ZipFileSink.h"

namespace VykCore {

namespace {

// Trace mask of the message Unzip() writes when it overwrites a file whose contents differ.
const wchar_t* const kZipMask = L"Zip";
// CrcOfFd reads this much at a time, so checking a large file needs only 16 KiB of memory.
const size_t kCrcPiece = 16 * 1024;
// Also sets how often a running Zip() can be stopped: AddFile asks the callback after each piece,
// so a 20 KiB file gives three chances (8, 8 and 4 KiB).
const size_t kZipPiece = 8 * 1024;
const size_t kUnzipPiece = 64 * 1024;

// Closes a descriptor when it goes.
struct Fd {
    // A negative value means that nothing is owned and nothing will be closed.
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) VykPlatform::CloseFile(fd);
    }
    // A copy would close the same number twice, and by the second time it could belong to another
    // open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

wxString ErrorText(int error) { return wxString::FromUTF8(VykPlatform::FileErrorText(error).c_str()); }

// CRC-32 of an open file from its current position to its end; false on a read error.
bool CrcOfFd(int fd, uint32_t& crc)
{
    std::vector<unsigned char> piece(kCrcPiece);
    uLong value = crc32(0L, Z_NULL, 0);
    for (;;) {
        size_t got = 0;
        // A false return leaves crc as the caller set it, because the result is stored only after
        // the loop.
        if (!VykPlatform::ReadAll(fd, piece.data(), piece.size(), &got)) return false;
        if (got > 0) value = crc32(value, piece.data(), uInt(got));
        // A piece that is not filled marks the end of the file. A file of exactly 16384 bytes
        // therefore takes two reads, the second giving 0 bytes.
        if (got < piece.size()) break;
    }
    crc = uint32_t(value);
    return true;
}

// The components of a stored entry name, or false with the reason when the name must not be
// extracted: not UTF-8, a NUL, absolute, a drive letter, a ".." component (split on "/" and "\").
bool SafeComponents(const std::string& stored, std::vector<std::string>& parts, wxString& reason)
{
    parts.clear();
    // Checked first because Unzip() later passes the parts on as C strings, which stop at a NUL: a
    // name could be judged in full and then used cut short.
    if (stored.find('\0') != std::string::npos) {
        reason = "the name holds a NUL";
        return false;
    }
    // The conversion gives an empty string for bytes that are not valid UTF-8. An empty name is
    // let through here so that it gets its own reason at the end.
    if (!stored.empty() && wxString::FromUTF8(stored.data(), stored.size()).empty()) {
        reason = "the name is not UTF-8";
        return false;
    }
    if (!stored.empty() && (stored[0] == '/' || stored[0] == '\\')) {
        reason = "the name is absolute";
        return false;
    }
    // Only a single letter before the colon counts: "C:x" and "c:/x" are refused, while "1:x" and
    // "ab:c" pass.
    if (stored.size() >= 2 && stored[1] == ':' &&
        ((stored[0] >= 'A' && stored[0] <= 'Z') || (stored[0] >= 'a' && stored[0] <= 'z'))) {
        reason = "the name has a drive letter";
        return false;
    }
    size_t start = 0;
    while (start <= stored.size()) {
        // Both separators split whatever the system, so "a\b/c" gives the parts a, b and c.
        size_t end = stored.find_first_of("/\\", start);
        if (end == std::string::npos) end = stored.size();
        const std::string part = stored.substr(start, end - start);
        // Refused even where the path would stay inside, as in "a/../b"; nothing is resolved, so
        // no later step has to deal with "..".
        if (part == "..") {
            reason = "the name leads out of the destination folder";
            return false;
        }
        // Empty and "." parts are dropped: "a//./b/" gives a and b. A name made of nothing else,
        // such as "./", ends up with no parts and is refused below.
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty()) {
        reason = "the name is empty";
        return false;
    }
    return true;
}

// The Unix file type bits of an entry's external attributes (the high 16 bits), as the zip
// format stores them whatever the system that reads it.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kUnixRegular = 0100000;
constexpr unsigned kUnixLink = 0120000;

// The Unix file type an entry claims, 0 when it claims none.
unsigned UnixType(const ZipEntryPlace& place)
{
    // The high 16 bits are read as a Unix mode only for entries made by system 3; for other
    // systems the type is unknown and Unzip() treats the entry as a regular file.
    if (place.madeBy != 3) return 0;
    // With external attributes 0x81A40000 the shift gives 0100644, and the mask leaves 0100000, a
    // regular file.
    return (place.externalAttributes >> 16) & kUnixTypeMask;
}

// The permission bits an extracted file gets: owner read and write (read only when the entry
// is read-only), owner execute when the entry's Unix mode has it.
unsigned ExtractedMode(const ZipEntryPlace& place)
{
    // Group and other never get permissions here, whatever the entry asks for.
    unsigned mode = (place.externalAttributes & 0x01) ? 0400 : 0600;
    if (place.madeBy == 3 && ((place.externalAttributes >> 16) & 0100)) mode |= 0100;
    // A Unix mode without any write bit makes the file read-only: 0555 goes from 0700 to 0500. A
    // mode whose permission bits are all zero is taken as not given and keeps owner write.
    if (place.madeBy == 3 && ((place.externalAttributes >> 16) & 0222) == 0 && ((place.externalAttributes >> 16) & 0777))
        mode &= ~0200u;
    return mode;
}

// Writes one entry as name in the open folder: into a temporary file beside it, then renamed
// over it. False (the temporary file removed) on any failure, with the reason. A file that
// replaces one is flushed to disk before the rename, so that a crash leaves the old content or
// the new one; a new file is not (after a crash it may be short, and the next extraction, which
// compares size and CRC-32, writes it again).
bool WriteEntry(const wxString& zipPath, const ZipEntryPlace& place, int folder, const std::string& name,
                bool replacing, std::vector<char>& buffer, wxString& reason)
{
    // Opened before the temporary file is made, so an entry that cannot be read leaves nothing to
    // remove.
    CZipEntryReader reader;
    if (!reader.Open(zipPath, place)) {
        reason = reader.Error();
        return false;
    }
    std::string temp;
    int error = 0;
    // Created as 0600 so that it can be written even when the entry is read-only; the final mode
    // is set once the data is in.
    Fd out(VykPlatform::CreateTempFileAt(folder, name, 0600, temp, &error));
    if (out.fd < 0) {
        reason = "cannot create a temporary file: " + ErrorText(error);
        return false;
    }
    bool ok = true;
    for (;;) {
        const size_t got = reader.Read(buffer.data(), buffer.size());
        if (got == 0) break;
        if (!VykPlatform::WriteAll(out.fd, buffer.data(), got, &error)) {
            reason = "cannot write: " + ErrorText(error);
            ok = false;
            break;
        }
    }
    // A read of 0 bytes ends the loop both at the end of the data and on an error, so the reader
    // is asked which it was. Testing ok first keeps the reason of an earlier write error.
    if (ok && (reader.Failed() || !reader.AtEnd())) {
        reason = reader.Failed() ? reader.Error() : wxString("the entry's data end early");
        ok = false;
    }
    if (ok) {
        wxDateTime when;
        when.SetFromDOS(place.dosTime);
        // A DOS time that is no valid date is replaced by the current time, turned from
        // milliseconds into seconds.
        const int64_t seconds = when.IsValid() ? int64_t(when.GetTicks()) : VykPlatform::WallClockMillis() / 1000;
        // Done after the last write, which would otherwise move the modification time again.
        if (!VykPlatform::SetModeAndModified(out.fd, ExtractedMode(place), seconds, &error) ||
            (replacing && !VykPlatform::SyncFile(out.fd, &error))) {
            reason = "cannot finish the file: " + ErrorText(error);
            ok = false;
        }
    }
    // Closed before the rename or removal; the -1 then keeps the destructor of Fd from closing the
    // number a second time.
    VykPlatform::CloseFile(out.fd);
    out.fd = -1;
    if (ok && !VykPlatform::RenameAt(folder, temp.c_str(), name.c_str(), replacing, &error)) {
        reason = "cannot replace the file: " + ErrorText(error);
        ok = false;
    }
    // Reached on every failure after the temporary file was created, a failed rename included, so
    // there must be no early return in between.
    if (!ok) VykPlatform::RemoveFileAt(folder, temp.c_str());
    return ok;
}

// Whether the file name in the open folder already holds the entry's content.
bool AlreadyThere(int folder, const std::string& name, const ZipEntryPlace& place, bool& exists)
{
    VykPlatform::FileInfo info;
    int error = 0;
    Fd in(VykPlatform::OpenRegularFileAt(folder, name.c_str(), &error, &info));
    // Any error other than "no such file" counts as something being there, so that WriteEntry
    // takes the replacing path with its flush to disk.
    exists = in.fd >= 0 || error != ENOENT;
    // The size is compared first because it costs nothing; only a file of equal length is read
    // through for its CRC-32.
    if (in.fd < 0 || info.size != place.size) return false;
    uint32_t crc = 0;
    return CrcOfFd(in.fd, crc) && crc == place.crc;
}

} // namespace

// Starts as a Unix entry with mode 0644 and names marked as UTF-8. AddFile then sets the real
// permissions, and Unzip() puts in the values stored in the archive.
CZipEntryUtf8::CZipEntryUtf8(const wxString& name, const wxDateTime& time, wxFileOffset size)
    : wxZipEntry(name, time, size)
{
    SetFlags(GetFlags() | wxZIP_LANG_ENC_UTF8);
    SetSystemMadeBy(wxZIP_SYSTEM_UNIX);
    SetMode(0644);
}

// Fills in values already known from the central directory, so that the callback of Unzip() can
// see them before any data is unpacked. The flags replace the whole set made by the constructor.
void CZipEntryUtf8::Describe(uint32_t crc, uint64_t compressedSize, int flags, uint16_t method, int internalAttributes)
{
    SetCrc(crc);
    SetCompressedSize(wxFileOffset(compressedSize));
    SetFlags(flags);
    SetMethod(method);
    SetInternalAttributes(internalAttributes);
}

uint32_t ComputeCrc(const wxString& path)
{
    const std::string p = path.utf8_string();
    Fd in(VykPlatform::OpenRegularFile(p.c_str(), VykPlatform::Links::Follow));
    uint32_t crc = 0;
    // A file that cannot be opened or read gives 0, which is also the CRC-32 of an empty file, so
    // 0 alone does not tell the two apart.
    if (in.fd < 0 || !CrcOfFd(in.fd, crc)) return 0;
    return crc;
}

// Goes through the entries in directory order: the name and type are checked, the callback is
// asked, then the file is written unless the same content is already there. Files written before a
// failure stay in place.
bool Unzip(const wxFileName& zipFile, const wxFileName& destination, UnzipCallback callback, void* user)
{
    const wxString zipPath = zipFile.GetFullPath();
    ZipDirectory directory;
    if (!ReadZipDirectory(zipPath, directory)) {
        VYK_LOG(wxLOG_Error, "Unzip() - cannot read the archive '%s': %s", zipPath, directory.error);
        return false;
    }
    // The call with two null pointers comes once, before anything is written; a false answer ends
    // the run with false.
    if (callback && !callback(user, nullptr, nullptr)) return false;
    CZipLocalExtraReader localExtras;
    // The local extra fields are only shown to the callback, so without one they are not read.
    if (callback) localExtras.Open(zipPath);

    const wxString destFolder = destination.GetPath();
    const std::string dest = (destFolder.empty() ? wxString(".") : destFolder).utf8_string();
    // A refused name or type only clears result, and the other entries are still extracted. A
    // failure to write also clears writing: later entries are still checked and offered to the
    // callback, but no more files are written.
    bool result = true, writing = true;
    int error = 0;
    Fd root(-1);
    std::vector<char> buffer(kUnzipPiece);
    std::vector<std::string> parts;
    for (const ZipEntryPlace& place : directory.entries) {
        // Folders get no step of their own; they are made as parents of the files below, so a
        // folder without extracted files does not appear.
        if (place.isDir || UnixType(place) == kUnixFolder) continue;
        wxString reason;
        if (!SafeComponents(place.name, parts, reason)) {
            VYK_LOG(wxLOG_Error, "Unzip() - entry '%s' of '%s' not extracted: %s",
                    wxString::FromUTF8(place.name.c_str()), zipPath, reason);
            result = false;
            continue;
        }
        const unsigned type = UnixType(place);
        if (type != 0 && type != kUnixRegular) {
            VYK_LOG(wxLOG_Error, "Unzip() - entry '%s' of '%s' not extracted: it is %s",
                    wxString::FromUTF8(place.name.c_str()), zipPath,
                    type == kUnixLink ? "a symbolic link" : "not a regular file");
            result = false;
            continue;
        }
        wxString relative;
        for (const std::string& part : parts) relative += wxString(relative.empty() ? "" : "/") + wxString::FromUTF8(part.c_str());
        // Used for the callback and the messages only. The file itself is reached through parts
        // and the opened folders, never through this joined path.
        const wxString destPath = destFolder.empty() ? relative : destFolder + wxFileName::GetPathSeparator() + relative;
        if (callback) {
            CZipEntryUtf8 entry(relative, wxDateTime().SetFromDOS(place.dosTime), wxFileOffset(place.size));
            entry.Describe(place.crc, place.compressedSize, place.flags, place.method, place.internalAttributes);
            entry.SetExternalAttributes(place.externalAttributes);
            entry.SetSystemMadeBy(place.madeBy);
            if (!place.extra.empty()) entry.SetExtra(place.extra.data(), place.extra.size());
            const std::string localExtra = localExtras.Read(place);
            if (!localExtra.empty()) entry.SetLocalExtra(localExtra.data(), localExtra.size());
            if (!place.comment.empty()) {
                const wxString comment = wxString::FromUTF8(place.comment.data(), place.comment.size());
                // A comment that is not UTF-8 converts to an empty string and is then read as
                // Latin-1, in which every byte is a character.
                entry.SetComment(comment.empty() ? wxString(place.comment.data(), wxConvISO8859_1, place.comment.size())
                                                 : comment);
            }
            // A false answer for an entry skips just that entry and does not count as a failure.
            if (!callback(user, &entry, &destPath)) continue;
        }
        if (!writing) continue;
        // Opened at the first entry that is to be written, so a run in which every entry is
        // refused or skipped does not create the destination folder.
        if (root.fd < 0) {
            if (!VykPlatform::MakeFolders(dest, &error) ||
                (root.fd = VykPlatform::OpenFolder(dest.c_str(), VykPlatform::Links::Follow, &error)) < 0) {
                VYK_LOG(wxLOG_Error, "Unzip() - cannot open the destination folder '%s': %s", destFolder, ErrorText(error));
                return false;
            }
        }
        const std::string name = parts.back();
        // Leaves only the parent folders: for "a/b/c.txt" the name is "c.txt" and parts holds a
        // and b.
        parts.pop_back();
        Fd folder(VykPlatform::OpenFolderBeneath(root.fd, parts, true, &error));
        if (folder.fd < 0) {
            VYK_LOG(wxLOG_Error, "Unzip() - cannot make the folder of '%s': %s", destPath, ErrorText(error));
            // Takes effect for all later entries, since a problem with the destination is likely
            // to hit them too.
            result = writing = false;
            continue;
        }
        bool exists = false;
        if (AlreadyThere(folder.fd, name, place, exists)) continue;
        if (exists)
            VYK_TRACE(kZipMask,
                      "Unzip() - destination file '%s' already exists but the contents do not match. Overwriting it "
                      "with contents from '%s'",
                      destPath, zipPath);
        if (!WriteEntry(zipPath, place, folder.fd, name, exists, buffer, reason)) {
            VYK_LOG(wxLOG_Error, "Unzip() - cannot extract '%s' from '%s': %s", destPath, zipPath, reason);
            result = writing = false;
        }
    }
    // The directory can be readable and still carry an error. The entries found were handled
    // above, but the result is false.
    if (!directory.error.empty()) {
        VYK_LOG(wxLOG_Error, "Unzip() - the archive '%s' is damaged: %s", zipPath, directory.error);
        result = false;
    }
    return result;
}

namespace {

// State of one Zip() run. Walk lists a folder and passes its items to Add, which calls AddFile for
// a file or Walk again for a folder. A false from any of them goes up unchanged and ends the run.
struct Archiver {
    wxZipOutputStream& zip;
    const CZipFileSink& sink;
    ZipCallback callback;
    void* user;

    // The folder the names are relative to and the archive being written, which is never
    // archived into itself when it lies inside the tree.
    std::string base;
    std::vector<std::pair<uint64_t, uint64_t>> outputs; // device and inode: the archive, the one it replaces
    // One buffer serves the whole tree, because only AddFile uses it and AddFile does not recurse.
    std::vector<char> piece = std::vector<char>(kZipPiece);

    // A name asks whether to take that item; a null pointer asks, in the middle of a file, whether
    // to go on. Without a callback everything is added.
    MVZipAction Ask(const wxString* name) { return callback ? callback(user, name) : MVZIP_ADD; }

    bool IsOutput(const wxString& relative) const
    {
        VykPlatform::FileStatus status;
        if (outputs.empty() ||
            !VykPlatform::GetFileStatus(base + "/" + relative.utf8_string(), VykPlatform::Links::Refuse, status))
            return false;
        // Compared by device and inode rather than by path, so the archive is recognised however
        // the source path is spelled.
        for (const auto& o : outputs)
            if (o.first == status.device && o.second == status.inode) return true;
        return false;
    }

    bool AddFile(int folder, const std::string& item, const wxString& relative)
    {
        // Returns true because leaving out the archive itself is no failure and the walk must go
        // on.
        if (IsOutput(relative)) return true;
        VykPlatform::FileInfo info;
        int error = 0;
        Fd in(VykPlatform::OpenRegularFileAt(folder, item.c_str(), &error, &info));
        int64_t modified = 0;
        if (in.fd < 0 || !VykPlatform::FileModified(in.fd, modified, &error)) {
            VYK_LOG(wxLOG_Error, "Zip() - cannot read '%s': %s", relative, ErrorText(error));
            return false;
        }
        // PutNextEntry takes ownership of the entry, also when it fails, so it is not deleted
        // here.
        CZipEntryUtf8* entry = new CZipEntryUtf8(relative, wxDateTime(time_t(modified)), wxFileOffset(info.size));
        entry->SetMode(int(info.permissions & 0777));
        if (!zip.PutNextEntry(entry)) return false;
        for (;;) {
            size_t got = 0;
            if (!VykPlatform::ReadAll(in.fd, piece.data(), piece.size(), &got, &error)) {
                VYK_LOG(wxLOG_Error, "Zip() - cannot read '%s': %s", relative, ErrorText(error));
                zip.CloseEntry();
                return false;
            }
            if (got > 0) zip.Write(piece.data(), got);
            if (!zip.IsOk() || sink.Failed()) return false;
            // There is no skipping halfway through a file: MVZIP_SKIP stops the run here just as a
            // cancel does.
            if (Ask(nullptr) != MVZIP_ADD) return false;
            if (got < piece.size()) break;
        }
        return zip.CloseEntry() && zip.IsOk();
    }

    // Entry names are built relative to the start with "/" on every system. Folders get no entry
    // of their own, so an empty one leaves no trace in the archive. Each level keeps its folder
    // open while the levels below are walked.
    bool Walk(int folder, const wxString& relative)
    {
        std::vector<VykPlatform::FolderItem> items;
        int error = 0;
        if (!VykPlatform::ListFolder(folder, items, &error)) {
            VYK_LOG(wxLOG_Error, "Zip() - cannot list '%s': %s", relative, ErrorText(error));
            return false;
        }
        for (const VykPlatform::FolderItem& item : items) {
            const wxString itemName = wxString::FromUTF8(item.name.c_str());
            // An empty result means the name could not be converted. The run fails rather than
            // leave the file out unnoticed.
            if (itemName.empty()) {
                VYK_LOG(wxLOG_Error, "Zip() - '%s' holds a name that is not UTF-8", relative);
                return false;
            }
            if (item.kind == VykPlatform::ItemKind::Link) continue; // never followed, never stored
            const wxString name = relative.empty() ? itemName : relative + "/" + itemName;
            const MVZipAction action = Ask(&name);
            // For a folder this leaves out everything below it, as Add is never called and the
            // callback is not asked about its contents.
            if (action == MVZIP_SKIP) continue;
            if (action != MVZIP_ADD) return false;
            if (!Add(folder, item.name, item.kind, name)) return false;
        }
        return zip.IsOk();
    }

    bool Add(int folder, const std::string& item, VykPlatform::ItemKind kind, const wxString& name)
    {
        if (kind == VykPlatform::ItemKind::File) return AddFile(folder, item, name);
        // Devices, pipes and the like fail the whole run, unlike links, which Walk passes over.
        if (kind != VykPlatform::ItemKind::Folder) {
            VYK_LOG(wxLOG_Error, "Zip() - '%s' is neither a file nor a folder", name);
            return false;
        }
        int error = 0;
        Fd sub(VykPlatform::OpenFolderBeneath(folder, {item}, false, &error));
        if (sub.fd < 0) {
            VYK_LOG(wxLOG_Error, "Zip() - cannot open the folder '%s': %s", name, ErrorText(error));
            return false;
        }
        return Walk(sub.fd, name);
    }
};

} // namespace

bool Zip(const wxFileName& zipFile, const wxFileName& source, ZipCallback callback, void* user)
{
    // The archive is written beside its place and renamed over it once complete, so that a
    // failed run leaves no partial archive and an archive that was there as it was.
    const std::string zipFolder = (zipFile.GetPath().empty() ? wxString(".") : zipFile.GetPath()).utf8_string();
    const std::string zipName = zipFile.GetFullName().utf8_string();
    int error = 0;
    // Only a regular file is replaced: never a device, a folder or a link.
    VykPlatform::FileStatus status;
    const std::string zipPath = zipFile.GetFullPath().utf8_string();
    // Two cases pass: the path exists and is a regular file, or it does not exist at all. Any
    // other error, such as a denied access, stops the run before anything is created.
    if (VykPlatform::GetFileStatus(zipPath, VykPlatform::Links::Refuse, status, &error) ? !status.IsRegular()
                                                                                        : error != ENOENT) {
        VYK_LOG(wxLOG_Error, "Zip() - cannot write '%s': %s", zipFile.GetFullPath(),
                error == 0 ? wxString("it is not a regular file") : ErrorText(error));
        return false;
    }
    // This folder stays open to the end, so that creating, renaming and removing the temporary
    // file all happen in the same folder even if its path changes meanwhile.
    Fd target(zipName.empty() ? -1 : VykPlatform::OpenFolder(zipFolder.c_str(), VykPlatform::Links::Follow, &error));
    std::string temp;
    const int out = target.fd < 0 ? -1 : VykPlatform::CreateTempFileAt(target.fd, zipName, 0644, temp, &error);
    if (out < 0) {
        VYK_LOG(wxLOG_Error, "Zip() - cannot create '%s': %s", zipFile.GetFullPath(),
                zipName.empty() ? wxString("no file name") : ErrorText(error));
        return false;
    }
    CZipFileSink file(out); // owns the descriptor
    // Declared after file, so it is destroyed first and never outlives the sink it writes to.
    wxZipOutputStream zip(file, -1, wxConvUTF8);
    const std::string base = (source.GetPath().empty() ? wxString(".") : source.GetPath()).utf8_string();
    Archiver archiver{zip, file, callback, user, base, {}};
    VykPlatform::FileStatus written;
    // Runs after the temporary file was created, as its inode must exist to be recorded. Without
    // an earlier archive only one pair is stored.
    for (const std::string& path : {zipFolder + "/" + temp, zipPath})
        if (VykPlatform::GetFileStatus(path, VykPlatform::Links::Refuse, written))
            archiver.outputs.emplace_back(written.device, written.inode);
    // For "/data/pics" this is "pics" and the entries are named "pics/a.txt"; for "/data/pics/" it
    // is empty and they are named "a.txt".
    const wxString top = source.GetFullName();
    Fd folder(VykPlatform::OpenFolder(base.c_str(), VykPlatform::Links::Follow, &error));
    bool ok = folder.fd >= 0 && zip.IsOk();
    if (folder.fd < 0) VYK_LOG(wxLOG_Error, "Zip() - cannot open the folder '%s': %s", source.GetPath(), ErrorText(error));
    if (ok) {
        const MVZipAction action = archiver.Ask(&top);
        // Skipping the top item is a success: an archive without entries is completed and put in
        // place.
        if (action == MVZIP_SKIP) {
            ok = true;
        } else if (action != MVZIP_ADD) {
            ok = false;
        } else if (top.empty()) {
            ok = archiver.Walk(folder.fd, top);
        } else {
            const std::string item = top.utf8_string();
            VykPlatform::ItemKind kind = VykPlatform::ItemKind::Other;
            // No listing gives the kind of the top item, so it is tried as a folder and then as a
            // regular file. If neither opens, the kind stays Other and Add reports it.
            Fd probe(VykPlatform::OpenFolderBeneath(folder.fd, {item}, false, &error));
            if (probe.fd >= 0) {
                kind = VykPlatform::ItemKind::Folder;
            } else {
                Fd f(VykPlatform::OpenRegularFileAt(folder.fd, item.c_str(), &error));
                if (f.fd >= 0) kind = VykPlatform::ItemKind::File;
            }
            ok = archiver.Add(folder.fd, item, kind, top);
        }
    }
    // Writes the central directory, so it must come before the check for write errors and the
    // flush to disk. It is also called after a failure.
    const bool closed = zip.Close();
    ok = ok && closed && !file.Failed();
    if (file.Failed()) VYK_LOG(wxLOG_Error, "Zip() - cannot write '%s'", zipFile.GetFullPath());
    // Must come before file.Close(), which gives up the descriptor used here.
    if (ok && !VykPlatform::SyncFile(out, &error)) {
        VYK_LOG(wxLOG_Error, "Zip() - cannot write '%s': %s", zipFile.GetFullPath(), ErrorText(error));
        ok = false;
    }
    // Called whatever ok says, so that the descriptor is closed before the temporary file is
    // renamed or removed.
    const bool fileClosed = file.Close();
    ok = ok && fileClosed;
    if (ok && !VykPlatform::RenameAt(target.fd, temp.c_str(), zipName.c_str(), true, &error)) {
        VYK_LOG(wxLOG_Error, "Zip() - cannot replace '%s': %s", zipFile.GetFullPath(), ErrorText(error));
        ok = false;
    }
    // No path returns between the creation of the temporary file and this line, so every failed
    // run gets here and removes it.
    if (!ok) VykPlatform::RemoveFileAt(target.fd, temp.c_str());
    return ok;
}

} // namespace VykCore
