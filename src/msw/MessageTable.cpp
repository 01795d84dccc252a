/*
 * Finds a message text by number in the library's own table, fills in its inserts and records why
 * a lookup failed. LocalizedMsg gathers inline arguments for LocalizedMsgV, which checks module,
 * id and language in that order before it reads an argument. The outcome goes to a per-thread
 * error, which LocalizedMsg itself reads to decide on its retry in language 0.
 */
#include "msw/MessageTable.h"
#include "platform/EventLog.h"
#include "platform/Module.h"
#include <string>
#include <vector>

namespace VykCore {

namespace {
// Recorded once at load, as the library's entry point would.
VykModuleHandle g_module = VykPlatform::OwnModuleBase();
thread_local unsigned long t_lastError = 0;

// The low ten bits must be zero, so 0x400 and 0x800 pass; 0x809 leaves 9 and is refused.
bool LanguageCarried(unsigned long lang)
{
    return (lang & 0x3FF) == 0 || lang == kLangEnglishUS;
}

// The highest insert number the text uses (%1 .. %9).
int InsertCount(const char* text)
{
    int n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p != '%' || !p[1]) continue;
        // Steps over the character after the percent sign, so in "%%1" the digit is plain text and
        // not an insert.
        const char c = *++p;
        if (c >= '1' && c <= '9' && c - '0' > n) n = c - '0';
    }
    return n;
}
} // namespace

VykModuleHandle GetCoreModuleHandle()
{
    return g_module;
}

unsigned long LocalizedMsgLastError()
{
    return t_lastError;
}

wxString LocalizedMsgV(unsigned long messageId, unsigned long languageId, VykModuleHandle module, va_list arguments)
{
    if (!module || module != g_module) {
        t_lastError = kErrorResourceTypeNotFound;
        return wxString();
    }
    const char* text = messageId <= 0xFFFFFFFFul ? VykPlatform::MessageTableText(uint32_t(messageId)) : nullptr;
    if (!text) {
        t_lastError = kErrorMessageNotFound;
        return wxString();
    }
    if (!LanguageCarried(languageId)) {
        t_lastError = kErrorResourceLangNotFound;
        return wxString();
    }
    std::vector<std::string> inserts;
    const int wanted = InsertCount(text);
    for (int i = 0; i < wanted; ++i) {
        const wchar_t* arg = va_arg(arguments, const wchar_t*);
        if (!arg) break;
        inserts.push_back(std::string(wxString(arg).utf8_str()));
    }
    t_lastError = 0;
    return wxString::FromUTF8(VykPlatform::FormatMessageText(text, inserts));
}

wxString LocalizedMsg(unsigned long messageId, unsigned long languageId, VykModuleHandle module, ...)
{
    va_list args;
    va_start(args, module);
    wxString out = LocalizedMsgV(messageId, languageId, module, args);
    va_end(args);
    if (out.empty() && languageId != 0 && t_lastError == kErrorResourceLangNotFound) {
        // Restarts the list, so the second pass begins at the first insert again.
        va_start(args, module);
        out = LocalizedMsgV(messageId, 0, module, args);
        va_end(args);
    }
    return out;
}

} // namespace VykCore
