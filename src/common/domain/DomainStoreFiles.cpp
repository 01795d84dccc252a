// The making of the domain's database files: each is built in a file of its own beside its
// place and put there whole, so that a process killed at any point leaves either no file or a
// finished one. The files hold secrets (the wrapped database key, the events): owner-only.
#include "common/domain/DomainStores.h"
#include "logging/Log.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include <cerrno>

namespace VykCore {

namespace {

const unsigned kOwnerOnly = 0600;
const char* const kJournals[] = {"-journal", "-wal", "-shm"};

bool JournalBeside(const std::string& path)
{
    for (const char* suffix : kJournals)
        if (VykPlatform::PathExists((path + suffix).c_str())) return true;
    return false;
}

void RemoveWithJournals(const std::string& path)
{
    VykPlatform::RemoveFile(path.c_str());
    for (const char* suffix : kJournals) VykPlatform::RemoveFile((path + suffix).c_str());
}

} // namespace

bool BuildDatabaseFile(const std::string& path, bool replace, const std::function<bool(const std::string&)>& build,
                       std::string& error)
{
    // Only this function makes the file below, and only ever puts it in place finished: what
    // is there now is the leftover of an attempt that was interrupted.
    const std::string temp = path + ".creating";
    RemoveWithJournals(temp);
    int problem = 0;
    // The empty file SQLite then fills: created owner-only, so that its journals are too
    // (SQLite gives them the mode of their database).
    if (!VykPlatform::WriteFileAtomic(temp.c_str(), "", 0, kOwnerOnly, VykPlatform::Existing::Replace, &problem)) {
        error = "cannot create " + temp + ": " + VykPlatform::FileErrorText(problem);
        return false;
    }
    if (!build(temp)) {
        RemoveWithJournals(temp);
        if (error.empty()) error = "cannot build " + temp;
        return false;
    }
    if (JournalBeside(temp)) {
        RemoveWithJournals(temp);
        error = "a journal was left beside " + temp;
        return false;
    }
    if (replace && JournalBeside(path)) {
        RemoveWithJournals(temp);
        error = "a journal beside " + path + " belongs to a connection elsewhere; the file is not replaced";
        return false;
    }
    const VykPlatform::Existing existing = replace ? VykPlatform::Existing::Replace : VykPlatform::Existing::Keep;
    if (!VykPlatform::PlaceFile(temp.c_str(), path.c_str(), existing, &problem)) {
        RemoveWithJournals(temp);
        if (problem == EEXIST) return true;  // made meanwhile by another process: that one stays
        error = "cannot put " + temp + " in place: " + VykPlatform::FileErrorText(problem);
        return false;
    }
    return true;
}

void RestrictDatabaseFile(const std::string& path)
{
    bool restricted = false;
    if (!VykPlatform::IsRestrictedToOwner(path, &restricted) || restricted) return;
    int problem = 0;
    if (!VykPlatform::RestrictToOwner(path, &problem))
        VYK_LOG(wxLOG_Warning, "Cannot restrict %s to its owner: %s", path, VykPlatform::FileErrorText(problem));
}

} // namespace VykCore
