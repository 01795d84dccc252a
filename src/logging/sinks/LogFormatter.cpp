/*
 * Turns a log record into one line of text by way of a parsed template. CLogTemplate::Parse splits
 * a template text into pieces, either runs of literal characters or numbered fields, and Expand
 * walks those pieces and appends each value with its own padding code instead of printf.
 * CLogFormatter::Format gathers the time, tag, thread name and other values of a record into
 * LogLineFields and hands them to Expand. Parsed templates are shared and immutable, while the
 * time stamp and the wide forms of narrow texts are cached in the formatter itself, so a formatter
 * must be used by one thread at a time.
 */
#include "logging/sinks/LogFormatter.h"
#include "logging/Log.h"
#include "threadMgr/Runnable.h"
#include <wx/datetime.h>
#include <wx/utils.h>
#include <cstdlib>

namespace VykCore {

namespace {

enum class FieldKind { Text, Number, End };

FieldKind KindOf(unsigned field)
{
    switch (field) {
    case 3: case 6: case 8: case 9: return FieldKind::Number;
    case 11: return FieldKind::End;
    default: return FieldKind::Text;
    }
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Reads up to maxDigits decimal digits at i; false when there are more.
bool ReadNumber(const std::wstring& s, size_t& i, unsigned maxDigits, unsigned& value)
{
    value = 0;
    unsigned digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
        // The count is checked before the digit is added, so with the limits of 2 and 4 used here
        // the value stays at or below 9999 and cannot overflow.
        if (++digits > maxDigits) return false;
        value = value * 10 + unsigned(s[i] - L'0');
        ++i;
    }
    return true;
}

wxString WideOf(const char* text)
{
    // FromUTF8 gives an empty string for bytes that are not valid UTF-8; an empty result from a
    // non-empty text therefore selects Latin-1, which maps every byte to a character.
    const wxString wide = wxString::FromUTF8(text);
    return (wide.empty() && *text) ? wxString(text, wxConvISO8859_1) : wide;
}

// The narrow texts of a record, read as UTF-8 (byte by byte when they are not), the last one
// of each field kept: a thread's records mostly repeat them.
void AppendNarrow(std::wstring& out, const char* text, NarrowCache* cache)
{
    if (!text) {
        out += L"(null)";
        return;
    }
    if (!cache) {
        out.append(WideOf(text).wx_str());
        return;
    }
    // This compares the characters and not the pointers, so a buffer reused for another text is
    // noticed.
    if (cache->narrow != text) {
        cache->narrow = text;
        cache->wide = WideOf(text).ToStdWstring();
    }
    out += cache->wide;
}

void Pad(std::wstring& out, size_t n, wchar_t c)
{
    out.append(n, c);
}

// Appends text under width, precision and justification.
void AppendText(std::wstring& out, const wchar_t* text, size_t size, unsigned width, int precision, bool left)
{
    size_t n = size;
    // Precision cuts the text before the padding is worked out: "Warning" with width 10 and
    // precision 4 gives six blanks and "Warn".
    if (precision >= 0 && size_t(precision) < n) n = size_t(precision);
    const size_t pad = width > n ? width - n : 0;
    if (!left) Pad(out, pad, L' ');
    out.append(text, n);
    if (left) Pad(out, pad, L' ');
}

// Builds a number from three parts: sign or 0x prefix, digits, padding. For example 255 with the
// flags "#" and "0", width 6 and conversion "x" has digits "ff" and prefix "0x", so two zeros go
// between them and the result is "0x00ff".
void AppendNumber(std::wstring& out, uint64_t value, wchar_t conversion, unsigned width, int precision, bool left,
                  bool zero, bool alt)
{
    bool negative = false;
    uint64_t magnitude = value;
    if (conversion == L'd' || conversion == L'i') {
        const int64_t v = int64_t(value);
        negative = v < 0;
        // Subtracting in unsigned arithmetic also works for the lowest int64_t, whose negation
        // would overflow as a signed value.
        magnitude = negative ? uint64_t(0) - value : value;
    }
    const unsigned base = (conversion == L'x' || conversion == L'X') ? 16 : conversion == L'o' ? 8 : 10;
    const wchar_t* digitsOf = conversion == L'X' ? L"0123456789ABCDEF" : L"0123456789abcdef";
    // A 64-bit value needs at most 22 digits, in octal, so 32 places are enough. The loop stores
    // the lowest digit first and runs once even for 0.
    wchar_t buf[32];
    size_t n = 0;
    do {
        buf[n++] = digitsOf[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    std::wstring digits;
    if (precision == 0 && value == 0) n = 0;   // as printf: no digit for zero at precision 0
    if (precision > 0 && size_t(precision) > n) digits.append(size_t(precision) - n, L'0');
    while (n > 0) digits += buf[--n];
    std::wstring prefix;
    if (negative) prefix = L"-";
    if (alt && value != 0) {
        if (base == 16) prefix += conversion == L'X' ? L"0X" : L"0x";
        if (base == 8 && (digits.empty() || digits[0] != L'0')) digits.insert(digits.begin(), L'0');
    }
    const size_t len = prefix.size() + digits.size();
    const size_t pad = width > len ? width - len : 0;
    if (left) {
        out += prefix;
        out += digits;
        Pad(out, pad, L' ');
    } else if (zero && precision < 0) {
        // Zeros go between the sign or prefix and the digits, giving "-0042" and not "00-42". A
        // given precision turns this off and blanks are used instead.
        out += prefix;
        Pad(out, pad, L'0');
        out += digits;
    } else {
        Pad(out, pad, L' ');
        out += prefix;
        out += digits;
    }
}

} // namespace

const wchar_t* const CLogTemplate::kDefault = L"%1$s[%2$s/%3$u] | %4$s | %5$hs:%6$u:%7$hs | %8$lX:%9$llX:%10$hs%11$c";

CLogTemplate::CLogTemplate()
{
    // The first template built parses kDefault into its own m_parsed, and later ones share that
    // result. kDefault must stay a template that Parse accepts, since a refusal would leave
    // m_parsed null for Text and Expand to dereference.
    static const std::shared_ptr<const Parsed> parsedDefault = [this] {
        Parse(kDefault);
        return m_parsed;
    }();
    m_parsed = parsedDefault;
}

// Works in a single pass on local pieces and literals and replaces m_parsed only at the end, so a
// refusal halfway changes nothing and other templates that share the old parse are not disturbed.
bool CLogTemplate::Parse(const wxString& text, wxString* why)
{
    const std::wstring s = text.ToStdWstring();
    std::vector<Piece> pieces;
    std::wstring literals;
    auto refuse = [why](size_t at, const wchar_t* reason) {
        if (why) *why = wxString::Format("%s at position %u", reason, unsigned(at));
        return false;
    };
    auto literal = [&](wchar_t c) {
        if (pieces.empty() || pieces.back().field != 0) {
            Piece p;
            p.begin = literals.size();
            pieces.push_back(p);
        }
        literals += c;
        ++pieces.back().count;
    };
    for (size_t i = 0; i < s.size();) {
        const wchar_t c = s[i];
        if (c == 0) return refuse(i, L"NUL character");
        if (c != L'%') {
            literal(c);
            ++i;
            continue;
        }
        const size_t start = i++;
        if (i < s.size() && s[i] == L'%') {
            literal(L'%');
            ++i;
            continue;
        }
        Piece p;
        if (i >= s.size() || !IsDigit(s[i]) || s[i] == L'0') return refuse(start, L"field without a number 1 to 11");
        if (!ReadNumber(s, i, 2, p.field) || p.field < 1 || p.field > 11)
            return refuse(start, L"field number outside 1 to 11");
        if (i >= s.size() || s[i] != L'$') return refuse(start, L"field without '$' after its number");
        ++i;
        // Flags are read before the width, so in "%3$05u" the 0 is the zero flag and the width is
        // 5.
        for (; i < s.size(); ++i) {
            if (s[i] == L'-') p.left = true;
            else if (s[i] == L'0') p.zero = true;
            else if (s[i] == L'#') p.alt = true;
            else break;
        }
        if (!ReadNumber(s, i, 4, p.width)) return refuse(start, L"width of more than 4 digits");
        if (i < s.size() && s[i] == L'.') {
            ++i;
            unsigned precision = 0;
            // A dot without digits means precision 0, which differs from the -1 of a field without
            // a dot: "%4$.s" prints no message text.
            if (!ReadNumber(s, i, 4, precision)) return refuse(start, L"precision of more than 4 digits");
            p.precision = int(precision);
        }
        // Length modifiers change nothing here.
        if (i < s.size() && (s[i] == L'h' || s[i] == L'l')) {
            const wchar_t m = s[i++];
            if (i < s.size() && s[i] == m) ++i;
        } else if (i < s.size() && (s[i] == L'L' || s[i] == L'j' || s[i] == L'z' || s[i] == L't')) {
            ++i;
        }
        if (i >= s.size()) return refuse(start, L"field without conversion");
        p.conversion = s[i++];
        bool fits = false;
        switch (KindOf(p.field)) {
        case FieldKind::Text: fits = p.conversion == L's'; break;
        case FieldKind::Number: fits = wcschr(L"udixXo", p.conversion) != nullptr; break;
        case FieldKind::End: fits = p.conversion == L'c'; break;
        }
        if (!fits) return refuse(start, L"conversion that does not fit the field");
        pieces.push_back(p);
    }
    auto parsed = std::make_shared<Parsed>();
    parsed->pieces.swap(pieces);
    parsed->literals.swap(literals);
    parsed->text = text;
    m_parsed = std::move(parsed);
    return true;
}

void CLogTemplate::Expand(const LogLineFields& f, wxString& out, size_t maxChars) const
{
    std::wstring line;
    line.reserve(256 + f.message.length());
    std::wstring scratch;
    for (const Piece& p : m_parsed->pieces) {
        // Later pieces would be cut off anyway. One piece may still pass the limit, so the line is
        // trimmed again after the loop.
        if (line.size() >= maxChars) break;
        if (p.field == 0) {
            line.append(m_parsed->literals, p.begin, p.count);
            continue;
        }
        const FieldKind kind = KindOf(p.field);
        if (kind == FieldKind::End) break;   // the line ends at its terminator
        if (kind == FieldKind::Number) {
            uint64_t v = 0;
            switch (p.field) {
            case 3: v = f.level; break;
            case 6: v = f.line; break;
            case 8: v = f.pid; break;
            default: v = f.threadId; break;
            }
            AppendNumber(line, v, p.conversion, p.width, p.precision, p.left, p.zero, p.alt);
            continue;
        }
        const wxString* wide = nullptr;
        scratch.clear();
        switch (p.field) {
        case 1: wide = &f.time; break;
        case 2: wide = &f.tag; break;
        case 4: wide = &f.message; break;
        // Files, functions and thread names each have their own cache entry; sharing one would
        // make them replace each other on each line.
        case 5: AppendNarrow(scratch, f.file, m_cache ? &m_cache[0] : nullptr); break;
        case 7: AppendNarrow(scratch, f.func, m_cache ? &m_cache[1] : nullptr); break;
        default: AppendNarrow(scratch, f.threadName, m_cache ? &m_cache[2] : nullptr); break;
        }
        const wchar_t* text = wide ? static_cast<const wchar_t*>(wide->wx_str()) : scratch.data();
        const size_t size = wide ? wide->length() : scratch.size();
        if (p.width == 0 && p.precision < 0)
            line.append(text, size);
        else
            AppendText(line, text, size, p.width, p.precision, p.left);
    }
    if (line.size() > maxChars) line.resize(maxChars);
    out = wxString(line);
}

// ---- the formatter ----

CLogFormatter::CLogFormatter()
    : m_zone(ZoneTextOf(wxDateTime::TimeZone(wxDateTime::Local).GetOffset())), m_pid(wxGetProcessId())
{
    // The cache lives in this object and the template keeps only a pointer to it, which stays
    // valid because the formatter cannot be copied.
    m_template.SetCache(m_narrow);
}

// The sign is split off first so that hours and minutes come from a positive number: 19800 gives
// "+0530" and -12600 gives "-0330".
wxString CLogFormatter::ZoneTextOf(long secondsEast)
{
    const long magnitude = secondsEast < 0 ? -secondsEast : secondsEast;
    const long hours = magnitude / 3600, minutes = (magnitude % 3600) / 60;
    if (hours > 99) return wxString::Format("%c%02ld%02ld", secondsEast < 0 ? '-' : '+', hours, minutes);
    const wchar_t text[5] = {secondsEast < 0 ? L'-' : L'+', wchar_t(L'0' + hours / 10), wchar_t(L'0' + hours % 10),
                             wchar_t(L'0' + minutes / 10), wchar_t(L'0' + minutes % 10)};
    return wxString(text, 5);
}

// The order of the names must match the numeric wxLog levels, where 0 is the fatal error and 8 is
// progress.
const char* CLogFormatter::LevelName(unsigned level)
{
    static const char* const names[] = {"Fatal", "Error", "Warning", "Message", "Status",
                                        "Info",  "Debug", "Trace",   "Progress"};
    return level < sizeof names / sizeof names[0] ? names[level] : "??";
}

wxString CLogFormatter::Format(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) const
{
    // 1. The time: the record's microseconds when it has them, else its milliseconds'
    //    whole seconds.
    int64_t seconds = 0, micros = 0;
    wxUIntPtr usec = 0;
    if (info.GetNumValue(VYK_KEY_TIME, &usec)) {
        seconds = int64_t(usec / 1000000);
        micros = int64_t(usec % 1000000);
    } else {
        seconds = int64_t(info.timestampMS / 1000);
    }
    // 2. The time text (the stamp of a second is made once).
    LogLineFields f;
    // The empty check makes the first record build a stamp even if its second equals the initial
    // -1.
    if (seconds != m_stampSecond || m_stamp.empty()) {
        m_stamp = FormatTimeMS(static_cast<wxLongLong_t>(seconds) * 1000).Left(19);
        m_stampSecond = seconds;
    }
    f.time = m_stamp;
    wchar_t fraction[8] = {L'.', 0, 0, 0, 0, 0, 0, 0};
    // Digits are filled from the right with leading zeros kept, so 1234 microseconds become
    // ".001234".
    for (int i = 6, v = int(micros); i >= 1; --i, v /= 10) fraction[i] = wchar_t(L'0' + v % 10);
    f.time.append(fraction, 7);
    if (!m_zone.empty()) {
        f.time.append(L" [", 2);
        f.time += m_zone;
        f.time.append(L"]: ", 3);
    }
    // 3. The tag.
    static const wxString kTraceMask("wx.trace_mask");
    if (!info.GetStrValue(kTraceMask, &f.tag)) {
        if (info.component && *info.component)
            f.tag = wxString(info.component, wxConvISO8859_1);
        else
            f.tag = wxString::FromAscii(LevelName(unsigned(level)));
    }
    // 4. The thread's name.
    CRunnable* self = CRunnable::This();
    f.threadName = self ? self->GetThreadName() : "*unknown*";
    if (!f.threadName) f.threadName = "*unknown*";
    f.level = unsigned(level);
    f.message = msg;
    f.file = info.filename;
    f.line = unsigned(info.line);
    f.func = info.func;
    f.pid = m_pid;
    f.threadId = uint64_t(info.threadId);
    wxString out;
    m_template.Expand(f, out, kMaxLine);
    return out;
}

} // namespace VykCore
