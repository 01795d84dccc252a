#include "platform/MessageBox.h"
#include <deque>
#include <mutex>

namespace VykPlatform {

namespace {
constexpr size_t kKeep = 256;

std::recursive_mutex& SinkLock()
{
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
std::deque<MessageBoxRecord>& Sink()
{
    static auto* sink = new std::deque<MessageBoxRecord>;
    return *sink;
}
} // namespace

void MessageBox(const wxString& text, const wxString& caption)
{
    std::lock_guard<std::recursive_mutex> guard(SinkLock());
    // wxString copies share buffers without thread-safe counts: keep deep copies only.
    Sink().push_back(MessageBoxRecord{wxString(caption.wc_str()), wxString(text.wc_str())});
    if (Sink().size() > kKeep) Sink().pop_front();
}

std::vector<MessageBoxRecord> MessageBoxRecords()
{
    std::lock_guard<std::recursive_mutex> guard(SinkLock());
    std::vector<MessageBoxRecord> out;
    for (const MessageBoxRecord& r : Sink()) out.push_back(MessageBoxRecord{wxString(r.caption.wc_str()), wxString(r.text.wc_str())});
    return out;
}

void ClearMessageBoxRecords()
{
    std::lock_guard<std::recursive_mutex> guard(SinkLock());
    Sink().clear();
}

} // namespace VykPlatform
