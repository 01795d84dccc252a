// The diagnostic package: the library's share of a support package, written into the
// script's zip stream.
#include "common/diag/CoreDiagnostics.h"
#include "platform/Clock.h"
#include "common/WallClockDate.h"

#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/diag/CrashRecord.h"
#include "common/domain/Domain.h"
#include "common/GlobalConfig.h"
#include "common/SysErrString.h"
#include "hmd/HostMetaData.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "msw/HmdProcesses.h"
#include "msw/HmdRegistry.h"
#include "platform/File.h"
#include "platform/LocalPipe.h"
#include "platform/Process.h"
#include "platform/Sleep.h"
#include "threadMgr/Runnable.h"
#include "zip/ZipOutputStream.h"

namespace VykCore {

namespace {

const char* const kMask = "Diag.Core";
// Applies to each log separately, so the three logs are asked for at most 15000 events together.
constexpr int kEventLogMaxObjects = 5000;
constexpr int kConnectTries = 1800;        // 100 ms apart: 3 minutes
constexpr int kExitPolls = 300;            // 100 ms apart: 30 seconds
// Limits each single wait for data, not the report as a whole: a tool that keeps writing may take
// longer.
constexpr int32_t kPipeReadTimeoutMs = 60000;
const char* const kSystemInfoTool = "msinfo32";
const char* const kSystemInfoCategories =
    "+Resources+ComponentsNetwork+SWEnv-SWEnvJobs-SWEnvNetConn-SWEnvLoadedModules-SWEnvProgramGroup-SWEnvOLEReg";

// An error message with the system code and its text, logged at level 1.
void LogSystemError(const char* text, unsigned long code)
{
    VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8(code ? code : EIO, "%s", text));
}

// The errno behind a Windows code of a pipe or process call, for the error text.
unsigned long ErrnoOf(const VykPlatform::PipeError& e)
{
    return e.sysErrno ? static_cast<unsigned long>(e.sysErrno) : EIO;
}

// The zip stream takes its content from an input stream, so the XML is first written out in memory
// and then read back from there.
bool AddXml(CZipOutputStream& zip, XMLObject& xml, const wxString& name, const wxString& subfolder)
{
    wxMemoryOutputStream out;
    xml.ToXML(out);
    wxMemoryInputStream in(out);
    return zip.AddFromStream(in, true, name, subfolder);
}

// Callback for CRunnable::ThreadForeach; user is the wxString that AddThreads collects in. A
// thread without a name still gets its own empty line, so the number of lines matches the number
// of threads visited.
void CollectThreadName(CRunnable* thread, void* user)
{
    const char* name = thread ? thread->GetThreadName() : nullptr;
    wxString& text = *static_cast<wxString*>(user);
    text += wxString::FromUTF8(name ? name : "");
    text += "\n";
}

// The read end of the system report's pipe as a stream; the stream closes the pipe end.
class PipeInputStream : public wxInputStream {
public:
    // Takes over the descriptor: the caller must not close it as well.
    PipeInputStream(int fd, const CDom* dom) : m_fd(fd), m_dom(dom) {}
    ~PipeInputStream() override { VykPlatform::LocalPipeClose(m_fd); }

protected:
    // Turns the polled pipe into a blocking stream. A positive count is passed on at once, a
    // negative one ends the stream, and zero means nothing has arrived yet, so it waits and tries
    // again. wxInputStream callers learn the reason for a 0 return from m_lasterror, which is why
    // it is set on each of those paths.
    size_t OnSysRead(void* buffer, size_t size) override
    {
        for (;;) {
            VykPlatform::PipeError err;
            const long got = VykPlatform::LocalPipeRead(m_fd, buffer, size, err);
            if (got > 0) return size_t(got);
            if (got < 0) {
                // Code 109 is taken as the normal end of the report, any other code as a read
                // error.
                m_lasterror = err.code == 109 ? wxSTREAM_EOF : wxSTREAM_READ_ERROR;
                return 0;
            }
            // Asked only when no data is there, before a wait that can last 60 seconds.
            if (m_dom && m_dom->ShouldExit(0)) {
                m_lasterror = wxSTREAM_READ_ERROR;
                return 0;
            }
            const VykPlatform::PipeWaitResult w =
                VykPlatform::LocalPipeWait(m_fd, false, nullptr, kPipeReadTimeoutMs, err);
            if (w != VykPlatform::PipeWaitResult::Ready) {
                m_lasterror = wxSTREAM_READ_ERROR;
                return 0;
            }
        }
    }

private:
    int m_fd;
    const CDom* m_dom;
};

} // namespace

