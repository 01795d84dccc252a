/*
 * Records a file or folder for deletion at the next restart and tells whether the process is
 * elevated. DeleteOnReboot checks that the path names the kind of entry its ending promises, makes
 * it absolute, moves it aside if asked, and last hands the resulting name to Schedule, which
 * appends it to the registry list. The move comes first because the list must hold the name the
 * entry will have at the restart. Errors come back as Windows codes.
 */
#include "msw/SysUtilWindows.h"
#include "logging/Log.h"
#include "platform/FileSystem.h"
#include "platform/Errors.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/SysFacts.h"
#include <cerrno>
#include <cstdio>
#include <string>

namespace VykCore {

const char* const kPendingFileRenameKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char* const kPendingFileRenameValue = "PendingFileRenameOperations";

bool IsCurrentProcessElevated()
{
    return VykPlatform::ProcessIsElevated();
}

namespace {
std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd;
    // Without a current folder the path goes back as given, still relative.
    if (!VykPlatform::CurrentFolder(cwd)) return path;
    return cwd + "/" + path;
}

uint32_t Schedule(const std::string& target)
{
    VykPlatform::RegistryKey key;
    VykPlatform::SystemError err{0, 0, std::string()};
    if (!key.Open(kPendingFileRenameKey, VykPlatform::RegOpen::Create, &err)) return err.code;
    VykPlatform::RegValue v;
    std::vector<std::string> pending;
    // The list is read, extended and written back whole, so deletions already waiting are kept. A
    // missing value, or one of another type, counts as an empty list.
    if (key.GetValue(kPendingFileRenameValue, v) && v.type == VykPlatform::kRegMultiSz) pending = v.strings;
    pending.push_back(target);
    pending.push_back(std::string());   // no new name: delete
    if (!key.SetValue(kPendingFileRenameValue, VykPlatform::RegValue::MultiSz(pending), &err)) return err.code;
    return 0;
}
} // namespace

uint32_t DeleteOnReboot(const wxString& pathText, bool rename)
{
    std::string path(pathText.utf8_str());
    // The last character decides the kind expected: "/a/b/" has to be a folder and "/a/b" must not
    // be one.
    const bool folder = !path.empty() && path.back() == '/';
    VykPlatform::FileStatus st;
    if (path.empty() || !VykPlatform::GetFileStatus(path, VykPlatform::Links::Refuse, st) ||
        (folder ? !st.IsFolder() : st.IsFolder()))
        return VykPlatform::kErrorPathNotFound;
    const std::string absolute = Absolute(path);
    std::string target = absolute;
    if (rename) {
        // Slashes are cut for the rename and put back for the record: "/a/b/" gives base "/a/b",
        // target "/a/b.old/" and to "/a/b.old".
        std::string base = absolute;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        target = base + ".old" + (folder ? "/" : "");
        std::string to = target;
        while (to.size() > 1 && to.back() == '/') to.pop_back();
        if (folder) {
            // A folder replaces an existing target only when that one is an empty folder.
            int err = 0;
            if (!VykPlatform::RenamePath(base, to, true, &err)) {
                const uint32_t code = VykPlatform::WinErrorFromErrno(err);
                VYK_LOG(wxLOG_Warning, "Unable to rename %s to %s. GetLastError(%d).", wxString::FromUTF8(absolute),
                        wxString::FromUTF8(target), int(code));
                return code;
            }
        } else {
            int err = 0;
            if (!VykPlatform::ReplaceFile(base.c_str(), to.c_str(), &err)) {
                const uint32_t code = VykPlatform::WinErrorFromErrno(err);
                VYK_LOG(wxLOG_Warning, "Unable to rename %s to %s. GetLastError(%d).", wxString::FromUTF8(absolute),
                        wxString::FromUTF8(target), int(code));
                return code;
            }
        }
    }
    if (const uint32_t code = Schedule(target)) {
        VYK_LOG(wxLOG_Warning, "Unable to delete %s when system restart. GetLastError(%d).", wxString::FromUTF8(target),
                int(code));
        return code;
    }
    return 0;
}

} // namespace VykCore
