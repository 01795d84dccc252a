#pragma once
// Inside the cloud-environment detection: one metadata request and the trace helpers.
#include <wx/string.h>
#include <string>
#include <utility>
#include <vector>
#include "logging/Log.h"

namespace VykCore {

// Trace lines of the detection (Info under "Cmd", a few under "CloudEnv").
#define CLOUD_TRACE(...) VYK_TRACE("Cmd", __VA_ARGS__)

// The answer of one metadata request.
struct CloudReply {
    int status = 0;                                          // the HTTP status
    std::string body;                                        // the body's bytes
    std::vector<std::pair<wxString, wxString>> headers;      // received fields (lower-case names)
    bool tooLarge = false;                                   // the body passed kCloudEnvMaxAnswer
    bool tooSlow = false;                                    // the answer missed its deadline

    bool Success() const { return status >= 200 && status <= 299; }
};

// One request on a fresh plain connection without proxy, disconnected afterwards, with the
// request time-out of the settings. False when the exchange did not complete (no connection,
// an error, a time-out, a body too large); the status is then 0.
bool CloudRequest(const wxString& method, const wxString& url, const std::vector<std::pair<wxString, wxString>>& fields,
                  bool reportErrors, CloudReply& reply);

// The bytes as text (UTF-8); false when they are not UTF-8.
bool CloudText(const std::string& bytes, wxString& text);

// The lines of a list answer, empty pieces skipped.
std::vector<wxString> CloudLines(const wxString& text);

} // namespace VykCore
