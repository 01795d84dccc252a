// The VMware step of the collection: the OVF environment that VMware Tools hands the guest.
#include "common/cloud/CloudEnv.h"
#include "common/cloud/CloudEnvPrivate.h"

#include "msw/SysUtilWindows.h"
#include "platform/FileSystem.h"
#include "xml/VmwareOvfEnv.h"

namespace VykCore {

bool CollectVMwareEnvInfo();

const char* const kVMwareToolsProgram = "/usr/bin/vmtoolsd";

namespace {

std::mutex& ProgramLock()
{
    static std::mutex* m = new std::mutex; // made on first use, kept for the life of the process
    return *m;
}

// Both accessors touch this string only under ProgramLock() and copy it in or out, so no reference
// to it leaves the lock.
wxString& Program()
{
    static wxString* p = new wxString(kVMwareToolsProgram);
    return *p;
}

// A regular file that someone may run.
bool IsRunnable(const wxString& path)
{
    VykPlatform::FileStatus status;
    // Links are followed, and one execute bit of owner, group or others is enough: mode 0744
    // passes, 0644 does not.
    return VykPlatform::GetFileStatus(std::string(path.utf8_str()), VykPlatform::Links::Follow, status) &&
           status.IsRegular() && (status.mode & 0111) != 0;
}

} // namespace

// An empty path brings the default program back.
void SetVMwareToolsProgram(const wxString& path)
{
    std::lock_guard<std::mutex> hold(ProgramLock());
    Program() = path.empty() ? wxString(kVMwareToolsProgram) : path;
}

wxString GetVMwareToolsProgram()
{
    std::lock_guard<std::mutex> hold(ProgramLock());
    return Program();
}

bool HandleVMwareProp(size_t, wxString& ovfText, bool reportErrors)
{
    const wxString program = GetVMwareToolsProgram();
    // This return comes before the clear, so without a runnable program ovfText keeps what the
    // caller had in it.
    if (!IsRunnable(program)) return false;
    ovfText.clear();
    const wxString arguments = "--cmd \"info-get guestinfo.ovfenv\"";
    wxString output, errorText;
    unsigned long error = 0;
    if (Execute(program, arguments, output, error, errorText)) {
        ovfText = output;
        return true;
    }
    if (reportErrors) CLOUD_TRACE("Error executing %s %s: %s", program, arguments, errorText);
    return false;
}

bool CollectVMwareEnvInfo()
{
    std::lock_guard<std::recursive_mutex> hold(CloudEnvLock());
    wxString text;
    // The result can be ignored: text starts empty and is filled only on success, and a successful
    // run without output is treated as a failure as well.
    HandleVMwareProp(0, text, false);
    if (text.empty()) {
        CLOUD_TRACE("unable to get ovfenv");
        return false;
    }
    CvmwareOvfEnv env;
    // Nothing is stored before this point, so text that cannot be parsed leaves the earlier values
    // in place.
    if (env.FromXML(text, " ") != 0 || !env.ElementWasParsed()) {
        CLOUD_TRACE("the OVF environment (%u characters) could not be read", unsigned(text.length()));
        return false;
    }
    SetCloudEnvValue("vmware.guestinfo.ovfenv.vcenterid", env.GetvCenterId());
    // Counts adapters only, so the keys run mac.0, mac.1 without gaps even when other children
    // stand between them.
    int i = 0;
    for (const XMLObject* child : env.GetAdapters().Children())
        if (const CvmwareOvfEnv_Adapter* adapter = dynamic_cast<const CvmwareOvfEnv_Adapter*>(child))
            SetCloudEnvValue(wxString::Format("vmware.guestinfo.ovfenv.adapter.mac.%i", i++), adapter->GetMac());
    for (const XMLObject* child : env.GetProperties().Children()) {
        const CvmwareOvfEnv_Property* property = dynamic_cast<const CvmwareOvfEnv_Property*>(child);
        // The first key that matches without regard to case wins; later ones are not read.
        if (property && property->GetKey().IsSameAs("vCloud_computerName", false)) {
            SetCloudEnvValue("vmware.guestinfo.ovfenv.vcloud.computername", property->GetValue());
            break;
        }
    }
    return true;
}

} // namespace VykCore