wxString GetSystemConfigFolder()
{
    // The name "vyk" only serves to get a full path, whose file part GetPath drops. On Linux, for
    // example, "/etc/vyk.conf" gives "/etc".
    return wxFileName(wxFileConfig::GetGlobalFileName("vyk")).GetPath();
}

// The text "dump,,PROC, SYSI" gives 1 + 2 + 8 = 11: case does not matter and the empty piece
// matches nothing, but " SYSI" keeps its leading space and so is not recognised.
uint32_t CCoreDiagnostics::ParseCodes(const wxString& codes)
{
    uint32_t flags = kBase;
    wxStringTokenizer pieces(codes, ",", wxTOKEN_RET_EMPTY_ALL);
    while (pieces.HasMoreTokens()) {
        const wxString piece = pieces.GetNextToken();
        if (piece.CmpNoCase("DUMP") == 0) flags |= kDump;
        else if (piece.CmpNoCase("IDFL") == 0) flags |= kIdfl;
        else if (piece.CmpNoCase("PROC") == 0) flags |= kProc;
        else if (piece.CmpNoCase("SAPI") == 0) flags |= kSapi;
        else if (piece.CmpNoCase("SYSI") == 0) flags |= kSysi;
    }
    return flags;
}

CCoreDiagnostics::CCoreDiagnostics(const wxString& codes, CZipOutputStream* stream)
    : m_stream(stream), m_flags(ParseCodes(codes)), m_dom(CDom::This())
{
}

// Walks a fixed table of parts. A part that returns false is merely traced and the next one still
// runs; a failed stream or a shutdown ends the loop. The null test here covers the parts as well:
// they use m_stream without asking, so calling one directly needs a stream.
bool CCoreDiagnostics::Collect()
{
    VYK_TRACE(kMask, "Collect()");
    if (!m_stream) return true;
    struct Part {
        // Wider than the flags, so that -1 can mark a part that runs whatever the codes say
        // without clashing with a 32-bit mask.
        int64_t mask;
        const char* name;
        bool (CCoreDiagnostics::*run)();
    };
    // The order counts: the base content packs the snapshot files, and the crash dump part may
    // delete them afterwards. With the two swapped, the snapshot would be gone before it was
    // packed.
    static const Part parts[] = {
        {kBase, "Base content", &CCoreDiagnostics::AddBaseContent},
        {kProc, "Processes", &CCoreDiagnostics::AddProcesses},
        {-1, "Threads", &CCoreDiagnostics::AddThreads},
        {kIdfl | kSapi, "Windir files", &CCoreDiagnostics::AddWindirFiles},
        {kSysi, "System info", &CCoreDiagnostics::AddSystemInfo},
        {kDump, "Crash dump", &CCoreDiagnostics::AddCrashDump},
    };
    for (const Part& part : parts) {
        // One shared bit is enough: the text "SAPI" gives flags 17, and 17 & 20 = 16 selects the
        // part with mask kIdfl | kSapi.
        if (part.mask != -1 && (uint32_t(part.mask) & m_flags) == 0) continue;
        if (!(this->*part.run)()) VYK_TRACE(kMask, "Error collecting core diag info for %s", part.name);
        if (!m_stream->IsGood()) {
            VYK_LOG(wxLOG_Warning, "Diag output stream error");
            break;
        }
        if (m_dom && m_dom->ShouldExit(0)) {
            VYK_LOG(wxLOG_Warning, "Aborting core diagnostics collection");
            break;
        }
    }
    return true;
}

