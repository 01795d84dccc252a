/*
 * Keeps the boxes in one process-wide queue behind one lock; readers get a copy, so later boxes do
 * not change a result already handed out.
 */
#include "platform/MessageBox.h"
#include <deque>
#include <mutex>

namespace VykPlatform {

namespace {
constexpr size_t kKeep = 256;

std::recursive_mutex& SinkLock()
{
    // Never deleted, so a box can still be recorded while static objects are destroyed at exit.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
std::deque<MessageBoxRecord>& Sink()
{
    static auto* sink = new std::deque<MessageBoxRecord>;
    return *sink;
}
} // namespace

void MessageBox(const std::string& text, const std::string& caption)
{
    std::lock_guard<std::recursive_mutex> guard(SinkLock());
    Sink().push_back(MessageBoxRecord{caption, text});
    if (Sink().size() > kKeep) Sink().pop_front();
}

std::vector<MessageBoxRecord> MessageBoxRecords()
{
    std::lock_guard<std::recursive_mutex> guard(SinkLock());
    return std::vector<MessageBoxRecord>(Sink().begin(), Sink().end());
}

void ClearMessageBoxRecords()
{
    std::lock_guard<std::recursive_mutex> guard(SinkLock());
    Sink().clear();
}

} // namespace VykPlatform
