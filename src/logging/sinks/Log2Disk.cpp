#include "logging/sinks/Log2Disk.h"
#include "common/IDomain.h"
#include "common/FileUtil.h"
#include "logging/sinks/LogFormatter.h"
#include "logging/LogGrabber.h"
#include "platform/AppendFile.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Sleep.h"
#include "threadMgr/Runnable.h"
#include <atomic>
#include <cerrno>
#include <mutex>

namespace VykCore {

namespace {

const uint32_t kSettingsIntervalMs = 60000;
const uint64_t kMiB = 1024 * 1024;
const int kRenameAttempts = 300;
const uint32_t kRenameWaitMs = 100;
// Longest base name: room is left for "-err", "-NN" and ".log" within a file name.
const size_t kMaxNameLength = 200;
// Most characters of collected records kept while the file cannot be written.
const size_t kMaxCapture = 65536;

std::atomic<uint64_t> s_lostRecords{0};

// The process-wide rotation lock: only ever tried, never waited for.
std::recursive_mutex s_rotationLock;
// Counts rotations: a descriptor opened before the last one names an older file.
std::atomic<uint64_t> s_rotations{0};

std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

// Why name cannot be the base name of the log files; empty when it can.
wxString RefusalOfName(const wxString& name)
{
    if (name.length() > kMaxNameLength) return "longer than 200 characters";
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUniChar c = *it;
        if (c == '/' || c == '\\') return "a path separator";
        if (c == 0) return "a NUL character";
        if (c < 0x20 || c == 0x7f) return "a control character";
    }
    if (name.Contains("..")) return "\"..\"";
    if (name == ".") return "\".\"";
    return wxString();
}

// The name as a report shows it: control characters and backslashes escaped, so that a
// hostile name cannot break or forge lines.
wxString Escaped(const wxString& name)
{
    wxString out;
    for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
        const wxUniChar c = *it;
        if (c < 0x20 || c == 0x7f || c == '\\')
            out += wxString::Format("\\x%02x", unsigned(c.GetValue()));
        else
            out += c;
    }
    return out;
}

wxString Numbered(const wxString& base, int n)
{
    return n == 0 ? base : base + wxString::Format("-%02d", n);
}

// The errors for which a rename is retried: access denied, busy, text file busy.
bool RenameMayPass(int error)
{
    return error == EACCES || error == EBUSY || error == ETXTBSY;
}

// Worker threads take a target of this kind when they start.
wxLog* NewLog2Disk(CRunnable*)
{
    return new CLog2Disk;
}

const bool s_hookInstalled = [] {
    RunnableHooks hooks = GetRunnableHooks();
    hooks.newLogTarget = NewLog2Disk;
    SetRunnableHooks(hooks);
    return true;
}();

} // namespace

CLog2Disk::CLog2Disk() : m_formatter(new CLogFormatter)
{
    (void)s_hookInstalled;
    delete SetFormatter(m_formatter);   // the base made a default one
    GetSettings(true);
}

CLog2Disk::~CLog2Disk()
{
    CloseFiles();
}

void CLog2Disk::CloseFiles()
{
    for (int& fd : m_fds) {
        if (fd >= 0) VykPlatform::CloseFile(fd);
        fd = -1;
    }
}

uint64_t CLog2Disk::LostRecords()
{
    return s_lostRecords.load();
}

wxString CLog2Disk::FilePath(bool errorFile) const
{
    if (m_folder.empty()) return wxString();
    return m_folder + "/" + m_logName + (errorFile ? "-err" : "") + ".log";
}

void CLog2Disk::GetSettings(bool force)
{
    if (!force) {
        const uint32_t now = VykPlatform::TickCount();
        if (m_lastSettingsRead != 0 && uint32_t(now - m_lastSettingsRead) <= kSettingsIntervalMs) return;
        m_lastSettingsRead = now ? now : 1;
    }
    // Files are opened afresh after every read, so that a file moved away by others is left.
    CloseFiles();
    IDomain* dom = IDomain::Current();
    if (!dom) return;
    // Records made while reading are collected, written after the next line.
    CLogGrabber grab(m_capture);

    bool flag = false;
    m_background = dom->Get("app.background", flag) && flag;
    m_sensitive.SetHideSensitiveDetails(!(dom->Get("vyk.log.sensitive", flag) && !flag));

    // The base name: a plain name; an empty or missing one is the default.
    std::string text;
    wxString name = dom->Get("app.log.name", text) ? wxString::FromUTF8(text.data(), text.size()) : wxString();
    wxString refusal;
    if (name.empty() && !text.empty()) {
        refusal = "bytes that are not UTF-8";
        name = wxString(text.data(), wxConvISO8859_1, text.size());
    } else {
        if (name.empty()) name = "vy_agent";
        refusal = RefusalOfName(name);
    }
    if (!refusal.empty()) {
        if (name != m_refusedName)
            wxLogError("Log name \"%s\" refused: it holds %s; keeping \"%s\"", Escaped(name), refusal, m_logName);
        m_refusedName = name;
        name = m_logName;
    }
    // "<app.path.work>/diag"; empty without a work folder (taking it logs nothing).
    const wxString folder = dom->GetPluginWorkdirWx(m_logFolder);
    if (name != m_logName || folder != m_folder) {
        m_logName = name;
        m_folder = folder;
        m_paths[0].clear();
        m_paths[1].clear();
    }
    EnsureFolder();

    int64_t number = 0;
    if (dom->Get("vyk.log.maxSize", number) && number >= 1 && number <= 100) m_maxSize = int(number);
    if (dom->Get("vyk.log.maxFiles", number) && number >= 2 && number <= 100) m_maxFiles = int(number);

    if (dom->Get("vyk.log.format", text)) {
        const wxString format = wxString::FromUTF8(text.data(), text.size());
        wxString why;
        if (format != m_formatter->GetFormat() && !m_formatter->SetFormat(format, &why)) {
            if (format != m_refusedFormat) wxLogError("Log format refused: %s; keeping the current one", why);
            m_refusedFormat = format;
        }
    }
}

