#pragma once
// Logged-in sessions and the messages shown in them. The sessions are the login records the
// system keeps (utmp: user processes that are still alive), or a fixture that tests set. A
// message to a real session is written to its terminal; every message, delivered or not, is
// also recorded to a sink that tests and diagnostics read. There is no tray icon.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

struct SessionInfo {
    uint32_t id = 0;          // the session's id (the login process's session id)
    std::string station;      // "pts/0", "tty1", ...
    bool active = false;      // someone is logged in on it now
    bool accepts = true;      // fixtures only: whether a message to it is delivered
};

struct SessionMessage {
    uint32_t sessionId = 0;
    std::string station;
    std::string caption;      // UTF-8
    std::string text;         // UTF-8
    uint32_t captionBytes = 0;  // the lengths the sender gave (UTF-16 code units x 2)
    uint32_t textBytes = 0;
    uint32_t style = 0;         // message-box style (0x30 warning icon, 0x10 error icon, 0 none)
    bool delivered = false;
};

// The sessions; false when the system's list cannot be read.
VYK_EXPORT bool ListSessions(std::vector<SessionInfo>& out);
// Replaces the system's list by a fixture (tests); null restores the system's.
VYK_EXPORT void SetSessionFixture(const std::vector<SessionInfo>* sessions);
// Shows a message in a session without waiting for an answer. False with error set (an errno
// value) when it could not be delivered. Recorded to the sink either way.
VYK_EXPORT bool SendSessionMessage(const SessionInfo& session, const std::string& caption, const std::string& text,
                                   uint32_t captionBytes, uint32_t textBytes, uint32_t style, int* error = nullptr);
// The text as it is written to a terminal: line feeds become CR LF, every other control
// character (C0, DEL, C1) becomes "?", so that a message cannot steer the terminal.
VYK_EXPORT std::string TerminalText(const std::string& text);
// The messages sent so far in this process, oldest first (at most the last 256).
VYK_EXPORT std::vector<SessionMessage> SessionMessages();
VYK_EXPORT void ClearSessionMessages();

// A balloon of the host's tray icon: a service has no tray, so it is never shown (false).
VYK_EXPORT bool ShowTrayBalloon(const std::string& title, const std::string& text, uint32_t severity);

} // namespace VykPlatform
