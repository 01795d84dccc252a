// One metadata request of the cloud-environment detection, bounded in time and size.
#include "common/cloud/CloudEnv.h"
#include "common/cloud/CloudEnvPrivate.h"

#include <wx/stream.h>

#include <atomic>
#include <cstring>

#include "http/HTTPClient.h"
#include "platform/Clock.h"
#include "common/Utf8Text.h"

namespace VykCore {

namespace {

// In seconds. Atomic, so that one thread may change it while another starts a request.
std::atomic<int> g_timeout{kCloudEnvDefaultTimeout};

// Keeps the body's bytes; refuses what passes the size limit or arrives after the deadline.
class CAnswerSink : public wxOutputStream {
public:
    CAnswerSink(std::string& bytes, uint64_t deadline) : m_bytes(bytes), m_deadline(deadline) {}
    bool tooLarge = false;
    bool tooSlow = false;

protected:
    // A piece is taken whole or not at all, so the body never grows past kCloudEnvMaxAnswer. Once
    // a flag is set, later pieces are refused too, and the write error with a count of 0 tells the
    // writer to stop.
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        if (m_bytes.size() + size > kCloudEnvMaxAnswer) tooLarge = true;
        else if (VykPlatform::MonotonicMillis() > m_deadline) tooSlow = true;
        if (tooLarge || tooSlow) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        m_bytes.append(static_cast<const char*>(buffer), size);
        return size;
    }

private:
    std::string& m_bytes;
    uint64_t m_deadline;
};

} // namespace

void SetCloudEnvRequestTimeout(int seconds)
{
    g_timeout = seconds > 0 ? seconds : kCloudEnvDefaultTimeout;
}

int GetCloudEnvRequestTimeout()
{
    return g_timeout;
}

bool CloudRequest(const wxString& method, const wxString& url, const std::vector<std::pair<wxString, wxString>>& fields,
                  bool reportErrors, CloudReply& reply)
{
    reply = CloudReply();
    // Read once, so that the socket time-out and the deadline below agree even if the setting
    // changes meanwhile.
    const int timeout = g_timeout;
    CHTTPClient client(nullptr, reportErrors);
    client.SetSocketTimeoutWithoutLimit(timeout);
    for (const auto& f : fields) client.AddHTTPHeader(f.first, f.second);
    // The whole answer gets twice the time-out, in milliseconds: 5 seconds give 5 * 2000 = 10000.
    // The sink tests this only when bytes arrive.
    CAnswerSink sink(reply.body, VykPlatform::MonotonicMillis() + uint64_t(timeout) * 2000);
    const bool ok = client.Request(method, url, nullptr, sink, true);
    reply.tooLarge = sink.tooLarge;
    reply.tooSlow = sink.tooSlow;
    if (reply.tooLarge)
        CLOUD_TRACE("the answer of %s is longer than %u bytes", url, unsigned(kCloudEnvMaxAnswer));
    if (reply.tooSlow) CLOUD_TRACE("the answer of %s did not arrive within %d seconds", url, timeout * 2);
    // The flags are copied before this return, so a caller can still tell an oversized or late
    // answer from other failures. A partial body is dropped.
    if (!ok) {
        reply.body.clear();
        return false;
    }
    reply.status = client.GetReceivedStatus();
    for (size_t i = 0;; ++i) {
        wxString name, value;
        if (!client.GetReceivedHeader(i, name, value)) break;
        reply.headers.emplace_back(name, value);
    }
    return true;
}

bool CloudText(const std::string& bytes, wxString& text)
{
    text.clear();
    return VykCore::DecodeUtf8(bytes.data(), bytes.size(), text);
}

std::vector<wxString> CloudLines(const wxString& text)
{
    std::vector<wxString> out;
    size_t start = 0;
    // A text of a, two line breaks and b gives two lines: the empty piece between them has end
    // equal to start. After the last piece start becomes length + 1, which ends the loop.
    while (start <= text.length()) {
        size_t end = text.find('\n', start);
        if (end == wxString::npos) end = text.length();
        if (end > start) out.push_back(text.Mid(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace VykCore