bool CCoreDiagnostics::AddBaseContent()
{
    // Without a domain there is no diag folder (and the snapshot paths are not to be fixed
    // from nothing).
    if (!m_dom) return true;
    for (int i = 0; i < 3; ++i) {
        const wxString file = GetSnapshotFile(m_dom, i);
        // An index without a path, such as 1 when the domain names no ini file, is passed over and
        // does not fail the part.
        if (file.empty()) continue;
        if (!m_stream->AddFromLocalFile(file, false, "Snapshot", true)) return false;
    }
    const wxString diag = m_dom->GetPluginWorkdirWx("diag");
    if (diag.empty()) return true;
    VykPlatform::MakeFolders(diag.utf8_string());
    const wxString trace = wxFileName(diag, "vyk", "trace").GetFullPath();
    profiler_dump(static_cast<const char*>(trace.mb_str()));
    // The result is not used, so a trace that cannot be added does not make the base content fail.
    m_stream->AddFromLocalFile(trace, false, "logs", true);
    return true;
}

bool CCoreDiagnostics::AddThreads()
{
    wxString text = "vy_agent threads:\n-----------------\n";
    CRunnable::ThreadForeach(&CollectThreadName, &text);
    return m_stream->AddFromString(text, "AgentThreads.txt");
}

bool CCoreDiagnostics::AddProcesses()
{
    CHostMetaDataQueryResult result;
    if (!GetHmdRunningProcesses(result, 0, nullptr)) return false;
    return AddXml(*m_stream, result.GetHostMetaDatas(), "RunningProcesses.xml", wxEmptyString);
}

bool CCoreDiagnostics::AddWindirFiles()
{
    const wxString folder = GetSystemConfigFolder();
    if (folder.empty()) {
        VYK_LOG(wxLOG_Error, "Unable to get the Windows directory!");
        return false;
    }
    if (!(m_flags & kSapi)) return true;
    if (!m_stream->AddFromLocalFile(wxFileName(folder, "setupapi", "log").GetFullPath(), true, "Windows", true))
        return false;
    int major = 0;
    wxGetOsVersion(&major);
    // Windows from version 6 on keeps its setup logs in the inf folder, split into
    // setupapi.app.log and setupapi.dev.log; for older versions the single file above is all there
    // is.
    if (major < 6) return true;
    // Going through wxFileName drops a separator at the end of folder, so exactly one stands
    // before "inf".
    const wxString inf = wxFileName(folder, wxEmptyString).GetPath() + wxFileName::GetPathSeparator() + "inf";
    for (const char* name : {"setupapi.app", "setupapi.dev"})
        if (!m_stream->AddFromLocalFile(wxFileName(inf, name, "log").GetFullPath(), true, "Windows", true))
            return false;
    return true;
}

