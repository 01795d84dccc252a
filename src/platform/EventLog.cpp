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
struct MessageRow {
    uint32_t id;
    const char* text;
};

// English texts of the library's event-log messages.
const MessageRow kMessages[] = {
    {0xC0000BC2u, "Unable to access local database. Database error is%n\r\n%1"},
    {0xC0001389u, "A run-time error occurred in the application.%n%n%1"},
};

std::mutex& FileLock()
{
    static std::mutex lock;
    return lock;
}

std::string Expand(const char* text, const std::vector<std::string>& strings)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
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
    return out + "\r\n";
}

} // namespace

std::string EventLogPath()
{
    return RootPath("eventlog.jsonl");
}

std::string RenderEventMessage(uint32_t eventId, const std::vector<std::string>& strings)
{
    for (const MessageRow& row : kMessages)
        if (row.id == eventId) return Expand(row.text, strings);
    std::string out;
    for (const std::string& s : strings) out += (out.empty() ? "" : " ") + s;
    return out;
}

bool ReportEvent(const std::string& source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings)
{
    const std::string path = EventLogPath();
    if (path.empty()) return false;
    cJSON* rec = cJSON_CreateObject();
    if (!rec) return false;
    cJSON_AddStringToObject(rec, "source", source.c_str());
    cJSON_AddNumberToObject(rec, "type", type);
    cJSON_AddNumberToObject(rec, "category", category);
    cJSON_AddNumberToObject(rec, "eventId", double(eventId));
    cJSON* arr = cJSON_AddArrayToObject(rec, "strings");
    for (const std::string& s : strings) cJSON_AddItemToArray(arr, cJSON_CreateString(s.c_str()));
    cJSON_AddStringToObject(rec, "text", RenderEventMessage(eventId, strings).c_str());
    cJSON_AddNumberToObject(rec, "time", double(WallClockMillis()));
    char* json = cJSON_PrintUnformatted(rec);
    cJSON_Delete(rec);
    if (!json) return false;
    std::string line(json);
    cJSON_free(json);
    line += '\n';

    std::lock_guard<std::mutex> lock(FileLock());
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (st.st_mode & 077)) ok = fchmod(fd, 0600) == 0;
    ok = ok && WriteAll(fd, line.data(), line.size());
    close(fd);
    return ok;
}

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
        if (!rec) continue;
        EventLogRecord r;
        const cJSON* source = cJSON_GetObjectItemCaseSensitive(rec, "source");
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(rec, "type");
        const cJSON* category = cJSON_GetObjectItemCaseSensitive(rec, "category");
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(rec, "eventId");
        const cJSON* strings = cJSON_GetObjectItemCaseSensitive(rec, "strings");
        const cJSON* text = cJSON_GetObjectItemCaseSensitive(rec, "text");
        const cJSON* time = cJSON_GetObjectItemCaseSensitive(rec, "time");
        if (cJSON_IsString(source) && cJSON_IsNumber(type) && cJSON_IsNumber(category) && cJSON_IsNumber(id) &&
            cJSON_IsArray(strings) && cJSON_IsString(text)) {
            r.source = source->valuestring;
            r.type = uint16_t(type->valuedouble);
            r.category = uint16_t(category->valuedouble);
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
        cJSON_Delete(rec);
    }
    return out;
}

} // namespace VykPlatform
