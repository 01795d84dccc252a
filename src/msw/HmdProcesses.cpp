/*
 * Turns a snapshot of the running processes into metadata records, stopping early when a deadline
 * on the monotonic clock passes. The query first reads its timeout, then tries for one privilege
 * before the snapshot and a second after it; failing to get either does not stop it. The snapshot
 * gives each record its basic attributes, and a single reader, opened and closed per process, adds
 * path, owner, creation time and command line where they can be read. Owner ids become names
 * through the domain object of the calling thread, fetched once for the listing. A process that
 * cannot be opened still gets its record.
 */
#include "msw/HmdProcesses.h"
#include "common/Utf8Text.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/domain/Domain.h"
#include "common/HostCred.h"
#include "common/SysErrString.h"
#include "hmd/HostMetaData.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/fksec/Privilege.h"
#include "platform/fksec/fksec.h"

namespace VykCore {

namespace {

namespace fksec = VykPlatform::fksec;

const int64_t kDefaultDeadlineMs = 10000;
// Bytes of arguments read per process: enough for 1024 characters of any script.
const size_t kCommandLineBytes = 4096;
const size_t kCommandLineChars = 1024;

// UTF-8 with invalid sequences dropped, so that one stray byte in an argument does not
// cost the whole command line; a sequence cut at the end of the read is dropped too.
wxString LenientText(const std::string& bytes)
{
    // The strict conversion is tried first, and an empty result for non-empty input is taken as
    // its failure. The slower scan below runs just in that case.
    wxString out = TextFromUtf8(bytes);
    if (!out.empty() || bytes.empty()) return out;
    std::string clean;
    clean.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The high bits of the lead byte give the sequence length: 0x41 gives 1, 0xC3 (0xC3 >> 5
        // is 6) gives 2, 0xE2 (>> 4 is 14) gives 3 and 0xF0 (>> 3 is 30) gives 4. A stray
        // continuation byte such as 0x80 gives 0 and is skipped.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len && i + len <= bytes.size()) {
            // The lead byte promises a length but says nothing of the bytes after it, so the
            // candidate is converted on its own and kept if that yields text.
            const wxString one = wxString::FromUTF8(bytes.data() + i, len);
            if (!one.empty()) {
                clean.append(bytes, i, len);
                i += len;
                continue;
            }
        }
        // Steps over one byte, not the whole presumed sequence, so that a valid character right
        // behind a bad lead byte is still found: "a", 0xFF, "b" comes out as "ab".
        ++i;
    }
    return TextFromUtf8(clean);
}

void LogSystemError(uint32_t code, const char* text)
{
    // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
    VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(code, "%s", text));
}

// A privilege enabled for the length of a query; set back to its previous state at the end.
class HeldPrivilege {
public:
    explicit HeldPrivilege(const char* name) : m_name(name) {}
    // Returns the kit's error code, 0 on success.
    uint32_t Enable(std::string& text)
    {
        // The flag is set after enable() has returned, so a failure at either step leaves nothing
        // for Restore() to undo.
        try {
            m_priv.reset(new fksec::priv(m_name));
            m_previous = m_priv->enable();
            m_enabled = true;
            return 0;
        } catch (const fksec::ex& e) {
            text = e.what();
            m_priv.reset();
            // An exception may carry the code 0, which callers would read as success; it is
            // reported as 1 instead.
            return e.GetErrWin32() ? e.GetErrWin32() : 1;
        }
    }
    void Restore()
    {
        // May be called more than once: the flag is cleared before the attempt, so the destructor
        // does not repeat a restore that was made or that failed. The kit's exception is caught
        // here because this also runs from the destructor.
        if (!m_enabled) return;
        m_enabled = false;
        try {
            m_priv->set(m_previous);
        } catch (const fksec::ex& e) {
            LogSystemError(e.GetErrWin32(), "unable to restore old thread privileges.");
        }
    }
    ~HeldPrivilege() { Restore(); }

private:
    std::string m_name;
    std::unique_ptr<fksec::priv> m_priv;
    bool m_previous = false;
    bool m_enabled = false;
};

// "timeout=" followed by a decimal 32-bit signed number.
bool ParseTimeout(const wxString& text, long& value)
{
    // The whole text must be a number in the 32-bit range: "-1" passes, while "10s" fails on the
    // leftover "s" and "3000000000" on the range. The explicit bounds matter where long has 64
    // bits. On failure value is left untouched.
    const std::string s = text.utf8_string();
    if (s.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno || !end || *end || end == s.c_str() || v < INT32_MIN || v > INT32_MAX) return false;
    value = v;
    return true;
}

} // namespace