bool CLog2Disk::EnsureFolder()
{
    if (m_folder.empty()) return false;
    const std::string folder = Utf8(m_folder);
    if (VykPlatform::IsFolder(folder.c_str())) return true;
    int error = 0;
    if (!VykPlatform::MakeFolders(folder, &error)) return false;
    // A failure is logged: both callers collect what is logged here for the file.
    SecureFileOrDirectory(m_folder);
    return true;
}

void CLog2Disk::Echo(const wxString& text)
{
    if (m_background || text.empty()) return;
    if (!m_echo.empty()) m_echo += '\n';
    m_echo += text;
}

void CLog2Disk::Forward(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    const bool busy = m_busy;
    m_busy = true;
    wxLog* self = wxLog::SetThreadActiveTarget(nullptr);
    wxLog::OnLog(level, msg, info);
    wxLog::SetThreadActiveTarget(self);
    m_busy = busy;
}

void CLog2Disk::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    if (m_busy) return;
    GetSettings(false);
    // Formats the line and writes it (DoLogTextAtLevel).
    if (!m_folder.empty()) wxLog::DoLogRecord(level, msg, info);
    // The echo (and, without a file, the record itself) goes where records of a thread without
    // a target of its own go: to the main thread's target, which the host flushes.
    if (m_folder.empty() || !m_background) {
        wxString masked;
        Forward(level, m_sensitive.HideSensitiveDetails(msg, masked) ? masked : msg, info);
    }
    if (m_folder.empty() && !m_capture.empty()) {
        // Without a file, what the settings read reported goes along with the record.
        wxString masked;
        Forward(wxLOG_Error, m_sensitive.HideSensitiveDetails(m_capture, masked) ? masked : m_capture, info);
        m_capture.clear();
    }
    if (!m_echo.empty()) {
        wxString echo;
        echo.swap(m_echo);
        wxLogRecordInfo own(__FILE__, __LINE__, __func__, nullptr);
        own.timestampMS = info.timestampMS;
        own.threadId = info.threadId;
        Forward(wxLOG_Message, echo, own);
    }
}

void CLog2Disk::DoLogTextAtLevel(wxLogLevel level, const wxString& msg)
{
    if (m_busy) return;
    m_busy = true;
    wxString masked;
    const wxString& line = m_sensitive.HideSensitiveDetails(msg, masked) ? masked : msg;
    WriteAndRotate(line, false);
    if (level < wxLOG_Warning) WriteAndRotate(line, true);
    m_busy = false;
}

