/*
 * Keeps an event log as a file of JSON lines, one record each. ReportEvent gets the record from
 * EventRecordPrefix, which takes its text from RenderEventMessage and the message table, then adds
 * the time and appends the line. ReadEventLog parses the lines back into records. Both hold the
 * same mutex while they use the file, so threads of this process do not read a line half written
 * by another.
 */
#include "platform/EventLog.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Root.h"
#include <cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>

namespace VykPlatform {

namespace {
// text is a template for Expand: %1 to %9 stand for inserts, %n for a line break, and %0 ends the
// text.
struct MessageRow {
    uint32_t id;
    const char* text;
};

// English texts of the library's message table: categories, the informational, warning
// and error entries of its event-log records and the texts of its notifications.
const MessageRow kMessages[] = {
    {0x1u, "Driver Communication\r\n"},
    {0x2u, "Configuration\r\n"},
    {0x3u, "OS Interface\r\n"},
    {0x4u, "VYR Communication\r\n"},
    {0x5u, "Agent\r\n"},
    {0x6u, "Logging\r\n"},
    {0x40002329u, "%1\r\n"},
    {0x4000232Au, "%1\r\n"},
    {0x4000232Bu, "%1\r\n"},
    {0x4000232Eu, "%1\r\n"},
    {0x40002336u, "%1\r\n"},
    {0x40002338u, "%1\r\n"},
    {0x40002339u, "%1\r\n"},
    {0x4000251Cu, "%1\r\n"},
    {0x4000251Du, "%1\r\n"},
    {0x80007530u, "Please Reboot%0\r\n"},
    {0x80007531u, "A reboot is required due to a driver update.%0\r\n"},
    {0x80007532u, "A computer reboot is required to complete an Anti-Malware cleanup or restoration task.%0\r\n"},
    {0x80007533u, "A computer reboot is required to complete Anti-Malware protection.%0\r\n"},
    {0x80007534u, "A reboot using the rescue disk is required for Anti-Malware cleanup task.%0\r\n"},
    {0x80007535u, "Caldrin Agent requires a computer reboot to complete the software driver upgrade.%0\r\n"},
    {0x80007536u, "Caldrin Agent requires a computer reboot to complete the network driver upgrade.%0\r\n"},
    {0x80007537u,
     "A computer reboot is required to disable Windows Defender and enable Caldrin Agent protection.%0\r\n"},
    {0xC00003ECu, "Unable to install/upgrade the driver. Activity log is%n\r\n%1\r\n"},
    {0xC00007D1u, "%1\r\n"},
    {0xC0000BBDu, "A system API returned an error.\r\n%1\r\n"},
    {0xC0000BC0u, "Unable to create/access the machine-specific key.\r\n"},
    {0xC0000BC1u, "The application window is being asked to close and we are unable to veto the request.\r\n"},
    {0xC0000BC2u, "Unable to access local database. Database error is%n\r\n%1\r\n"},
    {0xC0001389u, "A run-time error occurred in the application.%n%n%1\r\n"},
    {0xC00013ECu,
     "A run-time error occurred in the application.%n%nAn application crash dump file has been saved in: "
     "%1%n%nAn agent diagnostic package will automatically pick up the above file if crash dump collection is "
     "enabled.\r\n"},
    {0xC0001771u, "%1\r\n"},
    {0xC0002337u, "%1\r\n"},
};

std::mutex& FileLock()
{
    // Built on first use, which C++ makes thread-safe, so it works even for calls made during
    // static initialisation.
    static std::mutex lock;
    return lock;
}

// "A%n%1" with the insert "x" gives "A", a line break and "x". An insert that was not supplied
// gives nothing, and percent signs inside inserts are not expanded again.
std::string Expand(const char* text, const std::vector<std::string>& strings)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        // A percent sign at the very end is kept as it is, so the step to the next character
        // cannot pass the terminator.
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        const char c = *++p;
        if (c == 'n') {
            out += "\r\n";
        } else if (c == '0') {
            return out;   // ends the text without a line break
        } else if (c >= '1' && c <= '9') {
            const size_t idx = size_t(c - '1');
            if (idx < strings.size()) out += strings[idx];
        } else {
            out += c;   // "%%" and friends give the character itself
        }
    }
    return out;
}

} // namespace

std::string EventLogPath()
{
    return RootPath("eventlog.jsonl");
}

// Returns the raw template, not yet expanded, or null for an unknown id. The text is a static
// literal, so the caller must not free it.
const char* MessageTableText(uint32_t id)
{
    for (const MessageRow& row : kMessages)
        if (row.id == id) return row.text;
    return nullptr;
}

std::string FormatMessageText(const char* text, const std::vector<std::string>& inserts)
{
    return Expand(text, inserts);
}