bool SetSePrivilege(const wchar_t* privilegeName, bool enable, bool* previousState)
{
    // A null name becomes an empty one, so it takes the same path as other names.
    const wxString name(privilegeName ? privilegeName : L"");
    try {
        fksec::priv p(name.utf8_string());
        const bool before = p.set(enable);
        // Written after the change has succeeded; on failure the caller's variable keeps its old
        // content.
        if (previousState) *previousState = before;
        return true;
    } catch (const fksec::ex& e) {
        VYK_LOG(wxLOG_Error, "%s",
                DoSysErrStringUtf8(e.GetErrWin32(), "unable to acquire %s", static_cast<const char*>(name.utf8_str())));
        return false;
    }
}

// Limits the text twice: the read stops at 4096 bytes, then the converted text is cut to 1024
// characters. A process with empty arguments gives true and an empty text, so callers who want to
// leave it out must test for that; on false, out is unchanged.
bool GetProcessCmdLine(const VykPlatform::ProcessReader& process, wxString& out)
{
    if (!process.IsOpen()) return false;
    std::string bytes;
    if (process.CommandLine(bytes, kCommandLineBytes) != 0) return false;
    out = LenientText(bytes);
    if (out.length() > kCommandLineChars) out.Truncate(kCommandLineChars);
    return true;
}

namespace {

// The owner of one process through the domain's name caches; without a domain, nothing.
bool ProcessOwner(CDom* dom, unsigned long pid, const VykPlatform::ProcessReader& process, wxString& ownerSid,
                  wxString& ownerName, wxString& groupSid, wxString& groupName)
{
    // Leaves before the outputs are cleared, so without a domain they keep what the caller had in
    // them.
    if (!dom) return false;
    const wxString key = wxString::Format("PID %lu", pid);
    ownerSid.clear();
    ownerName.clear();
    groupSid.clear();
    groupName.clear();
    uint32_t uid = 0, gid = 0;
    const uint32_t err = process.Owner(uid, gid);
    if (err != 0) {
        // Being denied access is an ordinary outcome for some processes and is not logged; other
        // errors are.
        if (err != VykPlatform::kErrorAccessDenied)
            VYK_LOG(wxLOG_Error, "%s",
                    DoSysErrStringUtf8(err, "failed to get security info for %s", static_cast<const char*>(key.utf8_str())));
        return false;
    }
    // Each id is first written as SID text, which is then the key for the name lookup. The group
    // is tried after the user has been resolved in full. A failure halfway can leave some outputs
    // filled, so they count only when the result is true.
    bool ok = HostCredToString(fksec::sid::User(uid), ownerSid) && dom->LookupUserId(key, ownerSid, ownerName);
    if (ok) ok = HostCredToString(fksec::sid::Group(gid), groupSid) && dom->LookupGroupId(key, groupSid, groupName);
    if (!ok) {
        VYK_LOG(wxLOG_Error, "couldn't resolve ownership of %s", key);
        return false;
    }
    return true;
}

CDom* CurrentDomain()
{
    CDom* dom = CDom::This();
    if (!dom) VYK_LOG(wxLOG_Error, "GetProcessInfo() - failed to get current domain object");
    return dom;
}

} // namespace

bool GetProcessInfo(unsigned long pid, const VykPlatform::ProcessReader& process, wxString& ownerSid,
                    wxString& ownerName, wxString& groupSid, wxString& groupName)
{
    return ProcessOwner(CurrentDomain(), pid, process, ownerSid, ownerName, groupSid, groupName);
}

