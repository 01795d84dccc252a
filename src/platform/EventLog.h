#pragma once
// Event log: an append-only JSON-lines file "eventlog.jsonl" (mode 0600) under the
// platform root, one record per report, texts from a compiled-in English message table.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

enum EventLogType : uint16_t {
    kEventLogError = 1,
    kEventLogWarning = 2,
    kEventLogInformation = 4,
};

struct EventLogRecord {
    std::string source;
    uint16_t type = kEventLogError;
    uint16_t category = 0;
    uint32_t eventId = 0;
    std::vector<std::string> strings;   // insertion strings (UTF-8)
    std::string text;                   // rendered message text
    int64_t timeMs = 0;                 // milliseconds since 1970 UTC
};

// Path of the event-log file, "" when no platform root is set.
VYK_EXPORT std::string EventLogPath();
// The stored text of a message of the library's message table (English, ending in CR LF unless
// it ends with "%0"), null when the table has no such id.
VYK_EXPORT const char* MessageTableText(uint32_t id);
// Fills a stored text as the message formatter does: %1..%9 the inserts (a missing insert gives
// nothing), %n a CR LF, %0 ends the text, %% a percent sign.
VYK_EXPORT std::string FormatMessageText(const char* text, const std::vector<std::string>& inserts);
// The JSON-lines record of a report without its time and closing brace: the caller appends the
// milliseconds since 1970 and "}\n" (used where the record must be written without allocating).
VYK_EXPORT std::string EventRecordPrefix(const std::string& source, uint16_t type, uint16_t category,
                                         uint32_t eventId, const std::vector<std::string>& strings);
// The message-table text of eventId with %1.. replaced by the strings, %n by CR LF;
// when the table has no such id, the insertion strings joined by blanks.
VYK_EXPORT std::string RenderEventMessage(uint32_t eventId, const std::vector<std::string>& strings);
// Appends one record (renders its text); false when the file cannot be written.
VYK_EXPORT bool ReportEvent(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                            const std::vector<std::string>& strings);
// Every record of the file in order; records that do not parse are skipped.
VYK_EXPORT std::vector<EventLogRecord> ReadEventLog();

} // namespace VykPlatform
