// Programs run with captured output, process lookups and ending processes.
#include "msw/SysUtilWindows.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/SysErrString.h"
#include "common/SysUtil.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "common/Utf8Text.h"

namespace VykCore {

namespace {

constexpr size_t kOutputBuffer = 4096;
// Largest undecoded remainder carried over to the next read. As half of kOutputBuffer it leaves at
// least 2048 bytes of free space in the buffer.
constexpr size_t kMaxPending = 2048;
constexpr uint32_t kOutputGraceMs = 1000;

// Bytes that DecodeUtf8 rejects are dropped as a whole block; output keeps what it already had.
void AppendDecoded(const char* bytes, size_t n, wxString& output)
{
    if (n == 0) return;
    wxString text;
    if (VykCore::DecodeUtf8(bytes, n, text)) output += text;
}

std::string Utf8Of(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// The worker of GetProcess and GetProcesses.
bool getProcesses(const wxString& imagePath, std::list<ProcessInfo>& processes, unsigned int timeoutMs, bool all)
{
    const long long start = TimeNowMillis();
    // A timeout of 0xFFFFFFFF switches the deadline off, and the sum below is then not used. With
    // a start at 10000 and a timeout of 500, the walk gives up at the first entry examined after
    // 10500.
    const bool limited = timeoutMs != 0xFFFFFFFFu;
    const long long deadline = start + static_cast<long long>(timeoutMs);
    const size_t before = processes.size();

    const std::string wanted = Utf8Of(imagePath);
    // Program paths of processes are absolute: any other text names none, no walk needed.
    if (wanted.empty() || wanted[0] != '/') return !processes.empty();
    std::vector<VykPlatform::ProcessEntry> entries;
    uint32_t err = 0;
    if (!VykPlatform::ListProcesses(entries, &err)) {
        VYK_LOG(wxLOG_Error, "CreateToolhelp32Snapshot() failed (error %#lx)", static_cast<unsigned long>(err));
        return !processes.empty();
    }
    for (const VykPlatform::ProcessEntry& e : entries) {
        const long long now = TimeNowMillis();
        if (limited && now > deadline) {
            VYK_LOG(wxLOG_Error, "Timeout after %lld msec", now - start);
            // Only what this call appended goes; the caller's own entries stay.
            while (processes.size() > before) processes.pop_back();
            return false;
        }
        if (e.pid == 0) continue;
        std::string path;
        // A process whose path cannot be read is passed over rather than ending the search. The
        // comparison is byte for byte, so case matters.
        if (VykPlatform::ProcessImagePath(e.pid, path) != 0 || path.empty() || path != wanted) continue;
        processes.push_back(ProcessInfo{e.pid, e.ppid});
        if (!all) break;
    }
    return !processes.empty();
}

} // namespace

// Spawns the program, drains its output until the pipe ends or the bound is passed, then waits for
// the exit with waitMs. The result reflects the exit alone: true needs an exit with code 0.
// Trouble while reading is reported through error and errorText, so a caller has to look at both.
bool Execute(const wxString& program, const wxString& arguments, wxString& output, unsigned long& error,
             wxString& errorText, unsigned long waitMs)
{
    error = 0;
    output.clear();
    errorText.clear();

    const std::string path = Utf8Of(program);
    std::vector<std::string> argv;
    argv.push_back(path);
    for (std::string& a : VykPlatform::SplitArguments(Utf8Of(arguments))) argv.push_back(std::move(a));

    // Paired with profiler_running(), which has to be called on the early return after a failed
    // spawn as well as at the end.
    profiler_blockexternal();
    VykPlatform::ChildProcess child;
    int sysErr = 0;
    const uint32_t rc = VykPlatform::SpawnProcess(path, argv, true, child, &sysErr);
    if (rc != 0) {
        error = rc;
        errorText = DoSysErrStringUtf8(static_cast<unsigned long>(sysErr), "CreateProcess('%s') failed", path.c_str());
        profiler_running();
        return false;
    }

    char buffer[kOutputBuffer];
    size_t pending = 0;
    size_t taken = 0;   // bytes read from the pipe, never more than kExecuteMaxOutput + 1
    bool tooMuch = false;
    uint32_t readError = 0;
    // A program that leaves a process running in the background with its output ends the
    // output when it ends itself, after a second without more.
    VykPlatform::ChildOutputReader reader(child.outputFd, child.pid, kOutputGraceMs);
    for (;;) {
        size_t got = 0;
        // One byte beyond the bound tells that there is more.
        size_t room = kOutputBuffer - pending;
        // taken is at most kExecuteMaxOutput whenever the loop gets here, so room stays at least 1
        // and no read is asked for zero bytes.
        if (room > kExecuteMaxOutput + 1 - taken) room = kExecuteMaxOutput + 1 - taken;
        readError = reader.Read(buffer + pending, room, got);
        // The normal end of the output arrives here too, as kErrorBrokenPipe; the check after the
        // loop tells it from a real failure.
        if (readError != 0) break;
        if (got == 0) continue;
        pending += got;
        taken += got;
        // The limit on room makes the surplus exactly one byte, so keep starts at the index of
        // that byte. If C3 A9 straddles the bound, buffer[keep] is A9, a continuation byte; keep
        // steps back to C3 and the whole character is left out.
        if (taken > kExecuteMaxOutput) {
            // The output is kept up to the bound, without the character the bound falls in.
            size_t keep = pending - (taken - kExecuteMaxOutput);
            while (keep > 0 && (static_cast<unsigned char>(buffer[keep]) & 0xC0) == 0x80) --keep;
            AppendDecoded(buffer, keep, output);
            // With nothing pending, the AppendDecoded after the loop adds nothing.
            pending = 0;
            tooMuch = true;
            break;
        }
        // Everything before the start of the last character is decoded; that character (even
        // an ASCII one) waits for the next read, so a character split across writes stays whole.
        for (size_t i = pending - 1; i >= 1; --i) {
            // Bytes 61 62 C3 split at index 2: "ab" is decoded and C3 moves to the front. When A9
            // arrives, index 1 is a continuation byte and both bytes wait; a following 78 at index
            // 2 then releases C3 A9 as one character.
            if ((static_cast<unsigned char>(buffer[i]) & 0xC0) != 0x80) {
                AppendDecoded(buffer, i, output);
                std::memmove(buffer, buffer + i, pending - i);
                pending -= i;
                break;
            }
        }
        // What is left is one byte followed by continuation bytes only. A UTF-8 character has at
        // most four bytes, so a remainder this long is malformed, and flushing it keeps the buffer
        // from filling up and leaving no room to read.
        if (pending > kMaxPending) {
            AppendDecoded(buffer, pending, output);
            pending = 0;
        }
    }
    if (tooMuch) {
        error = VykPlatform::WinErrorFromErrno(EFBIG);
        errorText = DoSysErrStringUtf8(EFBIG, "the output of '%s' exceeds %zu bytes, the rest was not read",
                                       path.c_str(), kExecuteMaxOutput);
    } else if (readError != VykPlatform::kErrorBrokenPipe) {
        error = readError;
        errorText = DoSysErrStringUtf8(0, "ReadFile on pipe failed");
    }
    // The last character was still held back for a further read; now that none follows, it is
    // decoded as it stands.
    AppendDecoded(buffer, pending, output);
    // The pipe is closed before the wait because reading may have stopped at the bound: a child
    // that keeps writing then gets a failed write instead of blocking on a full pipe.
    VykPlatform::ClosePipe(child.outputFd);

    int exitCode = -1;
    const VykPlatform::WaitResult waited = VykPlatform::WaitChild(child.pid, static_cast<uint32_t>(waitMs), exitCode);
    profiler_running();
    return waited == VykPlatform::WaitResult::Exited && exitCode == 0;
}

// Returns the process id, or -1 when nothing was started. The child is detached instead of waited
// for, so its exit code is not reported here.
long AsyncExecute(const wxString& commandLine)
{
    const std::string line = Utf8Of(commandLine);
    const std::vector<std::string> argv = VykPlatform::SplitCommandLine(line);
    VykPlatform::ChildProcess child;
    int sysErr = 0;
    const uint32_t rc = argv.empty() ? VykPlatform::kErrorFileNotFound
                                     : VykPlatform::SpawnProcess(argv[0], argv, false, child, &sysErr);
    if (rc != 0) {
        // An empty command line never reaches SpawnProcess and leaves sysErr at 0, so error number
        // 2 is used for the message.
        VYK_LOG(wxLOG_Error, "%s",
                DoSysErrStringUtf8(static_cast<unsigned long>(sysErr ? sysErr : 2),
                                   "AsyncExecuteLua() - CreateProcess('%s') failed.", line.c_str()));
        return -1;
    }
    VykPlatform::DetachChild(child.pid);
    return child.pid;
}

bool KillProcess(unsigned long processId, int exitCode, unsigned long* lastError)
{
    (void)exitCode;
    // The range check comes before the cast, which would otherwise cut the id down to 32 bits:
    // 0x100000001 would end process 1.
    const uint32_t rc = processId > 0xFFFFFFFFul ? VykPlatform::kErrorInvalidParameter
                                                 : VykPlatform::TerminateProcessById(static_cast<uint32_t>(processId));
    if (lastError) *lastError = rc;
    return rc == 0;
}

bool GetProcessPath(unsigned long processId, wxString& path)
{
    if (processId > 0xFFFFFFFFul) return false;
    std::string p;
    if (VykPlatform::ProcessImagePath(static_cast<uint32_t>(processId), p) != 0) return false;
    path = wxString::FromUTF8(p.data(), p.size());
    return true;
}

bool GetProcess(const wxString& imagePath, ProcessInfo& info, unsigned int timeoutMs)
{
    // Starting from an empty list, a true result guarantees that front() exists. The search stops
    // at the first match, and info is untouched on failure.
    std::list<ProcessInfo> found;
    if (!getProcesses(imagePath, found, timeoutMs, false)) return false;
    info = found.front();
    return true;
}

bool GetProcesses(const wxString& imagePath, std::list<ProcessInfo>& processes, unsigned int timeoutMs)
{
    return getProcesses(imagePath, processes, timeoutMs, true);
}

unsigned long GetProcessCount(const wxString& name)
{
    VYK_TRACE("SysUtilWindows", "l_GetProcessCount %s", name);
    std::vector<VykPlatform::ProcessEntry> entries;
    // A failed listing gives 0, the same as no match. Names are compared without regard to case.
    if (!VykPlatform::ListProcesses(entries)) return 0;
    unsigned long n = 0;
    for (const VykPlatform::ProcessEntry& e : entries)
        if (wxString::FromUTF8(e.name.data(), e.name.size()).IsSameAs(name, false)) ++n;
    return n;
}

bool IsProcessRunning(const wxString& name)
{
    VYK_TRACE("SysUtilWindows", "l_IsProcessRunning %s", name);
    const std::string wanted = Utf8Of(name);
    std::vector<VykPlatform::ProcessEntry> entries;
    // A failed listing reads as not running. The name has to match exactly, including case.
    if (!VykPlatform::ListProcesses(entries)) return false;
    for (const VykPlatform::ProcessEntry& e : entries)
        if (e.name == wanted) return true;
    return false;
}

} // namespace VykCore
