#pragma once
// The line format of the log files: a template of positional fields, expanded by our own
// expander (never by printf), and the formatter that fills the fields from a record.
#include <wx/log.h>
#include <wx/string.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykCore {

// The values of one log line, by field number:
//   1 time text, 2 tag, 3 level, 4 message, 5 source file, 6 line, 7 function,
//   8 process id, 9 thread id, 10 thread name, 11 the end of the line.
struct LogLineFields {
    wxString time;
    wxString tag;
    unsigned level = 0;
    wxString message;
    const char* file = nullptr;     // narrow texts, read as UTF-8; null shows "(null)"
    unsigned line = 0;
    const char* func = nullptr;
    unsigned long pid = 0;
    uint64_t threadId = 0;
    const char* threadName = nullptr;
};

// The last narrow text of a field and its wide form.
struct NarrowCache {
    std::string narrow;
    std::wstring wide;
};

// A line template. Besides plain text it holds "%%" (a percent sign) and fields
// "%N$[flags][width][.precision][length]conversion" with N from 1 to 11:
//   text fields 1, 2, 4, 5, 7, 10 take "s" (precision: at most that many characters);
//   number fields 3, 6, 8, 9 take "u", "d", "i", "x", "X" or "o" (precision: at least that
//   many digits);
//   field 11 takes "c" and ends the line there.
// Flags are "-" (left-justify), "0" (pad numbers with zeros) and "#" (0x / 0 prefix); the
// length modifiers "h", "hh", "l", "ll", "L", "j", "z", "t" are accepted and change nothing
// (values are never cut to a smaller type). Width and precision are numbers of at most 4 digits.
// Anything else (a field without number, "*", "%n", an unknown conversion or one that does not
// fit its field, a lone "%", a NUL character) refuses the whole template.
class VYK_EXPORT CLogTemplate {
public:
    CLogTemplate();   // the default template
    // Parses text; on refusal the template is unchanged and *why (when given) tells the reason.
    bool Parse(const wxString& text, wxString* why = nullptr);
    const wxString& Text() const { return m_parsed->text; }
    // Expands into out (replaced) with at most maxChars characters; longer lines are cut.
    void Expand(const LogLineFields& fields, wxString& out, size_t maxChars) const;
    // Keeps the wide forms of the last narrow texts in cache (three entries; null: none). For a
    // template used by one thread at a time.
    void SetCache(NarrowCache* cache) { m_cache = cache; }

    static const wchar_t* const kDefault;

private:
    struct Piece {
        // 0: literal text (begin, count in m_literals); 1-11: a field.
        unsigned field = 0;
        size_t begin = 0, count = 0;
        bool left = false, zero = false, alt = false;
        unsigned width = 0;
        int precision = -1;
        wchar_t conversion = 0;
    };
    // A parsed template is never changed: templates share it (the default is parsed once).
    struct Parsed {
        std::vector<Piece> pieces;
        std::wstring literals;
        wxString text;
    };
    std::shared_ptr<const Parsed> m_parsed;
    NarrowCache* m_cache = nullptr;
};

// Formats each record into one line after a CLogTemplate: "%1$s[%2$s/%3$u] | %4$s |
// %5$hs:%6$u:%7$hs | %8$lX:%9$llX:%10$hs%11$c" unless another is set.
class VYK_EXPORT CLogFormatter : public wxLogFormatter {
public:
    CLogFormatter();
    CLogFormatter(const CLogFormatter&) = delete;
    CLogFormatter& operator=(const CLogFormatter&) = delete;
    wxString Format(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) const override;

    // Takes a new template; false (and the template kept) when it is refused.
    bool SetFormat(const wxString& text, wxString* why = nullptr) { return m_template.Parse(text, why); }
    const wxString& GetFormat() const { return m_template.Text(); }
    const wxString& ZoneText() const { return m_zone; }

    // "+HHMM" / "-HHMM" of an offset east of UTC in seconds.
    static wxString ZoneTextOf(long secondsEast);
    // The level's name ("Fatal" ... "Progress", "??" for others).
    static const char* LevelName(unsigned level);

    // Lines are cut to this many characters.
    static constexpr size_t kMaxLine = 16383;

private:
    CLogTemplate m_template;
    // The framework's stamp of the last second formatted (one formatter serves one thread).
    mutable int64_t m_stampSecond = -1;
    mutable wxString m_stamp;
    mutable NarrowCache m_narrow[3];
    wxString m_zone;
    unsigned long m_pid;
};

} // namespace VykCore
