// The class "SLB.Syslogger": a syslog sender made by the script, living in its userdata.
#include "lua/SysloggerLua.h"
#include "logging/sinks/Syslogger.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "slb/Slb.h"

namespace slb = VykPlatform::slb;

namespace VykCore {

// The strings are the names scripts call, so renaming one breaks scripts even where the C++ member
// keeps its own name, as with "Send", which runs SendLua. Entries added with Static take no sender
// object, while those added with Method do. SetDom goes through a lambda that takes the CDom by
// reference and returns nothing to the script.
void DefineSysloggerClass(lua_State* L)
{
    // The class's metatable stays on the stack whether or not the class is new; VykLua_Init pops
    // it after this step.
    slb::Class<CSyslogger> c(L, "SLB.Syslogger", DefineSysloggerClass);
    // A repeated call for the same state ends here, so the members are registered once. The early
    // return must leave the stack as it is, because the caller pops one value either way.
    if (!c.IsNew()) return;
    // SLB.Syslogger(appliesTo): a missing or non-string key is a null key.
    c.Constructor<const char*>()
        .Method("ClearDom", &CSyslogger::ClearDom)
        .Method("Close", &CSyslogger::Close)
        .Static("EscapeCEF", &CSyslogger::EscapeCEF)
        .Static("EscapeCEFExtension", &CSyslogger::EscapeCEFExtension)
        .Static("EscapeCEFPrefix", &CSyslogger::EscapeCEFPrefix)
        .Method("GetHeaderCEF", &CSyslogger::GetHeaderCEF)
        .Method("GetHostIdentityCEF", &CSyslogger::GetHostIdentityCEF)
        .Method("GetSyslogEnabled", &CSyslogger::GetSyslogEnabled)
        .Method("GetSyslogFacility", &CSyslogger::GetSyslogFacility)
        .Method("GetSyslogFormat", &CSyslogger::GetSyslogFormat)
        .Method("GetSyslogFormatCEF", &CSyslogger::GetSyslogFormatCEF)
        .Method("GetSyslogHost", &CSyslogger::GetSyslogHost)
        .Method("GetSyslogPort", &CSyslogger::GetSyslogPort)
        .Method("Open", &CSyslogger::Open)
        .Method("Send", &CSyslogger::SendLua)
        .Method("SetDom", [](CSyslogger& s, CDom& dom) { s.SetDom(dom); })
        .Method("SetSyslogEnabled", &CSyslogger::SetSyslogEnabled)
        .Method("SetSyslogFacility", &CSyslogger::SetSyslogFacility)
        .Method("SetSyslogFormat", &CSyslogger::SetSyslogFormat)
        .Method("SetSyslogHost", &CSyslogger::SetSyslogHost)
        .Method("SetSyslogPort", &CSyslogger::SetSyslogPort)
        .Method("UpdateConfig", &CSyslogger::UpdateConfig)
        .ConstantTable("Format", {{"Morvint", 0}, {"CEF", 1}, {"CEF_FULL", 2}, {"LEEF", 3}});
}

} // namespace VykCore
