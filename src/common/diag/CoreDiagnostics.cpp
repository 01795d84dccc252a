// The crash snapshot of the diag work folder.
#include "common/diag/CoreDiagnostics.h"
#include "platform/Clock.h"

#include <wx/convauto.h>
#include <wx/datetime.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include <openssl/crypto.h>
#include <memory>
#include <string>
#include <vector>

#include "common/diag/CrashRecord.h"
#include "common/domain/Domain.h"
#include "common/FileUtil.h"
#include "common/crypto/SymmKeyOp.h"
#include "logging/Log.h"
#include "msw/CrashHandler.h"
#include "platform/File.h"

namespace VykCore {

namespace {

const char* const kMask = "Diag.Core";
constexpr long long kCrashMaxAgeSeconds = 24 * 60 * 60;
constexpr unsigned kCrashEvent = 3700;
constexpr size_t kMaxRecordSize = 1 << 20;        // a crash record is a few lines
constexpr size_t kMaxCopySize = 64u << 20;         // configuration files
constexpr unsigned kOwnerOnly = 0600;

// An empty entry means that this snapshot file has no path in this process; users of the paths
// test for that and skip it.
struct SnapshotPaths {
    wxString files[3];
};

SnapshotPaths ComputeSnapshotPaths(CDom* dom)
{
    SnapshotPaths p;
    if (!dom) return p;
    const wxString diag = dom->GetPluginWorkdirWx("diag");
    if (diag.empty()) return p;
    p.files[0] = wxFileName(diag, "vyrconfig", "p7").GetFullPath();
    const wxString ini = dom->GetWxString("app.path.ini");
    // The copy keeps the ini file's own name: "/opt/x/agent.ini" becomes "agent.ini" in the diag
    // folder.
    if (!ini.empty()) p.files[1] = wxFileName(diag, wxFileName(ini).GetFullName()).GetFullPath();
    p.files[2] = wxFileName(diag, "sysFolder", "ini").GetFullPath();
    return p;
}

// The framework's global configuration file of the application.
wxString GlobalConfigFile(CDom* dom)
{
    const wxString app = dom->GetWxString("app.name");
    if (app.empty()) return wxString();
    return wxFileConfig::GetGlobalFileName(app);
}

// Writes the bytes as path, whole or not at all, owner-only.
bool WriteWhole(const wxString& path, const void* data, size_t size)
{
    int error = 0;
    if (VykPlatform::WriteFileAtomic(path.utf8_string().c_str(), data, size, kOwnerOnly, VykPlatform::Existing::Replace,
                                     &error))
        return true;
    VYK_LOG(wxLOG_Warning, "Unable to write %s: %s", path, wxString::FromUTF8(VykPlatform::FileErrorText(error)));
    return false;
}

// The bytes written into a memory stream.
std::string Bytes(const wxMemoryOutputStream& out)
{
    std::string bytes(size_t(out.GetSize()), '\0');
    if (!bytes.empty()) out.CopyTo(&bytes[0], bytes.size());
    return bytes;
}

// Copies a configuration file that exists (a missing one is skipped without a word).
void CopyWhenPresent(const wxString& from, const wxString& to)
{
    // Either path can be empty: without "app.path.ini" the domain gives no source, and snapshot
    // index 1 has no target.
    if (from.empty() || to.empty()) return;
    const std::string source = from.utf8_string();
    if (!VykPlatform::PathExists(source.c_str())) return;
    std::string content;
    int error = 0;
    if (!VykPlatform::ReadWholeFile(source.c_str(), content, kMaxCopySize, VykPlatform::Links::Follow, &error)) {
        VYK_LOG(wxLOG_Warning, "Unable to read %s: %s", from, wxString::FromUTF8(VykPlatform::FileErrorText(error)));
        return;
    }
    WriteWhole(to, content.data(), content.size());
}

// The crash time recorded in the record's text; 0 when there is none or it is not a number.
long long RecordedTime(const wxFileConfig& record)
{
    wxString text;
    // The key is looked up in the current group, so the record must stand at its root, as it does
    // fresh from ReadCrashRecord.
    if (!record.Read("time", &text)) return 0;
    text.Trim(true).Trim(false);
    long long value = 0;
    // The whole text has to be a number: "123x" gives 0, and the crash found then counts as new.
    if (text.empty() || !text.ToLongLong(&value, 10)) return 0;
    return value;
}

} // namespace

std::unique_ptr<wxFileConfig> ReadCrashRecord(const std::string& path, bool* readable)
{
    std::string text;
    const bool read = VykPlatform::ReadWholeFile(path.c_str(), text, kMaxRecordSize, VykPlatform::Links::Refuse);
    if (!read) text.clear();
    if (readable) *readable = read;
    wxLogNull quiet;   // a damaged record is read as far as it goes
    // The configuration is parsed from memory and bound to no file, so changes to it reach the
    // disk only through WriteCrashRecord.
    wxMemoryInputStream in(text.data(), text.size());
    return std::unique_ptr<wxFileConfig>(new wxFileConfig(in, wxConvAuto()));
}

bool WriteCrashRecord(wxFileConfig& record, const wxString& path)
{
    // Serialised in memory first, so a failed Save leaves the old record as it was.
    wxMemoryOutputStream out;
    if (!record.Save(out, wxConvUTF8)) return false;
    const std::string bytes = Bytes(out);
    if (!WriteWhole(path, bytes.data(), bytes.size())) return false;
    SecureFileOrDirectory(path, false);
    return true;
}

wxString GetCrashRecordFile(CDom* dom)
{
    if (!dom) return wxString();
    const wxString diag = dom->GetPluginWorkdirWx("diag");
    if (diag.empty()) return wxString();
    return wxFileName(diag, "lastCrash", "ini").GetFullPath();
}

wxString GetSnapshotFile(CDom* dom, int index)
{
    // The first call fixes the paths for the whole process. A null domain there would leave all
    // three empty for good, so callers test their domain before they ask.
    static const SnapshotPaths paths = ComputeSnapshotPaths(dom);
    if (index < 0 || index > 2) index = 0;
    return paths.files[index];
}

bool WriteEncryptedConfig(CDom* dom, wxOutputStream& out)
{
    if (!dom) return false;
    const wxString xml = dom->ConfigGetXmlWx("");
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    std::vector<char> plain(utf8.data(), utf8.data() + utf8.length());
    const bool ok = Crypt_SymmKeyOp_and_Cleanse(plain.data(), plain.size(), out, true, false, 2);
    // If the call fails, the plain text is overwritten here, before the vector gives its memory
    // back. OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that
    // is about to be freed.
    if (!ok && !plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// Goes from cheap tests to lasting effects: it leaves early when there is no crash, when the crash
// is too old or when it is already recorded. After that the order matters: the record first, then
// the snapshot files, and the event and the condition last, so that the manager is told once the
// files have been dealt with.
void CCoreDiagnostics::CheckForCrashAndSaveSnapshot(CDom* dom)
{
    if (!dom) return;
    const wxString recordPath = GetCrashRecordFile(dom);
    if (recordPath.empty()) {
        VYK_LOG(wxLOG_Warning, "No diag work folder: crash information not checked");
        return;
    }
    const std::string record = recordPath.utf8_string();

    wxDateTime when;
    wxArrayString files;
    if (!CrashHappened(when, files)) {
        VYK_TRACE(kMask, "No crash dumps found on this machine.");
        // With the record gone, AddCrashDump has no old dump files to pack.
        if (VykPlatform::PathExists(record.c_str())) VykPlatform::RemoveFile(record.c_str());
        return;
    }
    VYK_TRACE(kMask, "Detected crash information, checking if we should save snapshot files");
    const long long crash = static_cast<long long>(when.GetTicks());
    const long long now = static_cast<long long>(VykPlatform::WallClockMillis() / 1000);
    // The limit is inclusive: with now at 200000 the oldest time accepted is 200000 - 86400 =
    // 113600.
    if (!when.IsValid() || crash < now - kCrashMaxAgeSeconds) {
        VYK_TRACE(kMask, "Most recent crash is more than 24 hours old - ignoring it.");
        return;
    }

    // The record as it is (an unreadable or damaged one counts as empty).
    const std::unique_ptr<wxFileConfig> parsed = ReadCrashRecord(record);
    wxFileConfig& config = *parsed;
    // The recorded time makes this happen once per crash: a later start finds the same time and
    // stops here, which is why an equal time is not new.
    if (RecordedTime(config) >= crash) {
        VYK_TRACE(kMask, "Crash information is not new, not saving snapshot");
        return;
    }

    VYK_TRACE(kMask, "Saving crash information");
    config.Write("time", wxString::Format("%lld", crash));
    // Entries are numbered from 0, so writing one file over an older list of three would replace
    // entry 0 and leave 1 and 2 pointing at the old dumps.
    config.DeleteGroup("/Files");   // the files of an older crash do not stay beside the new ones
    for (size_t i = 0; i < files.GetCount(); ++i)
        config.Write(wxString::Format("/Files/%zu", i), files[i]);
    config.SetPath("/");
    // The work folder may not exist yet, and the snapshot files below go there too.
    VykPlatform::MakeFolders(dom->GetPluginWorkdirWx("diag").utf8_string());
    WriteCrashRecord(config, recordPath);

    bool bootstrap = false;
    // On bootstrap credentials the function ends with the record alone. Once that is in place, a
    // later run sees this crash as known and does not add the snapshot.
    if (dom->Get("app.ssl.usingBootstrapCreds", bootstrap) && bootstrap) return;

    // 0: the configuration, encrypted.
    const wxString snapshot = GetSnapshotFile(dom, 0);
    wxMemoryOutputStream encrypted;
    bool wrote = false;
    // The tests run from left to right, so nothing is encrypted without a target path. If any of
    // them or the write itself fails, wrote stays false and the file of an older crash is removed
    // below.
    if (!snapshot.empty() && WriteEncryptedConfig(dom, encrypted) && encrypted.IsOk()) {
        const std::string bytes = Bytes(encrypted);
        wrote = WriteWhole(snapshot, bytes.data(), bytes.size());
    }
    if (wrote) {
        VYK_TRACE(kMask, "Successfully wrote out encrypted config");
    } else {
        VYK_LOG(wxLOG_Warning, "Could not write out encrypted config as part of crash snapshot");
        // No snapshot of an older crash stands in for this one.
        if (!snapshot.empty()) VykPlatform::RemoveFile(snapshot.utf8_string().c_str());
    }
    // 1 and 2: copies of the configuration files.
    CopyWhenPresent(dom->GetWxString("app.path.ini"), GetSnapshotFile(dom, 1));
    CopyWhenPresent(GlobalConfigFile(dom), GetSnapshotFile(dom, 2));

    dom->DoAgentEventWriteUtf8(kCrashEvent, "%lld", crash);
    dom->ConditionRaise("vyk.HeartbeatNow");
}

} // namespace VykCore