// Collects two independent things: the recent events of three logs by query, then the report that
// msinfo32 writes into a pipe. The result speaks for the report alone; a log that cannot be
// queried is left out without failing the part.
bool CCoreDiagnostics::AddSystemInfo()
{
    long hours = 24;
    if (wxConfigBase* config = GetGlobalConfig(true)) hours = config->ReadLong("Diagnostic/WindowsEventHours", 24);
    // A configured value of 0 or less turns the event logs off; the system report is still made.
    if (hours > 0) {
        const wxDateTime since = WallClockDateTime().Subtract(wxTimeSpan::Hours(hours));
        // This is the CIM datetime form that the query compares with: 14 digits down to the
        // second, a fraction, and an offset from UTC in minutes. The offset is written as zero, so
        // the time has to be formatted in UTC.
        const wxString sinceText = since.Format("%Y%m%d%H%M%S.000000-000", wxDateTime::UTC);
        for (const char* log : {"Application", "Security", "System"}) {
            const wxString args[3] = {
                "root\\cimv2",
                wxString::Format("select * from Win32_NTLogEvent where Logfile = '%s' and TimeGenerated > '%s'", log,
                                 sinceText),
                wxString::Format("maxObject=%d", kEventLogMaxObjects),
            };
            CHostMetaDataQueryResult result;
            if (!GetHmdWmiData(result, 3, args)) continue;
            AddXml(*m_stream, result, wxString::Format("%s-Log.xml", log), "Windows");
        }
    }

    // The system report arrives through a pipe that the tool writes.
    const std::string pipeName =
        "\\\\.\\pipe\\vyk-" + std::to_string(static_cast<long long>(VykPlatform::WallClockMillis() / 1000)) + ".nfo";
    VYK_TRACE(kMask, "Creating pipe '%s' to receive msinfo32 output", wxString::FromUTF8(pipeName));
    VykPlatform::PipeError err;
    std::string socketPath;
    // First instance only: a pipe of this name that exists already is not taken over.
    if (VykPlatform::LocalPipeSocketPath(pipeName, socketPath, err, true) &&
        VykPlatform::PathExists(socketPath.c_str())) {
        // No call has failed at this point, so the error is filled in by hand to be logged like a
        // failed listen.
        err.code = 231;
        err.sysErrno = EADDRINUSE;
        LogSystemError("3005|CreateNamedPipe|", ErrnoOf(err));
        return false;
    }
    const int listener = VykPlatform::LocalPipeListen(pipeName, 1, err);
    if (listener < 0) {
        LogSystemError("3005|CreateNamedPipe|", ErrnoOf(err));
        return false;
    }
    // From here on each return closes the listener and removes its socket file, including the one
    // after a failed start of the tool. A file left behind would make the existence test above
    // refuse that name.
    struct ListenerCleanup {
        int fd;
        std::string path;
        ~ListenerCleanup()
        {
            VykPlatform::LocalPipeClose(fd);
            if (!path.empty()) VykPlatform::RemoveFile(path.c_str());
        }
    } cleanup{listener, socketPath};

    const wxString params = wxString::Format("/nfo \"%s\" /categories %s", wxString::FromUTF8(pipeName),
                                             kSystemInfoCategories);
    VYK_TRACE(kMask, "Running %s %s", kSystemInfoTool, params);
    // By convention the first argument is the program's own name; the split parameters follow it.
    std::vector<std::string> argv{kSystemInfoTool};
    for (const std::string& a : VykPlatform::SplitArguments(params.utf8_string())) argv.push_back(a);
    VykPlatform::ChildProcess child;
    int spawnErrno = 0;
    if (VykPlatform::SpawnProcess(kSystemInfoTool, argv, false, child, &spawnErrno) != 0) {
        LogSystemError("3005|ShellExecuteEx(msinfo32)|", spawnErrno ? unsigned(spawnErrno) : unsigned(ENOENT));
        return false;
    }

    bool ok = false;
    VYK_TRACE(kMask, "Waiting up to 3 minutes for a connection from msinfo32 on the named pipe");
    int connection = -1;
    int tries = 0;
    // Accept does not wait, so it is polled: code 232 means that nobody has connected yet, and any
    // other error ends the loop. 1800 tries with 100 ms between them make up the 3 minutes, and a
    // shutdown is noticed at the next try.
    for (; tries < kConnectTries; ++tries) {
        if (m_dom && m_dom->ShouldExit(0)) break;
        connection = VykPlatform::LocalPipeAccept(listener, err);
        if (connection >= 0) break;
        if (err.code != 232) {
            LogSystemError("3005|ConnectNamedPipe|", ErrnoOf(err));
            break;
        }
        VykPlatform::SleepMs(100);
    }
    if (connection < 0) {
        VYK_LOG(wxLOG_Error, "!2001!Timed out waiting for a connection from msinfo32");
    } else {
        // The two zeros in the format turn tries into milliseconds: a connection after 12 pauses
        // reads as 1200.
        VYK_TRACE(kMask, "Got connected after %d00 msec", tries);
        // Lives until the end of this block, so our end of the pipe is closed before the wait for
        // the tool begins.
        PipeInputStream in(connection, m_dom);
        ok = m_stream->AddFromStream(in, false, "msinfo.nfo", "Windows");
        // Nobody reads the report any more, so the tool is ended now rather than after the 30
        // seconds allowed below.
        if (!ok) VykPlatform::TerminateProcessById(uint32_t(child.pid));
    }

    VYK_TRACE(kMask, "Waiting for msinfo32 to exit.");
    int exitCode = 0;
    // Also reached without a connection: the tool then has 300 * 100 = 30000 ms to end by itself
    // before it is terminated.
    const VykPlatform::WaitResult waited = VykPlatform::WaitChild(child.pid, kExitPolls * 100, exitCode);
    if (waited == VykPlatform::WaitResult::TimedOut)
        VykPlatform::TerminateProcessById(uint32_t(child.pid));
    else if (waited == VykPlatform::WaitResult::Failed)
        LogSystemError("3005|GetExitCodeProcess|", unsigned(ECHILD));
    return ok;
}

