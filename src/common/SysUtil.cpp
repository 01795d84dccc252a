/*
 * Wraps the platform layer for clocks, pid files, process image paths and the processor count,
 * keeping no state. The pid file functions are a pair: the reader takes the leading digits and
 * ignores the line end the writer adds. Failures come back as plain values, and only the image
 * lookup logs them.
 */
#include "common/SysUtil.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/HostNames.h"
#include "platform/Process.h"
#include "platform/fksec/Privilege.h"
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>

namespace VykCore {

unsigned int SystemTickCount()
{
    // Measure intervals by unsigned subtraction, which survives the wrap: from 0xFFFFFFF0 to 0x10
    // is 32 ms.
    return static_cast<unsigned int>(VykPlatform::MonotonicMillis() & 0xFFFFFFFFu);
}

long long TimeNowMillis()
{
    return VykPlatform::WallClockMillis();
}

bool WritePidFile(const wxString& path)
{
    return WriteThisPidToFile((unsigned long)VykPlatform::CurrentProcessId(), path);
}

bool WriteThisPidToFile(unsigned long pid, const wxString& path)
{
    if (pid == 0) return true;
    const std::string p(path.utf8_str());
    if (p.empty()) return false;
    VykPlatform::FileStatus st;
    // When no status can be had, for example because the file does not exist yet, the write
    // decides.
    if (VykPlatform::GetFileStatus(p, VykPlatform::Links::Refuse, st) && !st.IsRegular())
        return false;   // a link or anything but a file
    const std::string text = std::to_string(pid) + "\r\n";
    return VykPlatform::WriteFileAtomic(p.c_str(), text.data(), text.size(), 0644, VykPlatform::Existing::Replace);
}

unsigned long ReadPidFile(const wxString& path)
{
    std::string data;
    const std::string p(path.utf8_str());
    if (p.empty() || !VykPlatform::ReadWholeFile(p.c_str(), data, 4096, VykPlatform::Links::Refuse)) return 0;
    size_t i = 0;
    while (i < data.size() && std::isspace((unsigned char)data[i])) ++i;
    unsigned long long n = 0;
    size_t digits = 0;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
        n = n * 10 + unsigned(data[i] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is.
        if (n > 0xFFFFFFFFull) return 0;   // no process has such an id
    }
    // Text after the digits is ignored: "12abc" gives 12, while "-5" gives 0.
    return digits ? (unsigned long)n : 0;
}

wxString GetCommandLineW(unsigned long pid)
{
    // The debug privilege lets the image of another user's process be read; it is enabled for
    // this call only and put back as it was.
    std::unique_ptr<VykPlatform::fksec::priv> debug;
    bool wasEnabled = false;
    try {
        debug.reset(new VykPlatform::fksec::priv("SeDebugPrivilege"));
        // The result is kept as the earlier state and handed back to set below.
        wasEnabled = debug->enable();
    } catch (const VykPlatform::fksec::ex&) {
        debug.reset();   // not held: the lookup runs with the rights there are
    }
    std::string image;
    // A pid beyond 32 bits gets an error at once, because the cast would turn 4294967297 into
    // process 1.
    const uint32_t error = pid > 0xFFFFFFFFul ? 87u : VykPlatform::ProcessImagePath(uint32_t(pid), image);
    const bool found = error == 0;
    if (debug) {
        try {
            // A failure to restore is swallowed so that it does not replace the lookup's result.
            debug->set(wasEnabled);
        } catch (const VykPlatform::fksec::ex&) {
        }
    }
    if (!found) {
        VYK_LOG(wxLOG_Error, "%s", DoSysErrStringUtf8((unsigned long)error, "Error retrieving process handle for PID %lu", pid));
        return wxString();
    }
    return wxString::FromUTF8(image.c_str());
}

int GetNumberOfCores()
{
    // An unknown count becomes 1, so callers can divide by the result.
    const unsigned n = VykPlatform::ProcessorCount();
    return n ? int(n) : 1;
}

} // namespace VykCore
