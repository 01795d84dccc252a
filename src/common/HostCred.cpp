/*
 * Turns security descriptors and account identifiers into text through the fksec classes. Results
 * reach the caller's string only after the conversion or lookup has succeeded;
 * FormatSecurityDescriptor and LookupUID log their failures with a system error code.
 */
#include "common/HostCred.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "platform/Errors.h"
#include <string>

namespace VykCore {

namespace {

wxString AccountText(const std::string& domain, const std::string& name)
{
    if (domain.empty()) return wxString::FromUTF8(name.data(), name.size());
    return wxString::FromUTF8(domain.data(), domain.size()) + "\\" + wxString::FromUTF8(name.data(), name.size());
}

} // namespace

bool FormatSecurityDescriptor(const wxString& name, const fksec::sd* descriptor, unsigned long mask, wxString& out)
{
    // Stands as the logged error when the checks below fail before ToSddl can set a code.
    uint32_t code = VykPlatform::kErrorInvalidParameter;
    std::string text;
    // The range test comes before the narrowing: where long has 64 bits, 0x100000004 would
    // otherwise pass as 4.
    if (descriptor && mask <= 0xFFFFFFFFul && descriptor->ToSddl(uint32_t(mask), text, code)) {
        out = wxString::FromUTF8(text.data(), text.size());
        return true;
    }
    VYK_LOG(1, "%s",
            DoSysErrString(code, L"ConvertSecurityDescriptorToStringSecurityDescriptor() for %s", name.wc_str()));
    return false;
}

bool HostCredToString(const fksec::sid& id, wxString& out)
{
    if (!id.IsValid()) return false;
    const std::string text = id.ToString();
    out = wxString::FromUTF8(text.data(), text.size());
    return !out.empty();
}

bool LookupUID(const wxString& path, const wxString& sidText, wxString& out)
{
    uint32_t code = VykPlatform::kErrorNoneMapped;
    fksec::sid id;
    try {
        // The conversion belongs inside the try because text that is no SID throws too. Its code
        // differs from the none-mapped one, so the second lookup below runs only with an id that
        // was parsed.
        id = sidText.utf8_string();
        std::string name, domain;
        fksec::SidNameUse use = fksec::SidTypeUnknown;
        id.LookupAccount(nullptr, name, domain, use);
        out = AccountText(domain, name);
        return true;
    } catch (const fksec::ex& e) {
        code = e.GetErrWin32();
    }
    if (code == VykPlatform::kErrorNoneMapped && path.StartsWith("\\\\")) {
        // For \\srv\share\f the rest is srv\share\f and the server name is srv. A path without a
        // backslash after the server skips the second lookup and keeps the first error.
        const wxString rest = path.Mid(2);
        const size_t end = rest.find('\\');
        if (end != wxString::npos) {
            // The kit refuses every machine but this one: the server is never contacted.
            try {
                std::string name, domain;
                fksec::SidNameUse use = fksec::SidTypeUnknown;
                id.LookupAccount(rest.Left(end).utf8_string().c_str(), name, domain, use);
                out = AccountText(domain, name);
                return true;
            } catch (const fksec::ex& e) {
                // The second failure replaces the first code, so the log line reports the last
                // attempt.
                code = e.GetErrWin32();
            }
        }
    }
    VYK_LOG(1, "%s", DoSysErrString(code, L"Couldn't resolve SID of %s", path.wc_str()));
    return false;
}

bool LookupGID(const wxString& path, const wxString& sidText, wxString& out)
{
    return LookupUID(path, sidText, out);
}

} // namespace VykCore
