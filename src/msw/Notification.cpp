/*
 * Delivers a text to the tray and to the sessions on the computer, and shows the reboot message at
 * most once per process. ShowRebootNotification takes its texts from the message table and passes
 * them to ShowUserNotification, which reports whether anyone was reached. That answer drives the
 * shared atomic state: delivery makes it final, while a miss reopens it for a later call.
 */
#include "msw/Notification.h"
#include "common/domain/Domain.h"
#include "common/SysErrString.h"
#include "logging/Log.h"
#include "msw/MessageTable.h"
#include "platform/Sessions.h"
#include <atomic>
#include <string>
#include <vector>

namespace VykCore {

namespace {
// 0 nothing shown, 1 being shown, 2 shown.
std::atomic<int> g_rebootShown{0};

constexpr size_t kSessionTextUnits = 511;
constexpr size_t kSessionCaptionUnits = 127;

size_t Utf16Units(wxUniChar c)
{
    return c.GetValue() > 0xFFFF ? 2 : 1;
}

// The text cut to at most units UTF-16 code units, never inside a character.
wxString CutToUnits(const wxString& s, size_t units, size_t& used)
{
    used = 0;
    size_t n = 0;
    // Here n counts characters, as Left needs, while used counts UTF-16 units. With 510 of 511
    // units used, a character of two units no longer fits, so the cut falls before it and used
    // stays 510.
    for (wxString::const_iterator it = s.begin(); it != s.end(); ++it, ++n) {
        const size_t u = Utf16Units(*it);
        if (used + u > units) break;
        used += u;
    }
    return s.Left(n);
}

bool Verbose()
{
    return wxLog::GetVerbose();
}
} // namespace

// Only the exact text "true" suppresses; a thread without a domain, a missing attribute or any
// other value lets notifications through.
bool SuppressNotifications()
{
    CDom* dom = CDom::This();
    std::string value;
    const bool suppressed =
        dom && dom->ConfigGetAttribute("/SecurityConfiguration/AgentConfiguration/NotificationConfiguration",
                                       "suppressNotifications", value) &&
        value == "true";
    if (Verbose()) VYK_LOG(wxLOG_Info, "supressNotificatios is %s", suppressed ? "true" : "false");
    return suppressed;
}

bool ShowUserNotification(NotificationSeverity severity, const wxString& text, const wxString& title)
{
    if (severity < NOTIFICATION_INFO || severity > NOTIFICATION_ERROR) return false;
    wxString caption = title;
    if (caption.empty()) {
        CDom* dom0 = CDom::Dom0();
        if (dom0) caption = dom0->GetWxString("app.name.long");
    }
    bool shown = VykPlatform::ShowTrayBalloon(std::string(caption.utf8_str()), std::string(text.utf8_str()),
                                              uint32_t(severity) + 1);
    if (!shown && Verbose()) VYK_LOG(wxLOG_Info, "No tray icon: the notification balloon was not shown");

    size_t textUnits = 0, captionUnits = 0;
    // The tray gets the full text; only the session box is cut to the limits.
    const wxString boxText = CutToUnits(text, kSessionTextUnits, textUnits);
    const wxString boxCaption = CutToUnits(caption, kSessionCaptionUnits, captionUnits);
    const uint32_t style = severity == NOTIFICATION_WARNING ? 0x30u : severity == NOTIFICATION_ERROR ? 0x10u : 0u;
    std::vector<VykPlatform::SessionInfo> sessions;
    if (VykPlatform::ListSessions(sessions)) {
        const std::string utf8Text(boxText.utf8_str()), utf8Caption(boxCaption.utf8_str());
        for (const auto& s : sessions) {
            int error = 0;
            // The lengths are passed in bytes of UTF-16, hence twice the units: a caption of 5
            // units gives 10.
            if (VykPlatform::SendSessionMessage(s, utf8Caption, utf8Text, uint32_t(captionUnits * 2),
                                                uint32_t(textUnits * 2), style, &error)) {
                if (Verbose())
                    VYK_LOG(wxLOG_Info, "Sent reboot-required message to session '%s'", wxString::FromUTF8(s.station));
                shown = true;
            } else if (s.active) {
                VYK_LOG(wxLOG_Error, "%s",
                        DoSysErrStringUtf8((unsigned long)error, "WTSSendMessage() to %s failed.", s.station.c_str()));
            }
        }
    }
    return shown;
}

void ShowRebootNotification(RebootReason reason)
{
    if (reason < REBOOT_DRIVER_UPDATE || reason > REBOOT_DEFENDER) return;
    // A cheap early exit. Suppression leaves the state at 0, so a later call reads the
    // configuration again.
    if (g_rebootShown.load() != 0 || SuppressNotifications()) return;
    int expected = 0;
    if (!g_rebootShown.compare_exchange_strong(expected, 1)) return;   // another thread is showing it
    const wxString title = LocalizedMsg(0x80007530ul, kLangSystemDefault, GetCoreModuleHandle());
    // The texts follow the title's id in the order of RebootReason: reason 0 uses 0x80007531,
    // reason 6 uses 0x80007537. New reasons must keep this row unbroken.
    const wxString text = LocalizedMsg(0x80007531ul + unsigned(reason), kLangSystemDefault, GetCoreModuleHandle());
    const bool shown = ShowUserNotification(NOTIFICATION_WARNING, text, title);
    g_rebootShown.store(shown ? 2 : 0);
}

void ResetRebootNotificationShown()
{
    g_rebootShown.store(0);
}

} // namespace VykCore