bool CLog2Disk::WriteAndRotate(const wxString& line, bool errorFile)
{
    // Records made meanwhile (the settings read, the folder's creation, the rotation) are
    // collected by a grabber around each of those steps, never re-entering this target.
    GetSettings(false);
    if (m_folder.empty()) return false;

    // One write: a report of what was lost before, the line, the records collected.
    std::string& bytes = m_bytes;
    bytes.clear();
    if (m_lostSinceWrite != 0) {
        wxString report = wxString::Format("%llu log record(s) could not be written: %s",
                                           (unsigned long long)m_lostSinceWrite, m_lostReason);
        bytes += Utf8(report);
        bytes += '\n';
    }
    const wxScopedCharBuffer utf8 = line.utf8_str();
    bytes.append(utf8.data(), utf8.length());
    bytes += '\n';
    if (!m_capture.empty()) {
        // Records collected meanwhile are masked like any line.
        wxString masked;
        bytes += Utf8(m_sensitive.HideSensitiveDetails(m_capture, masked) ? masked : m_capture);
        bytes += '\n';
    }
    const size_t captured = m_capture.length();

    // The descriptor is kept between records while the file stays what it was: same path, no
    // rotation since it was opened, still in its folder. A line written to a file that was
    // removed meanwhile is written again to a new one.
    std::string& file = m_paths[errorFile ? 1 : 0];
    if (file.empty()) file = Utf8(FilePath(errorFile));
    int& fd = m_fds[errorFile ? 1 : 0];
    uint64_t& opened = m_openedAt[errorFile ? 1 : 0];
    if (fd >= 0 && opened != s_rotations.load()) {
        VykPlatform::CloseFile(fd);
        fd = -1;
    }
    int error = 0;
    uint64_t size = 0;
    bool written = false;
    for (int attempt = 0; attempt < 2 && !written; ++attempt) {
        if (fd < 0) {
            {
                CLogGrabber grab(m_capture);
                EnsureFolder();
            }
            opened = s_rotations.load();
            fd = VykPlatform::OpenAppend(file.c_str(), 0600, &error);
            if (fd < 0) break;
        }
        bool removed = false;
        written = VykPlatform::AppendOnce(fd, bytes.data(), bytes.size(), &size, &error, &removed) && !removed;
        if (!written) {
            VykPlatform::CloseFile(fd);
            fd = -1;
            if (!removed) break;
            error = ENOENT;
        }
    }
    if (written) {
        m_lostSinceWrite = 0;
        m_capture.erase(0, captured);
        if (!m_capture.empty() && m_capture[0] == '\n') m_capture.erase(0, 1);
    } else {
        s_lostRecords.fetch_add(1);
        const wxString reason =
            wxString::Format("unable to write %s: %s", FilePath(errorFile), VykPlatform::FileErrorText(error));
        if (m_lostSinceWrite == 0 || reason != m_lostReason) Echo(wxString("Log record lost: ") + reason);
        ++m_lostSinceWrite;
        m_lostReason = reason;
        // What waits for the file is bounded: the oldest collected records go first.
        if (m_capture.length() > kMaxCapture) m_capture.erase(0, m_capture.length() - kMaxCapture);
    }

    if (written && size > 0 && size / kMiB >= uint64_t(m_maxSize)) {
        CLogGrabber grab(m_capture);
        Rotate(m_logName + (errorFile ? "-err" : ""));
    }

    // The echo of what rotating produced (kept for the file as well); the record itself is
    // echoed by DoLogRecord.
    if (m_capture.length() > 0 && written) {
        wxString masked;
        Echo(m_sensitive.HideSensitiveDetails(m_capture, masked) ? masked : m_capture);
    }
    return written;
}

void CLog2Disk::Rotate(const wxString& base)
{
    std::unique_lock<std::recursive_mutex> lock(s_rotationLock, std::try_to_lock);
    if (!lock.owns_lock()) return;   // another thread rotates: go on appending
    // Another thread may have rotated since our write: only a file still too large rotates.
    uint64_t size = 0;
    const std::string current = Utf8(m_folder + "/" + base + ".log");
    if (!VykPlatform::FileSizeAt(current.c_str(), &size) || size / kMiB < uint64_t(m_maxSize)) return;

    IDomain* dom = IDomain::Current();
    CloseFiles();
    struct Count {
        ~Count() { s_rotations.fetch_add(1); }
    } count;   // also after a rotation that stopped half-way
    for (int h = m_maxFiles - 1; h >= 1; --h) {
        const wxString from = m_folder + "/" + Numbered(base, h - 1) + ".log";
        const wxString to = m_folder + "/" + Numbered(base, h) + ".log";
        const std::string source = Utf8(from), target = Utf8(to);
        if (!VykPlatform::PathExists(source.c_str())) continue;
        for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
            int error = 0;
            if (VykPlatform::RenamePath(source.c_str(), target.c_str(), &error)) break;
            if (!RenameMayPass(error) || attempt == kRenameAttempts) {
                // Reported once until a rotation succeeds: every record tries again.
                const wxString report =
                    wxString::Format("Unable to rename %s to %s: %s", from, to, VykPlatform::FileErrorText(error));
                if (report != m_rotationError) wxLogError("%s", report);
                m_rotationError = report;
                return;   // the files stay as the last rename left them
            }
            if (attempt == 1 && !m_background) {
                const wxString note = wxString::Format(
                    "Unable to rename %s to %s due to errno %d (%s). File is likely in use by another "
                    "process/thread. Retrying for up to %u seconds.",
                    from, to, error, VykPlatform::FileErrorText(error), 30u);
                Echo(note);
            }
            if (dom) {
                if (dom->ShouldExit(kRenameWaitMs)) return;
            } else {
                VykPlatform::SleepMs(kRenameWaitMs);
            }
        }
    }
    m_rotationError.clear();
}

} // namespace VykCore