// Packs the dump files that CheckForCrashAndSaveSnapshot listed in the record, then uses the list
// up. Each early return leaves the record and the snapshot files in place, so that a later package
// can try again.
bool CCoreDiagnostics::AddCrashDump()
{
    VYK_TRACE(kMask, "AddCrashDump() - checking for saved crash data.");
    if (!m_dom) return true;
    const wxString recordPath = GetCrashRecordFile(m_dom);
    const std::string recordFile = recordPath.utf8_string();
    if (recordFile.empty() || !VykPlatform::PathExists(recordFile.c_str())) return true;
    VYK_TRACE(kMask, "Found saved crash data.");
    bool readable = false;
    const std::unique_ptr<wxFileConfig> parsed = ReadCrashRecord(recordFile, &readable);
    if (!readable) return false;
    wxFileConfig& record = *parsed;

    bool allFitted = true;
    // (Entering a group makes it: ask first.)
    const bool hasFiles = record.HasGroup("/Files");
    if (hasFiles) record.SetPath("/Files");
    wxString key;
    long index = 0;
    std::vector<wxString> files;
    // The paths are gathered first, which lets the record return to its root before the group is
    // deleted.
    for (bool more = hasFiles && record.GetFirstEntry(key, index); more; more = record.GetNextEntry(key, index))
        files.push_back(record.Read(key, wxString()));
    record.SetPath("/");
    for (const wxString& file : files) {
        if (!m_stream->AddFromLocalFile(file, false, "CrashDump", true)) return false;
        if (allFitted) {
            uint64_t size = 0;
            const wxULongLong s = wxFileName::GetSize(file);
            // A file whose size cannot be read counts as 0 bytes and so does not keep the record
            // from being used up.
            if (s != wxInvalidSize) size = s.GetValue();
            if (size > m_stream->GetMaxFileSize()) allFitted = false;
        }
    }
    // One file above the stream's size limit is enough to keep the whole list and the snapshot for
    // a later package.
    if (!allFitted) return true;

    // A record without files is left as it stands (nothing in it to consume).
    if (hasFiles && record.DeleteGroup("/Files")) WriteCrashRecord(record, recordPath);
    for (int i = 0; i < 3; ++i) {
        const wxString file = GetSnapshotFile(m_dom, i);
        // The snapshot belongs to the crash just packed, so it goes together with the list.
        if (!file.empty()) VykPlatform::RemoveFile(file.utf8_string().c_str());
    }
    return true;
}

} // namespace VykCore
