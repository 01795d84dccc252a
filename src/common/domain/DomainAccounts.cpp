// Statistics, plug-in work folders and files, and the account-name caches of a domain.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/HostCred.h"
#include "common/Utf8Text.h"
#include <mutex>

namespace VykCore {

namespace {

// Keeps a domain's named counters, builds the paths of plug-in folders and files, and turns
// account ids into names. The counters live in the domain's private body and are touched only
// under its statistics lock. Paths are joined from the work folder and names that pass
// IsPlainPathName, and an empty result means that no path could be built. Ids are first turned
// into text and then looked up in the body's user or group cache, a path GetSecurityInfo takes for
// both owner and group.
const char kSeparator = '/';

wxString FromUtf8(const std::string& s)
{
    // The explicit size keeps embedded NUL bytes; bytes that are not valid UTF-8 give an empty
    // string.
    return wxString::FromUTF8(s.data(), s.size());
}

// The work folder, or empty when it is not set. Nothing is logged: the log files take their
// folder from here.
std::string WorkFolder(const CDom& dom)
{
    std::string work;
    // Cleared on failure, so callers need to test only for an empty folder.
    if (!dom.Get("app.path.work", work)) work.clear();
    return work;
}

} // namespace

// ---- statistics --------------------------------------------------------------

bool CDom::StatAdd(const std::string& name, uint64_t delta)
{
    DomPrivateData* body = Body();
    std::lock_guard<std::recursive_mutex> lock(body->StatsLock());
    MapStringToUint64& stats = body->Stats();
    const wxString key = FromUtf8(name);
    // An unknown name starts at delta: adding 5 and then 3 gives 5, then 8. Search and update
    // share one lock, so no parallel addition is lost. The sum wraps past the 64-bit maximum.
    MapStringToUint64::iterator it = stats.find(key);
    if (it == stats.end())
        stats[key] = delta;
    else
        it->second += delta;
    return true;
}

bool CDom::StatSet(const std::string& name, uint64_t value)
{
    DomPrivateData* body = Body();
    std::lock_guard<std::recursive_mutex> lock(body->StatsLock());
    body->Stats()[FromUtf8(name)] = value;
    return true;
}

bool CDom::StatGet(const std::string& name, uint64_t& value) const
{
    DomPrivateData* body = Body();
    std::lock_guard<std::recursive_mutex> lock(body->StatsLock());
    MapStringToUint64& stats = body->Stats();
    MapStringToUint64::const_iterator it = stats.find(FromUtf8(name));
    // An unknown counter leaves value untouched, which sets it apart from a counter that stands at
    // 0.
    if (it == stats.end()) return false;
    value = it->second;
    return true;
}

bool CDom::StatClear(const std::string& name)
{
    DomPrivateData* body = Body();
    std::lock_guard<std::recursive_mutex> lock(body->StatsLock());
    // Removes the entry instead of zeroing it, so StatGet then returns false. An unknown name also
    // counts as success.
    body->Stats().erase(FromUtf8(name));
    return true;
}

bool CDom::StatGetAll(MapStringToUint64& out) const
{
    DomPrivateData* body = Body();
    out.clear();
    std::lock_guard<std::recursive_mutex> lock(body->StatsLock());
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // counting.
    out = body->Stats();
    return true;
}

// ---- plug-in folders ------------------------------------------------------------

bool CDom::IsPlainPathName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is needed to include the NUL byte, which would otherwise end the set. "a/b" is
    // refused, while "..a" passes.
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    return IsValidUtf8(name.data(), name.size());
}

std::string CDom::GetPluginWorkdir(const std::string& name) const
{
    if (!IsPlainPathName(name)) return std::string();
    std::string work = WorkFolder(*this);
    if (work.empty()) return work;
    // Both "/work" and "/work/" give "/work/name".
    if (work.back() != kSeparator) work += kSeparator;
    return work + name;
}

wxString CDom::GetPluginWorkdirWx(const wxString& name) const
{
    return FromUtf8(GetPluginWorkdir(name.utf8_string()));
}

std::string CDom::GetPluginFile(const std::string& name, const std::string& file) const
{
    if (!IsPlainPathName(file)) return std::string();
    const std::string folder = GetPluginWorkdir(name);
    if (folder.empty()) return folder;
    // The folder ends in a plain name, never in a separator, so one is always added here.
    return folder + kSeparator + file;
}

wxString CDom::GetPluginFileWx(const wxString& name, const wxString& file) const
{
    return FromUtf8(GetPluginFile(name.utf8_string(), file.utf8_string()));
}

// ---- account names --------------------------------------------------------------

bool CDom::LookupUserId(const wxString& object, const wxString& id, wxString& name)
{
    return Body()->UserCache().LookupId(object, id, name, false);
}

bool CDom::LookupGroupId(const wxString& object, const wxString& id, wxString& name)
{
    return Body()->GroupCache().LookupId(object, id, name, false);
}

bool CDom::LookupUserId(const wxString& object, const fksec::sid& id, wxString& idText, wxString& name)
{
    // Once the conversion succeeds, idText stays filled even if the name is not found and the call
    // returns false.
    if (!HostCredToString(id, idText)) return false;
    return LookupUserId(object, idText, name);
}

bool CDom::LookupGroupId(const wxString& object, const fksec::sid& id, wxString& idText, wxString& name)
{
    if (!HostCredToString(id, idText)) return false;
    return LookupGroupId(object, idText, name);
}

bool CDom::GetSecurityInfo(const wxString& object, const fksec::sd& sd, wxString& ownerId, wxString& ownerName,
                           wxString& groupId, wxString& groupName, wxString& descriptor, wxString& spare)
{
    (void)spare;
    // Owner and group are best effort: a failed conversion or lookup does not stop the call, and
    // only the descriptor's formatting decides the result.
    if (HostCredToString(sd.Owner(), ownerId)) LookupUserId(object, ownerId, ownerName);
    if (HostCredToString(sd.Group(), groupId)) LookupGroupId(object, groupId, groupName);
    return FormatSecurityDescriptor(object, &sd,
                                    fksec::kLabelSecurityInformation | fksec::kSaclSecurityInformation |
                                        fksec::kDaclSecurityInformation,
                                    descriptor);
}

bool CDom::FileGetSecurityInfo(const wxString& path, wxString& ownerId, wxString& ownerName, wxString& groupId,
                               wxString& groupName, wxString& descriptor, wxString& spare)
{
    fksec::sd sd;
    try {
        sd = fksec::sd::FromFile(path.utf8_string());
    } catch (const fksec::ex&) {
        // The exception ends here as false, before any output has been written.
        return false;
    }
    return GetSecurityInfo(path, sd, ownerId, ownerName, groupId, groupName, descriptor, spare);
}

} // namespace VykCore
