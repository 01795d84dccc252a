#include "platform/MessageBox.h"
#include "logging/Log.h"
#include <mutex>

namespace VykPlatform {

namespace {
std::mutex& BoxLock()
{
    static std::mutex lock;
    return lock;
}
std::vector<MessageBoxRecord>& Boxes()
{
    static std::vector<MessageBoxRecord> boxes;
    return boxes;
}
} // namespace

void ShowMessageBox(const std::string& caption, const std::string& text)
{
    VYK_LOG(wxLOG_Message, "[%s] %s", wxString::FromUTF8(caption.c_str()), wxString::FromUTF8(text.c_str()));
    std::lock_guard<std::mutex> lock(BoxLock());
    if (Boxes().size() < 256) Boxes().push_back(MessageBoxRecord{caption, text});
}

std::vector<MessageBoxRecord> TakeMessageBoxes()
{
    std::lock_guard<std::mutex> lock(BoxLock());
    std::vector<MessageBoxRecord> out;
    out.swap(Boxes());
    return out;
}

} // namespace VykPlatform
