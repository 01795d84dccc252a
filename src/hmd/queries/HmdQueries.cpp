/*
 * Answers five host-metadata queries by adding records of named attributes to a
 * CHostMetaDataQueryResult. Each query splits its string arguments into plain values, gathers data
 * through the platform layer and builds its records on the heap. File contents pass through a
 * chain: OpenSource yields a byte source, Bytes buffers it, Classify looks at its form, and
 * MatchText or MatchBinary collects the pieces that a Pattern accepts. Folder listings test names
 * against the same Pattern from a callback. Listening endpoints become records that are sorted by
 * key and merged, so one protocol, address and port yields one record with a count.
 */
#include "hmd/queries/HmdQueries.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/regex.h>

#include "common/ConnectionTable.h"
#include "common/Utf8Text.h"
#include "msw/ConnectionTables.h"
#include "platform/Env.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/FolderTree.h"
#include "hmd/VersionResource.h"
#include "zip/ZipDirectory.h"

namespace VykCore {

namespace {

// In bytes; GetHmdFileContents falls back to it when the limit argument is absent, zero or not a
// number.
const unsigned long kDefaultLimit = 1000000;

std::string Utf8(const wxString& text)
{
    // The buffer must outlive the copy, and its own length is used so that zero bytes inside the
    // text survive.
    const wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

// A name from the system: UTF-8 when it is, else its bytes as ISO 8859-1.
wxString FromSystem(const std::string& bytes)
{
    // The length is passed along, so the check and the conversion see the same bytes.
    if (IsValidUtf8(bytes.data(), bytes.size()))
        return wxString::FromUTF8(bytes.data(), bytes.size());
    // ISO 8859-1 gives every byte a character of its own, so this conversion cannot fail: the
    // single byte E9, which is not valid UTF-8, becomes U+00E9.
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// A compiled pattern; an empty one stands for ".*" and matches without asking the engine.
class Pattern {
public:
    // Must succeed before Matches is used. The flag is set for both spellings of "everything",
    // while the engine still gets a real pattern, so m_re is valid in either case.
    bool Compile(const wxString& text)
    {
        m_all = text.empty() || text == ".*";
        return m_re.Compile(text.empty() ? wxString(".*") : text);
    }
    // The engine searches within the text, so an unanchored pattern is a substring test: "err"
    // accepts "my error". Whole-text matches need ^ and $.
    bool Matches(const wxString& text) const { return m_all || m_re.Matches(text); }
    // Lets OnTreeEntry skip building a wxString for a name that would be accepted anyway.
    bool MatchesAll() const { return m_all; }

private:
    wxRegEx m_re;
    bool m_all = false;
};

// ---- byte sources: a file, or one entry of a zip archive ----

class Source {
public:
    // Virtual because OpenSource returns the derived sources through a pointer to this base, which
    // then deletes them.
    virtual ~Source() = default;
    // Up to n bytes; 0 at the end or on failure.
    virtual size_t Read(char* out, size_t n) = 0;
};

// Owns its descriptor from a successful Open until destruction. Open is meant to be called once
// per object, since a second call would overwrite the descriptor without closing it.
class FileSource : public Source {
public:
    ~FileSource() override
    {
        if (m_fd >= 0)
            VykPlatform::CloseFile(m_fd);
    }
    bool Open(const std::string& path)
    {
        m_fd = VykPlatform::OpenRegularFile(path.c_str(), VykPlatform::Links::Follow);
        return m_fd >= 0;
    }
    size_t Read(char* out, size_t n) override
    {
        size_t got = 0;
        // A failed read gives 0 even if some bytes had arrived, so the readers above treat it as
        // the end of the data.
        if (!VykPlatform::ReadAll(m_fd, out, n, &got))
            return 0;
        return got;
    }

private:
    int m_fd = -1;
};

// Delivers one archive entry through the same interface, so the matching code need not know where
// its bytes come from.
class ZipSource : public Source {
public:
    bool Open(const wxString& archive, const ZipEntryPlace& place) { return m_reader.Open(archive, place); }
    size_t Read(char* out, size_t n) override { return m_reader.Read(out, n); }

private:
    CZipEntryReader m_reader;
};

// Opens the file, or the named entry of the archive (the first entry of exactly that name).
std::unique_ptr<Source> OpenSource(const wxString& path, const wxString& entry)
{
    // An empty entry name means the path is itself the file to read; otherwise the path must be a
    // zip archive.
    if (entry.empty()) {
        std::unique_ptr<FileSource> f(new FileSource);
        if (!f->Open(Utf8(path)))
            return nullptr;
        return std::unique_ptr<Source>(f.release());
    }
    ZipDirectory dir;
    if (!ReadZipDirectory(path, dir))
        return nullptr;
    for (const ZipEntryPlace& place : dir.entries) {
        // Folder entries are passed over even if their name is equal. The comparison is
        // case-sensitive and takes the whole name, folders included.
        if (place.isDir || ZipEntryName(place.name) != entry)
            continue;
        std::unique_ptr<ZipSource> z(new ZipSource);
        // The search ends with the first entry of that name: if it cannot be opened, a later
        // duplicate is not tried.
        if (!z->Open(path, place))
            return nullptr;
        return std::unique_ptr<Source>(z.release());
    }
    return nullptr;
}

// Reads a source byte by byte through a buffer.
class Bytes {
public:
    explicit Bytes(Source& s) : m_source(s) {}
    // The next byte, or -1 at the end.
    int Next()
    {
        // Both positions start at 0, so the first call fills the buffer. They are also equal after
        // the end, so a further call asks the source again.
        if (m_pos == m_end) {
            m_pos = 0;
            m_end = m_source.Read(m_buf, sizeof m_buf);
            if (m_end == 0)
                return -1;
        }
        // The cast keeps byte FF at 255; as a negative char it could be mistaken for the -1 that
        // marks the end.
        return static_cast<unsigned char>(m_buf[m_pos++]);
    }

private:
    Source& m_source;
    char m_buf[65536];
    size_t m_pos = 0, m_end = 0;
};

// GetHmdFileContents tests only for Binary; the other two both go to MatchText, which drops zero
// bytes and so can read either.
enum class Content { Text, Utf16, Binary };

// Judges by at most limit bytes and uses the source up. The Utf16 shape skips two bytes, where a
// byte order mark may stand, then wants non-zero and zero bytes in turn: FF FE 41 00 42 00 passes.
// Anything else is Binary if it holds a zero byte and Text if not; an empty source is Text.
Content Classify(Source& s, unsigned long limit)
{
    // On the heap because the object carries a 64 KB buffer.
    std::unique_ptr<Bytes> in(new Bytes(s));
    unsigned long count = 0;
    bool nul = false, shape = true;
    while (count < limit) {
        const int b = in->Next();
        if (b < 0)
            break;
        ++count;
        if (b == 0)
            nul = true;
        // The count is one-based, so an odd count is the low byte of a little-endian pair and must
        // not be zero, while an even count is the high byte and must be. Byte 3 = 41 and byte 4 =
        // 00 keep the shape; byte 4 = 42 ends it.
        if (count >= 3 && ((count % 2 == 1) == (b == 0)))
            shape = false;
        // Once the shape is broken and a zero byte was seen, the answer is Binary whatever
        // follows, so the rest need not be read.
        if (!shape && nul)
            break;
    }
    // With two bytes or fewer the shape was never tested, so the zero-byte rule decides.
    if (shape && count > 2)
        return Content::Utf16;
    return nul ? Content::Binary : Content::Text;
}

// Splits the text at line feeds and appends each accepted line plus the separator to out. A
// carriage return before the line feed stays part of the line, so a pattern ending in $ has to
// allow for it.
void MatchText(Source& s, unsigned long limit, const Pattern& pattern, const wxString& separator, wxString& out)
{
    std::unique_ptr<Bytes> in(new Bytes(s));
    std::string bytes;
    unsigned char first[2] = {0, 0};
    unsigned long count = 0;
    while (count < limit) {
        const int b = in->Next();
        if (b < 0)
            break;
        // The first two raw bytes are noted before zero bytes are dropped, so the byte order mark
        // test looks at true file positions.
        if (count < 2)
            first[count] = static_cast<unsigned char>(b);
        ++count;
        // Dropping zero bytes turns UTF-16 text of plain ASCII letters into single-byte text: 41
        // 00 42 00 becomes "AB".
        if (b != 0)
            bytes += static_cast<char>(b);
    }
    wxString text(bytes.data(), wxConvISO8859_1, bytes.size());
    // Neither mark contains a zero byte, so both of its bytes were kept and are now the first two
    // characters. Left in, they would spoil a pattern anchored with ^ on the first line.
    if (count >= 2 && ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF)))
        text.erase(0, 2);
    unsigned long remaining = limit;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        const bool last = nl == wxString::npos;
        // The last line has no line feed, so it runs to the end of the text.
        if (last)
            nl = text.length();
        // A text that ends with a line break has no further empty line (an empty one has one).
        if (last && start == text.length() && start > 0)
            break;
        const wxString line = text.substr(start, nl - start);
        if (pattern.Matches(line)) {
            out += line;
            out += separator;
        }
        const unsigned long len = static_cast<unsigned long>(line.length());
        // Line lengths also count against the limit, without their line feeds; a line that uses up
        // what remains is still tested, but is the last.
        if (len >= remaining || last)
            break;
        remaining -= len;
        start = nl + 1;
    }
}

// A printable run as the strings tool finds one: at most max bytes read.
std::string NextRun(Bytes& in, unsigned long max)
{
    // Shorter runs are discarded when a non-printable byte ends them: "ab", 00, "wxyz", 00 returns
    // "wxyz". A run still open at the end of the source or after max bytes is returned at any
    // length. An empty result thus means that nothing more can be had.
    std::string run;
    for (unsigned long read = 0; read < max; ++read) {
        const int b = in.Next();
        if (b < 0)
            return run;
        if (b >= 32 && b <= 126) {
            run += static_cast<char>(b);
        } else if (run.size() >= 4) {
            return run;
        } else {
            run.clear();
        }
    }
    return run;
}

// The counterpart of MatchText for data with zero bytes: each printable run is tested as if it
// were a line.
void MatchBinary(Source& s, unsigned long limit, const Pattern& pattern, const wxString& separator, wxString& out)
{
    std::unique_ptr<Bytes> in(new Bytes(s));
    unsigned long remaining = limit;
    for (;;) {
        const std::string run = NextRun(*in, remaining);
        if (run.empty())
            break;
        const wxString text = wxString::FromAscii(run.data(), run.size());
        if (pattern.Matches(text)) {
            out += text;
            out += separator;
        }
        // Only the returned characters are charged, not the bytes skipped between runs. With a
        // limit of 10, a run of 4 leaves 6 for the next call. At 0, NextRun reads nothing and its
        // empty result ends the loop.
        remaining = run.size() >= remaining ? 0 : remaining - static_cast<unsigned long>(run.size());
    }
}

// ---- folder listings ----

struct Listing {
    // Borrowed from GetHmdDirectoryListing, whose local Pattern outlives the tree walk.
    const Pattern* pattern;
    std::string entries; // UTF-8, each entry followed by "|"
};

// Called once per entry found by ListFolderTree, with the Listing as ctx. The pattern is tested
// against the path relative to the listed folder, not the bare name.
void OnTreeEntry(void* ctx, const std::string& relative, VykPlatform::TreeEntryKind)
{
    Listing& l = *static_cast<Listing*>(ctx);
    const bool utf8 = IsValidUtf8(relative.data(), relative.size());
    if (!l.pattern->MatchesAll()) {
        if (!l.pattern->Matches(FromSystem(relative)))
            return;
    }
    // Valid names are appended as they are. Others are recoded, because a single bad byte would
    // make the later FromUTF8 of the whole list return an empty string.
    if (utf8) {
        l.entries += relative;
    } else {
        const wxString text = FromSystem(relative);
        l.entries += Utf8(text);
    }
    l.entries += '|';
}

// The version-resource strings: the name asked for and the attribute it gives.
const struct {
    const wchar_t* name;
    // The two version strings get names of their own, since fileVersion and productVersion already
    // carry the numbers of the fixed part.
    const wchar_t* attribute;
} kVersionStrings[] = {
    {L"FileVersion", L"fileVersionOVI"},         {L"ProductVersion", L"productVersionOVI"},
    {L"Comments", L"comments"},                  {L"CompanyName", L"companyName"},
    {L"FileDescription", L"fileDescription"},    {L"InternalName", L"internalName"},
    {L"OriginalFileName", L"originalFilename"},  {L"ProductName", L"productName"},
    {L"PrivateBuild", L"privateBuild"},          {L"SpecialBuild", L"specialBuild"},
};

// Each 32-bit half holds two 16-bit numbers, the high one first: 0x000A0000 and 0x4A610001 give
// "10.0.19041.1".
wxString FourPart(uint32_t ms, uint32_t ls)
{
    return wxString::Format("%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

// Adds nothing when the file has no readable version resource, which is the normal case for most
// files.
void AddVersionResource(CHostMetaData& r, const std::string& path)
{
    VersionResource vr;
    if (!ReadVersionResource(path, vr))
        return;
    if (vr.hasFixed) {
        r.AppendAttribute(L"fileVersion", FourPart(vr.fileVersionMS, vr.fileVersionLS));
        r.AppendAttribute(L"productVersion", FourPart(vr.productVersionMS, vr.productVersionLS));
    }
    for (const auto& entry : kVersionStrings) {
        wxString text;
        for (const auto& t : vr.translations) {
            wxString value;
            // Every translation that has the string adds a piece of language in hex and at most 64
            // characters of value, as in "0409:First;0407:Erste;". The code page is needed for the
            // lookup but is not shown.
            if (vr.Find(t.first, t.second, entry.name, value))
                text += wxString::Format("%04x:%.64s;", unsigned(t.first), value);
        }
        if (!text.empty())
            r.AppendAttribute(entry.attribute, text);
    }
}

// Whole seconds widened to 64 bits before the multiplication: 1700000000 becomes "1700000000000".
wxString MillisText(int64_t seconds)
{
    return wxString::Format("%lld", static_cast<long long>(seconds) * 1000);
}

// ---- listen ports ----

bool LocalHostAndService(const CConnectionTableEntryEx& e, wxString& host, wxString& service)
{
    return NumericHostAndService(e.localAddr, e.localPort, host, service);
}

// The overload for the IPv6 entry type lets ListenPortRecord serve both address families as one
// template.
bool LocalHostAndService(const CConnectionTableEntryExV6& e, wxString& host, wxString& service)
{
    return NumericHostAndService(e.localAddr, e.localPort, host, service);
}

// One listening endpoint as a record, in the order the endpoints are processed.
template <class Entry>
CHostMetaData* ListenPortRecord(const Entry& e, const wchar_t* protocol, bool v6)
{
    wxString host, service;
    // No record is made without a numeric address and port, as these form the key; the caller has
    // to accept null.
    if (!LocalHostAndService(e, host, service))
        return nullptr;
    const wxString id = wxString::Format("%s%s/%.128s/%.32s", protocol, v6 ? "6" : "", host, service);
    CHostMetaData* r = new CHostMetaData(L"listenPort", id);
    const CConnectionInfo& info = e.info;
    // Owner details are added only where the table supplied them, so an absent attribute means
    // unknown rather than empty.
    if (!info.userId.empty()) {
        r->AppendAttribute(L"userId", info.userId);
        r->AppendAttribute(L"user", info.user);
    }
    if (info.processId != 0)
        r->AppendAttribute(L"processId", wxString::Format("%lld", static_cast<long long>(info.processId)));
    if (!info.process.empty())
        r->AppendAttribute(L"process", info.process);
    if (!info.path.empty())
        r->AppendAttribute(L"path", info.path);
    r->AppendAttribute(L"protocol", protocol);
    r->AppendAttribute(L"port", service);
    r->AppendAttribute(L"localAddress", host);
    r->AppendAttribute(L"ipVersion", v6 ? L"6" : L"4");
    if (!info.groupId.empty()) {
        r->AppendAttribute(L"groupId", info.groupId);
        r->AppendAttribute(L"group", info.group);
    }
    if (info.created != 0)
        r->AppendAttribute(L"created", wxString::Format("%lld", static_cast<long long>(info.created)));
    return r;
}

// Adds the record, or merges it into the record of exactly its key (counting the listeners).
void AddListenPort(CHostMetaDataQueryResult& result, CHostMetaData* r)
{
    // Takes ownership of r: it is either added to the list or deleted after merging, so the caller
    // must not use it afterwards.
    CHostMetaDatas& records = result.GetHostMetaDatas();
    if (CHostMetaData* existing = records.Find(r->GetType(), r->GetIdentifier())) {
        // The first duplicate sets the count to 2, the next raises it to 3; a record without the
        // attribute stands for a single listener.
        if (CHostMetaDataAttribute* listeners = existing->GetAttributes().GetAttribute(L"listeners")) {
            long n = 0;
            listeners->GetSingleValue().ToLong(&n, 10);
            wxArrayString& values = listeners->GetValueArray();
            const wxString next = wxString::Format("%ld", n + 1);
            if (values.empty())
                values.Add(next);
            else
                values[0] = next;
        } else {
            existing->AppendAttribute(L"listeners", L"2");
        }
        // New records carry no "listeners" attribute of their own, so merging leaves the count
        // just written alone.
        existing->MergeAttributes(*r);
        delete r;
        return;
    }
    records.AddChild(r);
}

} // namespace

bool GetHmdEnvironment(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    CHostMetaDatas& records = result.GetHostMetaDatas();
    if (argc > 0) {
        for (int i = 0; i < argc; ++i) {
            std::string value;
            const std::string name = Utf8(argv[i]);
            // A name that is empty or contains "=" cannot be a variable name. Such names and unset
            // variables give no record, and the query still succeeds.
            if (name.empty() || name.find('=') != std::string::npos || !VykPlatform::GetEnv(name.c_str(), value))
                continue;
            CHostMetaData* r = new CHostMetaData(L"environmentVariable", argv[i]);
            r->AppendAttribute(L"value", FromSystem(value));
            records.AddChild(r);
        }
    } else {
        for (const std::string& entry : VykPlatform::EnvironmentEntries()) {
            // Split at the first "=" only, so "A=b=c" gives name "A" and value "b=c". An entry
            // without one becomes a name with an empty value.
            const size_t eq = entry.find('=');
            CHostMetaData* r = new CHostMetaData(L"environmentVariable", FromSystem(entry.substr(0, eq)));
            r->AppendAttribute(L"value", eq == std::string::npos ? wxString() : FromSystem(entry.substr(eq + 1)));
            records.AddChild(r);
        }
    }
    result.SetCommandVersion(1);
    return true;
}

bool GetHmdFileContents(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (argc < 1)
        return false;
    wxString path = argv[0];
    const wxString pattern = argc > 1 ? argv[1] : wxString();
    unsigned long limit = 0;
    if (argc > 2 && !argv[2].ToULong(&limit, 10))
        limit = 0;
    wxString entry = argc > 3 ? argv[3] : wxString();
    // Only without a separate entry argument is ";" split off; with four arguments it stays part
    // of the path.
    if (argc < 4) {
        const int semi = path.Find(';');
        if (semi != wxNOT_FOUND) {
            entry = path.Mid(static_cast<size_t>(semi) + 1);
            path = path.Left(static_cast<size_t>(semi));
        }
    }
    wxString separator = L"\n";
    // This comes after the entry was split off, so a comma in the entry name is left alone:
    // "a.zip,|;x,y.txt" gives path "a.zip", separator "|" and entry "x,y.txt".
    const int comma = path.Find(',');
    if (comma != wxNOT_FOUND) {
        separator = path.Mid(static_cast<size_t>(comma) + 1);
        path = path.Left(static_cast<size_t>(comma));
    }
    if (limit == 0)
        limit = kDefaultLimit;

    Pattern re;
    if (!re.Compile(pattern))
        return false;
    std::unique_ptr<Source> content = OpenSource(path, entry);
    if (!content)
        return false;
    Content kind;
    {
        // Classifying uses up its source and a Source cannot be rewound, so a second one is opened
        // for it. The inner scope closes it before matching begins.
        std::unique_ptr<Source> probe = OpenSource(path, entry);
        if (!probe)
            return false;
        kind = Classify(*probe, limit);
    }
    wxString matched;
    if (kind == Content::Binary)
        MatchBinary(*content, limit, re, separator, matched);
    else
        MatchText(*content, limit, re, separator, matched);

    // Created after the last step that can fail, so no early return has to delete it. The
    // identifier is the argument as given, with separator and entry.
    CHostMetaData* r = new CHostMetaData(L"fileContents", argv[0]);
    r->AppendAttribute(L"matchedStrings", matched);
    r->AppendAttribute(L"searchString", pattern);
    result.GetHostMetaDatas().AddChild(r);
    result.SetCommandVersion(2);
    return true;
}

bool GetHmdDirectoryListing(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (argc < 1)
        return false;
    wxString dir = argv[0];
    wxString pattern = argc > 1 ? argv[1] : wxString();
    long depth = 0;
    if (argc > 2 && !argv[2].ToLong(&depth, 10))
        depth = 0;
    // The single-argument form is unpacked in two steps: "/var/log;log$;2" gives the folder and
    // "log$;2" here, and the next block splits that into "log$" and depth 2.
    if (argc == 1) {
        const int semi = dir.Find(';');
        if (semi != wxNOT_FOUND) {
            pattern = dir.Mid(static_cast<size_t>(semi) + 1);
            dir = dir.Left(static_cast<size_t>(semi));
        }
    }
    // With a separate depth argument a ";" belongs to the pattern and is not split off.
    if (argc <= 2) {
        const int semi = pattern.Find(';');
        if (semi != wxNOT_FOUND) {
            if (!pattern.Mid(static_cast<size_t>(semi) + 1).ToLong(&depth, 10))
                depth = 0;
            pattern = pattern.Left(static_cast<size_t>(semi));
        }
    }
    Pattern re;
    if (!re.Compile(pattern))
        return false;
    Listing listing{&re, std::string()};
    VykPlatform::FolderTreeVisit visit;
    visit.onEntry = &OnTreeEntry;
    visit.ctx = &listing;
    // Clamped while still a long, so that a large value cannot change its sign when narrowed to
    // int. All negative depths become -1.
    const int d = depth < 0 ? -1 : (depth > 1000000 ? 1000000 : static_cast<int>(depth));
    if (!VykPlatform::ListFolderTree(Utf8(dir), d, visit))
        return false;

    CHostMetaData* r = new CHostMetaData(L"directoryListing", argv[0]);
    r->AppendAttribute(L"entries", wxString::FromUTF8(listing.entries.data(), listing.entries.size()));
    r->AppendAttribute(L"searchString", pattern);
    result.GetHostMetaDatas().AddChild(r);
    result.SetCommandVersion(2);
    return true;
}

bool GetHmdFileInfo(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    if (argc < 1)
        return false;
    for (int i = 0; i < argc; ++i) {
        const std::string path = Utf8(argv[i]);
        VykPlatform::FileStatus st;
        // A path without a status is skipped, and so is one that is neither folder nor regular
        // file; the other paths are still answered.
        if (!VykPlatform::GetFileStatus(path, VykPlatform::Links::Follow, st))
            continue;
        const bool folder = (st.mode & 0x4000) != 0 && st.IsFolder();
        const bool file = st.IsRegular();
        if (!folder && !file)
            continue;
        CHostMetaData* r = new CHostMetaData(L"fileInfo", argv[i]);
        r->AppendAttribute(L"type", folder ? L"directory" : L"file");
        r->AppendAttribute(L"lastAccess", MillisText(st.accessed.seconds));
        r->AppendAttribute(L"lastModified", MillisText(st.modified.seconds));
        // Where the file system records no birth time, the time of the last status change takes
        // its place.
        r->AppendAttribute(L"created", MillisText(st.hasBirth ? st.born.seconds : st.changed.seconds));
        VykPlatform::FileStatus again;
        // Size and mode come from a second look at the file and are both left out if it has
        // vanished since the first.
        if (VykPlatform::GetFileStatus(path, VykPlatform::Links::Follow, again)) {
            r->AppendAttribute(L"size", wxString::Format("%llu", static_cast<unsigned long long>(again.size)));
            r->AppendAttribute(L"mode", wxString::Format("%#o", again.mode));
        }
        // The system has no short names: the short form is the full path itself.
        wxFileName full(argv[i]);
        full.MakeAbsolute();
        wxString fullPath = full.GetFullPath();
        // The name of a folder given as "/tmp" is parsed like a file name, so the separator is
        // added here; the full form "/tmp/" then differs from the argument and is reported.
        if (folder && !fullPath.EndsWith(wxString(wxFileName::GetPathSeparator())))
            fullPath += wxFileName::GetPathSeparator();
        if (fullPath.CmpNoCase(argv[i]) != 0)
            r->AppendAttribute(L"shortName", fullPath);
        // A symbolic link stands in for a shell shortcut.
        std::string target;
        // The status calls followed the link, so the attributes above describe its target, while
        // this one gives the path stored in the link.
        if (VykPlatform::ReadSymlink(path, target))
            r->AppendAttribute(L"linkTo", FromSystem(target));
        if (file)
            AddVersionResource(*r, path);
        result.GetHostMetaDatas().AddChild(r);
    }
    result.SetCommandVersion(2);
    return true;
}

bool GetHmdListenPorts(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    bool detailed = false;
    for (int i = 0; i < argc; ++i)
        if (argv[i] == L"detailed")
            detailed = true;
    std::vector<CConnectionTableEntryEx> tcp4, udp4;
    std::vector<CConnectionTableEntryExV6> tcp6, udp6;
    GetTcpTable(detailed, tcp4, tcp6);
    GetUdpTable(detailed, udp4, udp6);
    // Sorting fixes which of several endpoints with one key comes first and so becomes the record
    // that the others are merged into.
    std::stable_sort(tcp4.begin(), tcp4.end());
    std::stable_sort(tcp6.begin(), tcp6.end());
    std::stable_sort(udp4.begin(), udp4.end());
    std::stable_sort(udp6.begin(), udp6.end());
    std::vector<CHostMetaData*> made;
    made.reserve(tcp4.size() + tcp6.size() + udp4.size() + udp6.size());
    auto make = [&made](CHostMetaData* r) {
        // Drops the null that ListenPortRecord returns for an endpoint without a usable address.
        // The vector only borrows space for the pointers; AddListenPort takes over each record.
        if (r)
            made.push_back(r);
    };
    for (const auto& e : tcp4)
        make(ListenPortRecord(e, L"tcp", false));
    for (const auto& e : tcp6)
        make(ListenPortRecord(e, L"tcp", true));
    for (const auto& e : udp4)
        make(ListenPortRecord(e, L"udp", false));
    for (const auto& e : udp6)
        make(ListenPortRecord(e, L"udp", true));
    // Taken in the record order (stable: records of one key keep the order they were made in,
    // so merging gives what merging in the endpoints' order gives) the records mostly go to
    // the end of the list.
    std::stable_sort(made.begin(), made.end(), [](const CHostMetaData* a, const CHostMetaData* b) {
        return a->CmpTypeAndIdentifier(b->GetType(), b->GetIdentifier()) < 0;
    });
    for (CHostMetaData* r : made)
        AddListenPort(result, r);
    result.SetCommandVersion(2);
    return true;
}

} // namespace VykCore