bool GetHmdRunningProcesses(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    // The deadline runs on the monotonic clock; the log shows the wall clock's start and end.
    const int64_t wallStart = VykPlatform::WallClockMillis();
    const int64_t start = int64_t(VykPlatform::MonotonicMillis());
    int64_t deadline = start + kDefaultDeadlineMs;
    for (int i = 0; i < argc; ++i) {
        const wxString& a = argv[i];
        if (!a.StartsWith("timeout=")) continue;   // "detailed", "integrityFormat" and the rest change nothing
        const wxString number = a.Mid(8);
        long value = 0;
        if (!ParseTimeout(number, value)) {
            VYK_LOG(wxLOG_Warning, "GetHmdRunningProcesses query error timeout value (%s)", number);
            continue;
        }
        // Counted from the start of the query, not from the parsing: with start at 5000,
        // "timeout=3000" gives 8000. A negative number gives a deadline that is never passed. The
        // last valid timeout wins, and a malformed one leaves the deadline as it was.
        deadline = value >= 0 ? start + value : INT64_MAX;
        VYK_LOG(wxLOG_Info, "GetHmdRunningProcesses query timeout value (%ld) startTime= %lld, endTime=%lld", value,
                static_cast<long long>(wallStart),
                static_cast<long long>(value >= 0 ? wallStart + value : INT64_MAX));
    }

    // Both holders live in the function's scope, so an exception on the way still puts the
    // privileges back through their destructors.
    HeldPrivilege debug("SeDebugPrivilege");
    HeldPrivilege tcb("SeTcbPrivilege");
    std::string why;
    // Enabled ahead of the snapshot and the opening of processes. Without it the query goes on,
    // with fewer details where access is then denied.
    if (const uint32_t code = debug.Enable(why)) LogSystemError(code, "unable to acquire SeDebugPrivilege");

    std::vector<VykPlatform::ProcessSnapshotEntry> snapshot;
    uint32_t snapError = 0;
    if (!VykPlatform::SnapshotProcesses(snapshot, &snapError)) {
        // A failed snapshot adds no records, yet the query still sets its version and returns
        // true.
        LogSystemError(snapError, "CreateToolhelp32Snapshot() failed");
    } else {
        why.clear();
        const uint32_t code = tcb.Enable(why);
        // Not holding this privilege is expected and passes in silence; other failures are logged
        // without ending the query.
        if (code && code != fksec::kErrorNotAllAssigned)
            VYK_LOG(wxLOG_Error, "Couldn't enable SeTcbPrivilege:\n%ls", static_cast<const wchar_t*>(TextFromUtf8(why).wc_str()));
        const int64_t boot = VykPlatform::BootTimeSeconds();
        // One domain for the whole listing: a thread without one is told so once, not per process.
        CDom* dom = CurrentDomain();
        CHostMetaDatas& records = result.GetHostMetaDatas();
        VykPlatform::ProcessReader process;
        for (const VykPlatform::ProcessSnapshotEntry& e : snapshot) {
            const int64_t now = int64_t(VykPlatform::MonotonicMillis());
            // Tested before each process, so a slow one can overrun the deadline by its own
            // duration. Records already added stay in the result.
            if (now > deadline) {
                VYK_LOG(wxLOG_Error, "Timeout RunningProcesses after %lld msec", static_cast<long long>(now - start));
                break;
            }
            const wxString name = TextFromUtf8(e.name);
            std::unique_ptr<CHostMetaData> r(new CHostMetaData(
                L"runningProcess", FormatHmdProcessIdentifier(true, e.pid, name.wc_str())));
            r->AppendAttribute(L"threads", wxString::Format("%lu", static_cast<unsigned long>(e.threads)));
            r->AppendAttribute(L"process", name);
            r->AppendAttribute(L"pid", wxString::Format("%lu", static_cast<unsigned long>(e.pid)));
            r->AppendAttribute(L"parent", wxString::Format("%lu", static_cast<unsigned long>(e.ppid)));
            const uint32_t openError = process.Open(e.pid);
            if (openError == 0) {
                std::string path;
                if (process.ImagePath(path) == 0 && !path.empty()) r->AppendAttribute(L"path", TextFromUtf8(path));
                wxString userId, user, groupId, group;
                // The four owner attributes appear together or not at all, except that an empty
                // user name is left out.
                if (ProcessOwner(dom, e.pid, process, userId, user, groupId, group)) {
                    if (!user.empty()) r->AppendAttribute(L"user", user);
                    r->AppendAttribute(L"userId", userId);
                    r->AppendAttribute(L"groupId", groupId);
                    r->AppendAttribute(L"group", group);
                }
                int64_t created = 0;
                if (process.CreationTime(boot, created) == 0)
                    r->AppendAttribute(L"created", wxString::Format("%lld", static_cast<long long>(created)));
                wxString commandLine;
                if (GetProcessCmdLine(process, commandLine) && !commandLine.empty())
                    r->AppendAttribute(L"commandLine", commandLine);
                // The reader is reused for the next process, so it is closed before the loop goes
                // on.
                process.Close();
            } else if (e.pid != 0 && openError != VykPlatform::kErrorAccessDenied) {
                if (openError == VykPlatform::kErrorInvalidParameter)
                    VYK_LOG(wxLOG_Warning, "OpenProcess() for pid %lu (%.256s) failed", static_cast<unsigned long>(e.pid),
                            name);
                else
                    VYK_LOG(wxLOG_Error, "%s",
                            DoSysErrStringUtf8(openError, "OpenProcess() for pid %lu (%.256s) failed",
                                               static_cast<unsigned long>(e.pid), e.name.c_str()));
            }
            records.AddChild(r.release());
        }
    }
    result.SetCommandVersion(2);
    // Put back explicitly before returning; the destructors then find nothing left to do.
    debug.Restore();
    tcb.Restore();
    return true;
}

} // namespace VykCore
