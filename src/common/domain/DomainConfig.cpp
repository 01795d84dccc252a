// A domain's security configuration and its environment. The configuration is kept by the
// object of the agent's module "vyk.Config.Base" in the domain's interpreter, made by the
// first store; the environment is a table of texts there, with the process environment as
// fallback.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/domain/DomInterpreter.h"
#include "common/HashContainers.h"
#include "platform/Env.h"
#include "xml/XMLObject.h"
#include <string>

namespace VykCore {

// ---- configuration ----------------------------------------------------------

bool DomPrivateData::ConfigSet(const std::string& xml)
{
    // Each configuration call passes m_configRef, which ties the request to this domain's
    // configuration object.
    return m_domInterp->ConfigSet(m_configRef, xml);
}

std::string DomPrivateData::ConfigGet(const std::string& path)
{
    // Only text comes back, with no success flag; ConfigGetAttribute reports success separately.
    return m_domInterp->ConfigGet(m_configRef, path);
}

bool DomPrivateData::ConfigGetAttribute(const std::string& path, const std::string& attribute, std::string& value)
{
    return m_domInterp->ConfigGetAttribute(m_configRef, path, attribute, value);
}

bool DomPrivateData::ConfigGetAttributes(const std::string& path, MapStringToString& attributes)
{
    return m_domInterp->ConfigGetAttributes(m_configRef, path, attributes);
}

// Fetches the XML text and parses it into object. True needs three things: the text was fetched,
// FromXML returned 0 and an element was really parsed, so a parse without error that yields no
// element still gives false.
bool DomPrivateData::ConfigGetXml(const std::string& path, XMLObject& object)
{
    std::string xml;
    if (!m_domInterp->ConfigGetXmlText(m_configRef, path, "ConfigGetXml", true, xml)) return false;
    // Parsed after the lock is released: the text is ours now.
    return object.FromXML(wxString::FromUTF8(xml.data(), xml.size())) == 0 && object.ElementWasParsed();
}

wxString DomPrivateData::ConfigGetXmlWx(const std::string& path)
{
    std::string xml;
    // The text is not parsed here, and a failed fetch looks the same to the caller as an empty
    // text.
    if (!m_domInterp->ConfigGetXmlText(m_configRef, path, "ConfigGetXmlWx", false, xml)) return wxString();
    return wxString::FromUTF8(xml.data(), xml.size());
}

bool DomPrivateData::ConfigIsEmpty()
{
    return m_domInterp->ConfigIsEmpty(m_configRef);
}

bool CDom::ConfigSet(const std::string& xml)
{
    return Body()->ConfigSet(xml);
}

std::string CDom::ConfigGet(const std::string& path) const
{
    return Body()->ConfigGet(path);
}

bool CDom::ConfigGetAttribute(const std::string& path, const std::string& attribute, std::string& value) const
{
    return Body()->ConfigGetAttribute(path, attribute, value);
}

bool CDom::ConfigGetAttribute(const std::string& path, const std::string& attribute, wxString& value) const
{
    // Cleared first, so a failed call leaves an empty text and not the caller's old one. Since an
    // existing attribute may also be empty, the return value has to be checked.
    value.clear();
    std::string bytes;
    if (!Body()->ConfigGetAttribute(path, attribute, bytes)) return false;
    value = wxString::FromUTF8(bytes.data(), bytes.size());
    return true;
}

bool CDom::ConfigGetAttributes(const std::string& path, MapStringToString& attributes) const
{
    return Body()->ConfigGetAttributes(path, attributes);
}

bool CDom::ConfigGetXml(const std::string& path, XMLObject& object) const
{
    return Body()->ConfigGetXml(path, object);
}

wxString CDom::ConfigGetXmlWx(const std::string& path) const
{
    return Body()->ConfigGetXmlWx(path);
}

bool CDom::ConfigIsEmpty() const
{
    return Body()->ConfigIsEmpty();
}

// ---- environment ------------------------------------------------------------

bool DomPrivateData::EnvGetBytes(const std::string& name, std::string& value)
{
    // The domain's own table comes first, so an entry there hides a process variable of the same
    // name. The name checks below apply only to the fallback.
    if (m_domInterp->EnvGetBytes(name, value)) return true;
    // A name with a NUL byte or "=" names no variable of the process.
    if (name.empty() || name.find('\0') != std::string::npos || name.find('=') != std::string::npos) return false;
    // GetEnv takes a C string: without the check above, a name of "A", NUL, "B" would be cut and
    // return the value of "A".
    return VykPlatform::GetEnv(name.c_str(), value);
}

bool DomPrivateData::EnvGet(const wxString& name, wxString* value)
{
    const wxScopedCharBuffer utf8 = name.utf8_str();
    std::string bytes;
    // The length is passed along so that a NUL inside the name reaches the check in EnvGetBytes.
    if (!EnvGetBytes(std::string(utf8.data(), utf8.length()), bytes)) return false;
    // A null value pointer only asks whether the variable exists. On failure the caller's text is
    // left as it was.
    if (value) *value = wxString::FromUTF8(bytes.data(), bytes.size());
    return true;
}

bool DomPrivateData::EnvSet(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // The entries go over in one call, and their names are not checked here.
    return m_domInterp->EnvSet(entries);
}

bool CDom::EnvGet(const wxString& name, wxString* value) const
{
    return Body()->EnvGet(name, value);
}

} // namespace VykCore
