/*
 * Hands out the configuration object registered with wxWidgets and, on request, registers a
 * file-backed one under a lock, so two creating callers share one object.
 */
#include "common/GlobalConfig.h"
#include "platform/Root.h"
#include <wx/confbase.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <mutex>
#include <string>

namespace VykCore {

wxConfigBase* GetGlobalConfig(bool create)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    // False stops wxWidgets from creating a default configuration of its own here.
    wxConfigBase* config = wxConfigBase::Get(false);
    if (config || !create) return config;
    const std::string path = VykPlatform::RootPath("wxconfig.ini");
    if (path.empty()) return nullptr;
    wxLogNull quiet;
    config = new wxFileConfig(wxEmptyString, wxEmptyString, wxString::FromUTF8(path.c_str()), wxEmptyString,
                              wxCONFIG_USE_LOCAL_FILE);
    wxConfigBase::Set(config);
    return config;
}

} // namespace VykCore
