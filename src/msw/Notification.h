#pragma once
// Notifications to the people at the computer: a message in every logged-in session (and the
// tray balloon, which a service does not have), and the once-per-process reboot notification.
#include <wx/string.h>
#include "platform/Export.h"

namespace VykCore {

enum NotificationSeverity : int {
    NOTIFICATION_INFO = 0,
    NOTIFICATION_WARNING = 1,
    NOTIFICATION_ERROR = 2,
};

enum RebootReason : int {
    REBOOT_DRIVER_UPDATE = 0,
    REBOOT_AM_CLEANUP = 1,
    REBOOT_AM_MISC = 2,
    REBOOT_AM_CLEANBOOT = 3,
    REBOOT_SOFTWARE_DRIVER_UPGRADE = 4,
    REBOOT_NETWORK_DRIVER_UPGRADE = 5,
    REBOOT_DEFENDER = 6,
};

// Shows text with the title (dom0's "app.name.long" when the title is empty) in every session
// the system reports. True when at least one session received it. A severity outside the
// enumeration shows nothing and gives false.
VYK_EXPORT bool ShowUserNotification(NotificationSeverity severity, const wxString& text, const wxString& title);
// Says once per process that a reboot is needed for the reason, unless the configuration
// suppresses notifications; a reason outside the enumeration shows nothing. A notification that
// reached nobody may be tried again by a later call.
VYK_EXPORT void ShowRebootNotification(RebootReason reason);

// Whether the calling thread's domain configuration suppresses notifications.
VYK_EXPORT bool SuppressNotifications();

} // namespace VykCore

namespace VykCore {
// Tests: forgets that the reboot notification was shown.
VYK_EXPORT void ResetRebootNotificationShown();
} // namespace VykCore
