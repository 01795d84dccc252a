#pragma once
// Performance counters by their English paths ("\Object(Instance)\Counter"), computed from the
// system's raw data: a query holds counters, takes samples and formats every instance's value
// from the last two samples. CPdhQuery samples twice, one second apart, and reads each counter
// as floating-point values (the rate counters) or 64-bit integers (all others).
#include <wx/string.h>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykCore {

namespace Pdh {

// Status codes of the query functions (0 is success).
enum : uint32_t {
    PDH_CSTATUS_NO_INSTANCE = 0x800007D1,
    PDH_MORE_DATA = 0x800007D2,
    PDH_NO_DATA = 0x800007D5,
    PDH_CSTATUS_NO_OBJECT = 0xC0000BB8,
    PDH_CSTATUS_NO_COUNTER = 0xC0000BB9,
    PDH_INVALID_HANDLE = 0xC0000BBC,
    PDH_INVALID_ARGUMENT = 0xC0000BBD,
    PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0,
    PDH_INVALID_DATA = 0xC0000BC6,
};

enum : uint32_t {
    PDH_FMT_DOUBLE = 0x200,
    PDH_FMT_LARGE = 0x400,
    PDH_FMT_NOCAP100 = 0x8000,
};

// A parsed counter path: ["\\machine"] "\object" ["(" [parent "/"] instance ["#" index] ")"] "\counter".
struct CounterPath {
    std::string machine;
    std::string object;
    bool hasInstance = false;
    std::string parent;
    std::string instance;   // may hold the wildcards * and ?
    int index = -1;
    std::string counter;
};
// False (out undefined) when the text is not a counter path.
VYK_EXPORT bool ParseCounterPath(const std::string& path, CounterPath& out);

class Query;
typedef Query* HQUERY;
typedef struct CounterHandle* HCOUNTER;

struct FormattedItem {
    wxString name;   // the instance name ("" for objects of one instance)
    double doubleValue = 0;
    int64_t largeValue = 0;
};

VYK_EXPORT uint32_t OpenQuery(HQUERY* query);
// Adds a counter by its English path; PDH_CSTATUS_NO_OBJECT, _NO_COUNTER or _BAD_COUNTERNAME
// when the path names nothing this system counts.
VYK_EXPORT uint32_t AddEnglishCounter(HQUERY query, const wxString& path, HCOUNTER* counter);
// Takes a sample of every object the query's counters read.
VYK_EXPORT uint32_t CollectQueryData(HQUERY query);
// The counter's value for every instance that matches its path, from the last two samples
// (PDH_INVALID_DATA before two samples, PDH_CSTATUS_NO_INSTANCE when no instance matches).
VYK_EXPORT uint32_t GetFormattedCounterArray(HCOUNTER counter, uint32_t format, std::vector<FormattedItem>& items);
VYK_EXPORT uint32_t CloseQuery(HQUERY query);

} // namespace Pdh

struct CounterValue {
    double doubleValue = 0;
    int64_t largeValue = 0;
};

struct CPdhCounter {
    std::map<wxString, CounterValue> values;
    Pdh::HCOUNTER handle = nullptr;
    wxString path;
    bool rate = false;
};

// The fixed set of counter paths read as floating-point values.
VYK_EXPORT const std::set<wxString>& RateCounters();

class VYK_EXPORT CPdhQuery {
public:
    CPdhQuery() = default;
    ~CPdhQuery();
    CPdhQuery(const CPdhQuery&) = delete;
    CPdhQuery& operator=(const CPdhQuery&) = delete;

    void OpenQueryAndAddCounters(const std::vector<wxString>& paths);
    // Samples twice, one second apart, reads every counter, closes the query and replaces out
    // with copies of the counters.
    void CollectQueryData(std::vector<CPdhCounter>& out);
    void closeQuery();

    // The pieces of CollectQueryData: one sample, and reading the counters from the samples.
    uint32_t Sample();
    void ReadCounters();
    uint32_t LastStatus() const { return m_status; }

private:
    Pdh::HQUERY m_query = nullptr;
    uint32_t m_status = 0;
    std::vector<CPdhCounter> m_counters;
};

} // namespace VykCore
