/*
 * Installs the crash handler, writes dumps on demand, and reports the most recent crash dump. The
 * path, event source and dump kind given to InitCrashHandler are kept by the platform layer;
 * CoreDump and CrashHappened read them back from there, so installation has to come first for
 * their results to reflect those settings. CrashHappened weighs the dump at the installed path
 * against the one GetSystemCrashDump finds through the registry, and reports the newer.
 */
#include "msw/CrashHandler.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/CrashDump.h"
#include "platform/Env.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include <string>
#include <vector>

namespace VykCore {

namespace {
const char kCrashControl[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\CrashControl";

// %NAME% replaced by the environment variable's value; unknown names stay as they are.
std::string ExpandEnvironment(const std::string& in)
{
    // Scans left to right and does not look again at inserted values, so a percent sign inside a
    // variable's value is never expanded.
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        const size_t start = in.find('%', i);
        if (start == std::string::npos) break;
        const size_t end = in.find('%', start + 1);
        if (end == std::string::npos) break;
        out += in.substr(i, start - i);
        std::string value;
        const std::string name = in.substr(start + 1, end - start - 1);
        if (!name.empty() && VykPlatform::GetEnv(name.c_str(), value)) {
            out += value;
            i = end + 1;
        } else {
            out += in.substr(start, end - start);
            // Resumes at the closing percent sign, not after it, because it may open the next
            // name. With only B set, "%A%B%" first yields "%A" and then the value of B.
            i = end;
        }
    }
    // Adds what follows the last pair, including a lone percent sign with no partner.
    return out + in.substr(i);
}

// The status of a regular file (links followed); false when it cannot be read or is no file.
bool RegularFileStatus(const std::string& path, VykPlatform::FileStatus& status)
{
    return VykPlatform::GetFileStatus(path, VykPlatform::Links::Follow, status) && status.IsRegular();
}

// Modification time in whole seconds of a regular file; false when it cannot be read.
bool ModifiedSeconds(const std::string& path, time_t& seconds)
{
    VykPlatform::FileStatus status;
    if (!RegularFileStatus(path, status)) return false;
    seconds = time_t(status.modified.seconds);
    return true;
}
} // namespace

void InitCrashHandler(const wxString& dumpPath, const wxString& eventSource, bool fullDump)
{
    int error = 0;
    const std::string path(dumpPath.utf8_str());
    if (!VykPlatform::InstallCrashHandler(path, std::string(eventSource.utf8_str()), fullDump, &error)) {
        VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8((unsigned long)error, "Unable to install the crash handler for %s",
                                                      path.c_str()));
        return;
    }
    if (fullDump && wxLog::GetVerbose()) VYK_LOG(wxLOG_Info, "full dump is specified");
}

// Success and failure both come back as text for the user; there is no separate status. The event
// source and dump kind are those of the installed handler, while the path is the caller's own.
wxString CoreDump(const wxString& path)
{
    int error = 0;
    const std::string p(path.utf8_str());
    if (p.empty()) return "Unable to create mini-dump file.";
    if (!VykPlatform::WriteDumpNow(p, VykPlatform::InstalledEventSource(), VykPlatform::InstalledFullDump(), &error))
        return DoSysErrStringUtf8((unsigned long)error, "Unable to create file %s", p.c_str());
    VYK_LOG(wxLOG_Debug, "Application crash dump written to %s", path);
    return wxString::Format("Mini-dump written to %s", path);
}

bool GetSystemCrashDump(wxDateTime& when, wxArrayString& files)
{
    // The outputs are set only just before returning true, so a failed lookup leaves when and
    // files as they were.
    VykPlatform::RegistryKey key;
    uint64_t enabled = 0;
    if (!key.Open(kCrashControl) || !key.GetNumber("CrashDumpEnabled", enabled)) return false;
    std::string text;
    // With 2 the registry names one dump file; with 3 it names a folder whose newest dump is
    // taken. Any other value means there is no dump to report.
    if (enabled == 2) {
        if (!key.GetText("DumpFile", text)) return false;
        const std::string file = ExpandEnvironment(text);
        time_t t = 0;
        if (!ModifiedSeconds(file, t)) return false;
        files.Add(wxString::FromUTF8(file));
        when.Set(t);
        return true;
    }
    if (enabled != 3 || !key.GetText("MinidumpDir", text)) return false;
    // Trailing slashes are cut because one is added before each file name below: "/dumps//"
    // becomes "/dumps". A bare "/" is kept.
    std::string folder = ExpandEnvironment(text);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // A listing that fails part way still offers what it read; one that cannot start reads nothing.
    std::vector<VykPlatform::FolderEntry> entries;
    VykPlatform::ListFolder(folder, entries);
    std::string best;
    time_t bestTime = 0;
    for (const VykPlatform::FolderEntry& e : entries) {
        const std::string& name = e.name;
        // The length test also protects the substr below, whose start would wrap around for a name
        // under 4 characters.
        if (name.empty() || name[0] == '.' || name.size() < 4) continue;   // hidden files are not listed
        const std::string ext = name.substr(name.size() - 4);
        if (ext != ".dmp" && ext != ".DMP") continue;
        // The name before the extension must have at least 13 characters: "013124-12345-01.dmp"
        // has 15 and passes, "MEMORY.DMP" has 6 and is skipped.
        if (name.size() - 4 <= 12) continue;
        time_t t = 0;
        const std::string full = folder + "/" + name;
        if (!ModifiedSeconds(full, t)) continue;
        // Starting from 0 with a strict comparison, the first listed of equally new files is kept,
        // and a file dated 0 or earlier is not chosen.
        if (t > bestTime) {
            bestTime = t;
            best = full;
        }
    }
    if (best.empty()) return false;
    files.Add(wxString::FromUTF8(best));
    when.Set(bestTime);
    return true;
}

bool CrashHappened(wxDateTime& when, wxArrayString& files)
{
    const std::string agentPath = VykPlatform::InstalledDumpPath();
    VykPlatform::FileStatus st;
    bool agent = false;
    time_t agentTime = 0;
    int64_t agentMs = 0;
    if (!agentPath.empty() && RegularFileStatus(agentPath, st)) {
        agent = true;
        agentTime = time_t(st.modified.seconds);
        // The milliseconds are kept for the reported time only; the comparison with the system
        // dump uses whole seconds.
        agentMs = st.modified.seconds * 1000 + st.modified.nanoseconds / 1000000;
    }
    wxDateTime systemTime((time_t)0);
    // The system's result is gathered apart, so that its path does not reach the caller when the
    // agent's dump is the newer one.
    wxArrayString systemFiles;
    const bool system = GetSystemCrashDump(systemTime, systemFiles);
    if (!agent && !system) return false;
    // Within the same second the agent's dump wins: an agent dump at 100.2 s is preferred to a
    // system dump at 100.9 s, since both count as 100.
    if (system && systemTime.GetTicks() > agentTime) {
        when = systemTime;
        files = systemFiles;
    } else {
        when = wxDateTime(wxLongLong(agentMs));
        files.Add(wxString::FromUTF8(agentPath));
    }
    return true;
}

} // namespace VykCore