std::string RenderEventMessage(uint32_t eventId, const std::vector<std::string>& strings)
{
    for (const MessageRow& row : kMessages)
        if (row.id == eventId) return Expand(row.text, strings);
    // An id without a template still shows its strings, joined by spaces: "a" and "b" give "a b".
    std::string out;
    for (const std::string& s : strings) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Returns the record as JSON without its closing brace, ending in the "time" key, so the caller
// completes it with just digits and "}". An empty string means that the JSON could not be built.
std::string EventRecordPrefix(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                              const std::vector<std::string>& strings)
{
    cJSON* rec = cJSON_CreateObject();
    if (!rec) return std::string();
    cJSON_AddStringToObject(rec, "source", source.c_str());
    cJSON_AddNumberToObject(rec, "type", type);
    cJSON_AddNumberToObject(rec, "category", category);
    // A double holds each 32-bit id exactly, so 0xC0001389 is written as 3221230473.
    cJSON_AddNumberToObject(rec, "eventId", double(eventId));
    cJSON* arr = cJSON_AddArrayToObject(rec, "strings");
    // The array takes ownership of the new string, and deleting rec frees the whole tree.
    for (const std::string& s : strings) cJSON_AddItemToArray(arr, cJSON_CreateString(s.c_str()));
    cJSON_AddStringToObject(rec, "text", RenderEventMessage(eventId, strings).c_str());
    // Unformatted printing escapes the line breaks inside texts, which keeps a record on one line
    // as the reader needs. The printed text is its own allocation, so it outlives rec and is freed
    // separately.
    char* json = cJSON_PrintUnformatted(rec);
    cJSON_Delete(rec);
    if (!json) return std::string();
    std::string line(json);
    cJSON_free(json);
    if (line.empty() || line.back() != '}') return std::string();
    line.pop_back();
    return line + ",\"time\":";
}

bool ReportEvent(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings)
{
    const std::string path = EventLogPath();
    if (path.empty()) return false;
    std::string line = EventRecordPrefix(source, type, category, eventId, strings);
    if (line.empty()) return false;
    line += std::to_string(WallClockMillis()) + "}\n";

    // The line is complete before the lock is taken, so the lock covers only the file work.
    std::lock_guard<std::mutex> lock(FileLock());
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the log's own name is a link.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st;
    // Checks the opened descriptor rather than the path, so the file examined is the one written.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The mode given to open counts only for a new file. An existing one with mode 0644 has group
    // and other bits (044) and is narrowed to 0600; if that fails, nothing is written.
    if (ok && (st.st_mode & 077)) ok = fchmod(fd, 0600) == 0;
    ok = ok && WriteAll(fd, line.data(), line.size());
    close(fd);
    return ok;
}

// A log that cannot be opened gives an empty list, the same as a log without records.
std::vector<EventLogRecord> ReadEventLog()
{
    std::vector<EventLogRecord> out;
    const std::string path = EventLogPath();
    if (path.empty()) return out;
    std::lock_guard<std::mutex> lock(FileLock());
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        cJSON* rec = cJSON_Parse(line.c_str());
        // A line that is not valid JSON, such as one cut short, is skipped and the rest are still
        // read.
        if (!rec) continue;
        EventLogRecord r;
        const cJSON* source = cJSON_GetObjectItemCaseSensitive(rec, "source");
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(rec, "type");
        const cJSON* category = cJSON_GetObjectItemCaseSensitive(rec, "category");
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(rec, "eventId");
        const cJSON* strings = cJSON_GetObjectItemCaseSensitive(rec, "strings");
        const cJSON* text = cJSON_GetObjectItemCaseSensitive(rec, "text");
        const cJSON* time = cJSON_GetObjectItemCaseSensitive(rec, "time");
        // These six fields are required, and a record lacking one is dropped; a missing time only
        // becomes 0.
        if (cJSON_IsString(source) && cJSON_IsNumber(type) && cJSON_IsNumber(category) && cJSON_IsNumber(id) &&
            cJSON_IsArray(strings) && cJSON_IsString(text)) {
            r.source = source->valuestring;
            r.type = uint16_t(type->valuedouble);
            r.category = uint16_t(category->valuedouble);
            // Read from valuedouble because valueint is an int, too small for ids from 0x80000000
            // up, which the warnings and errors use.
            r.eventId = uint32_t(id->valuedouble);
            const cJSON* s;
            cJSON_ArrayForEach(s, strings)
            {
                if (cJSON_IsString(s)) r.strings.push_back(s->valuestring);
            }
            r.text = text->valuestring;
            r.timeMs = cJSON_IsNumber(time) ? int64_t(time->valuedouble) : 0;
            out.push_back(std::move(r));
        }
        // r holds its own copies of the strings, so the tree can be freed here; this also covers
        // records that were dropped.
        cJSON_Delete(rec);
    }
    return out;
}

} // namespace VykPlatform
