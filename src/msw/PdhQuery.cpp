/*
 * Answers Windows-style performance counter paths from snapshots of system figures. A query keeps
 * one pair of snapshots for each object its counters name, and each collection moves the newer
 * snapshot to the older place before storing the fresh one. Formatting then finds the counter's
 * table row, picks the instances its path matches, and computes a value from the newest snapshot
 * or from the change between the two. The order is therefore open, add counters, collect (twice
 * for anything but raw kinds), format, close. CPdhQuery runs that sequence with a one-second gap
 * and keeps the results after the query is gone.
 */
#include "msw/PdhQuery.h"
#include "logging/Log.h"
#include "platform/HostNames.h"
#include "platform/Memory.h"
#include "platform/PerfData.h"
#include "platform/Sleep.h"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace VykCore {

namespace Pdh {

namespace {

using VykPlatform::PerfObject;
using VykPlatform::PerfSnapshot;

// kRaw and kRawPercent need one sample. The other kinds compare two, and GetFormattedCounterArray
// refuses them until two collections have succeeded.
enum Kind {
    kRaw,                // the newest sample's a, times scale
    kRate,               // change of a per second, times scale
    kPercentOfDelta,     // 100 x change of a / change of b
    kPercentComplement,  // 100 - 100 x change of a / change of b
    kDeltaRatio,         // change of a / change of b, times scale (0 when b did not change)
    kPercentOfElapsed,   // 100 x change of a (milliseconds) / elapsed milliseconds, times scale
    kRawPercent,         // 100 x a / b of the newest sample
};

// Negative so that it can't be mistaken for a real scale. GetFormattedCounterArray swaps it for
// 1024 / page size: with 4096-byte pages the scale is 0.25, so 400 KiB per second reads as 100
// pages per second.
constexpr double kKibToPages = -1;   // scale placeholder: KiB counted in pages of this system

// One counter's recipe. The object text is compared exactly with ObjectName::defsAs, while the
// counter text is matched without regard to case.
struct Def {
    const char* object;
    const char* counter;
    Kind kind;
    // Names of snapshot values joined by "+", which are summed. An instance lacking one of them is
    // left out of the result.
    const char* a;
    // The divisor, in the same "+" form; null for the kinds that have none.
    const char* b;
    // Not applied by the three kinds that divide a by b to give a percentage.
    double scale;
    // Flags telling ReadPerfObject what to read; the flags of all counters on one object are
    // combined.
    uint32_t sources;
};

// The scales turn snapshot units into the counter's unit. For "Avg. Disk sec/Read", 30 ms spent on
// 10 reads gives 3 x 0.001 = 0.003 seconds. For "Avg. Disk Queue Length", 0.01 cancels the factor
// 100 of kPercentOfElapsed: 1500 weighted ms in 1000 ms gives 1.5. A counter name starting with
// "%" also makes the value subject to the cap at 100.
const Def kDefs[] = {
    {"Processor", "% Processor Time", kPercentComplement, "idle", "total", 1, 0},
    {"Processor", "% User Time", kPercentOfDelta, "user+nice", "total", 1, 0},
    {"Processor", "% Privileged Time", kPercentOfDelta, "system+irq+softirq", "total", 1, 0},
    {"Processor", "% Idle Time", kPercentOfDelta, "idle", "total", 1, 0},
    {"Processor", "% Interrupt Time", kPercentOfDelta, "irq", "total", 1, 0},
    {"Processor", "% DPC Time", kPercentOfDelta, "softirq", "total", 1, 0},
    {"Processor", "Interrupts/sec", kRate, "intr", nullptr, 1, 0},
    {"Processor", "DPCs Queued/sec", kRate, "softirqs", nullptr, 1, 0},

    {"Memory", "Available Bytes", kRaw, "MemAvailable", nullptr, 1, VykPlatform::kMemInfo},
    {"Memory", "Available KBytes", kRaw, "MemAvailable", nullptr, 1.0 / 1024, VykPlatform::kMemInfo},
    {"Memory", "Available MBytes", kRaw, "MemAvailable", nullptr, 1.0 / 1048576, VykPlatform::kMemInfo},
    {"Memory", "Committed Bytes", kRaw, "Committed_AS", nullptr, 1, VykPlatform::kMemInfo},
    {"Memory", "Commit Limit", kRaw, "CommitLimit", nullptr, 1, VykPlatform::kMemInfo},
    {"Memory", "% Committed Bytes In Use", kRawPercent, "Committed_AS", "CommitLimit", 1, VykPlatform::kMemInfo},
    {"Memory", "Cache Bytes", kRaw, "Cached", nullptr, 1, VykPlatform::kMemInfo},
    {"Memory", "Page Faults/sec", kRate, "pgfault", nullptr, 1, VykPlatform::kVmStat},
    {"Memory", "Page Reads/sec", kRate, "pgmajfault", nullptr, 1, VykPlatform::kVmStat},
    {"Memory", "Page Writes/sec", kRate, "pswpout", nullptr, 1, VykPlatform::kVmStat},
    {"Memory", "Pages Input/sec", kRate, "pgpgin", nullptr, kKibToPages, VykPlatform::kVmStat},
    {"Memory", "Pages Output/sec", kRate, "pgpgout", nullptr, kKibToPages, VykPlatform::kVmStat},
    {"Memory", "Pages/sec", kRate, "pgpgin+pgpgout", nullptr, kKibToPages, VykPlatform::kVmStat},

    {"PhysicalDisk", "Disk Reads/sec", kRate, "reads", nullptr, 1, 0},
    {"PhysicalDisk", "Disk Writes/sec", kRate, "writes", nullptr, 1, 0},
    {"PhysicalDisk", "Disk Transfers/sec", kRate, "reads+writes", nullptr, 1, 0},
    {"PhysicalDisk", "Disk Read Bytes/sec", kRate, "readSectors", nullptr, 512, 0},
    {"PhysicalDisk", "Disk Write Bytes/sec", kRate, "writeSectors", nullptr, 512, 0},
    {"PhysicalDisk", "Disk Bytes/sec", kRate, "readSectors+writeSectors", nullptr, 512, 0},
    {"PhysicalDisk", "Avg. Disk sec/Read", kDeltaRatio, "readMs", "reads", 0.001, 0},
    {"PhysicalDisk", "Avg. Disk sec/Write", kDeltaRatio, "writeMs", "writes", 0.001, 0},
    {"PhysicalDisk", "Avg. Disk sec/Transfer", kDeltaRatio, "readMs+writeMs", "reads+writes", 0.001, 0},
    {"PhysicalDisk", "% Disk Time", kPercentOfElapsed, "ioMs", nullptr, 1, 0},
    {"PhysicalDisk", "Current Disk Queue Length", kRaw, "inFlight", nullptr, 1, 0},
    {"PhysicalDisk", "Avg. Disk Queue Length", kPercentOfElapsed, "weightedMs", nullptr, 0.01, 0},

    {"IPv4", "Datagrams/sec", kRate, "InReceives+OutRequests", nullptr, 1, 0},
    {"IPv4", "Datagrams Received/sec", kRate, "InReceives", nullptr, 1, 0},
    {"IPv4", "Datagrams Received Delivered/sec", kRate, "InDelivers", nullptr, 1, 0},
    {"IPv4", "Datagrams Sent/sec", kRate, "OutRequests", nullptr, 1, 0},
    {"IPv4", "Datagrams Forwarded/sec", kRate, "ForwDatagrams", nullptr, 1, 0},
    {"IPv4", "Fragments Received/sec", kRate, "ReasmReqds", nullptr, 1, 0},
    {"IPv4", "Fragments Re-assembled/sec", kRate, "ReasmOKs", nullptr, 1, 0},
    {"IPv4", "Fragmented Datagrams/sec", kRate, "FragOKs", nullptr, 1, 0},
    {"IPv4", "Fragments Created/sec", kRate, "FragCreates", nullptr, 1, 0},
    {"IPv4", "Datagrams Received Header Errors", kRaw, "InHdrErrors", nullptr, 1, 0},
    {"IPv4", "Datagrams Received Address Errors", kRaw, "InAddrErrors", nullptr, 1, 0},
    {"IPv4", "Datagrams Received Discarded", kRaw, "InDiscards", nullptr, 1, 0},
    {"IPv4", "Datagrams Outbound Discarded", kRaw, "OutDiscards", nullptr, 1, 0},
    {"IPv4", "Datagrams Outbound No Route", kRaw, "OutNoRoutes", nullptr, 1, 0},
    {"IPv4", "Fragment Re-assembly Failures", kRaw, "ReasmFails", nullptr, 1, 0},
    {"IPv4", "Fragmentation Failures", kRaw, "FragFails", nullptr, 1, 0},

    {"Process", "% Processor Time", kPercentOfElapsed, "cpuUserMs+cpuSystemMs", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "% User Time", kPercentOfElapsed, "cpuUserMs", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "% Privileged Time", kPercentOfElapsed, "cpuSystemMs", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "ID Process", kRaw, "pid", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Creating Process ID", kRaw, "ppid", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Thread Count", kRaw, "threads", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Working Set", kRaw, "residentBytes", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Private Bytes", kRaw, "privateBytes", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Virtual Bytes", kRaw, "virtualBytes", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Elapsed Time", kRaw, "elapsedMs", nullptr, 0.001, VykPlatform::kProcStat},
    {"Process", "Page Faults/sec", kRate, "faults", nullptr, 1, VykPlatform::kProcStat},
    {"Process", "Handle Count", kRaw, "handles", nullptr, 1, VykPlatform::kProcFds},
    {"Process", "IO Read Bytes/sec", kRate, "rchar", nullptr, 1, VykPlatform::kProcIo},
    {"Process", "IO Write Bytes/sec", kRate, "wchar", nullptr, 1, VykPlatform::kProcIo},
    {"Process", "IO Data Bytes/sec", kRate, "rchar+wchar", nullptr, 1, VykPlatform::kProcIo},
    {"Process", "IO Read Operations/sec", kRate, "syscr", nullptr, 1, VykPlatform::kProcIo},
    {"Process", "IO Write Operations/sec", kRate, "syscw", nullptr, 1, VykPlatform::kProcIo},
    {"Process", "IO Data Operations/sec", kRate, "syscr+syscw", nullptr, 1, VykPlatform::kProcIo},
};

// Maps the object name in a path to the snapshot to read and to the rows of kDefs that apply.
struct ObjectName {
    const char* name;
    PerfObject object;
    // When true a path must name an instance, and when false it must not; results of a
    // single-instance object carry an empty name.
    bool multiInstance;
    const char* defsAs;   // the object whose counters it has
};

// Both processor names lead to the same PerfObject, so their counters in one query share one pair
// of snapshots and differ just in how instances are named.
const ObjectName kObjects[] = {
    {"Processor", PerfObject::Processor, true, "Processor"},
    {"Processor Information", PerfObject::Processor, true, "Processor"},
    {"Memory", PerfObject::Memory, false, "Memory"},
    {"PhysicalDisk", PerfObject::PhysicalDisk, true, "PhysicalDisk"},
    {"IPv4", PerfObject::IPv4, false, "IPv4"},
    {"Process", PerfObject::Process, true, "Process"},
};

// Folds ASCII letters alone, independent of the locale. Bytes of multi-byte UTF-8 characters pass
// through unchanged, so those compare exactly.
int Lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

bool SameText(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (Lower((unsigned char)a[i]) != Lower((unsigned char)b[i])) return false;
    // The loop stops at the end of the shorter text, so both must have ended here; otherwise a
    // mere prefix would count as equal.
    return i == a.size() && !b[i];
}

// Case-insensitive match with * and ?.
bool Match(const char* pat, const char* s)
{
    if (!*pat) return !*s;
    // A star first tries to stand for nothing, then takes one character and tries again. For "v*k"
    // against "vyk" the star ends up covering "y".
    if (*pat == '*') return Match(pat + 1, s) || (*s && Match(pat, s + 1));
    // Stars are handled above, so "*" still matches an empty name while any other remaining
    // pattern fails on it.
    if (!*s) return false;
    if (*pat != '?' && Lower((unsigned char)*pat) != Lower((unsigned char)*s)) return false;
    return Match(pat + 1, s + 1);
}

// Sums the values named in a "+" text: "reads+writes" with 7 and 5 gives 12. One missing name
// clears ok and makes the result 0. ok is never set to true here, so a caller can make several
// calls and test it once afterwards.
double Value(const VykPlatform::PerfValues& v, const char* spec, bool& ok)
{
    double sum = 0;
    const char* p = spec;
    while (*p) {
        const char* plus = strchr(p, '+');
        const double* x = v.Find(p, plus ? size_t(plus - p) : strlen(p));
        if (!x) {
            ok = false;
            return 0;
        }
        sum += *x;
        if (!plus) break;
        p = plus + 1;
    }
    return sum;
}

// Decided by the name, not the kind: "Avg. Disk Queue Length" is computed as kPercentOfElapsed but
// must not be capped at 100.
bool IsPercent(const Def& d)
{
    return d.counter[0] == '%';
}

} // namespace

// Adds the value names of a definition's "a+b" texts to names.
void AddNames(const char* spec, std::vector<std::string>& names)
{
    // A null text, as in rows without a divisor, adds nothing. Names already present are skipped,
    // so counters sharing a value request it once.
    while (spec && *spec) {
        const char* plus = strchr(spec, '+');
        const std::string name = plus ? std::string(spec, size_t(plus - spec)) : std::string(spec);
        bool known = false;
        for (const std::string& n : names) known = known || n == name;
        if (!known) names.push_back(name);
        spec = plus ? plus + 1 : nullptr;
    }
}

// The two newest snapshots of one object, shared by every counter of the query on that object, so
// that their values come from the same moments.
struct ObjectSamples {
    PerfObject object;
    uint32_t sources = 0;
    std::vector<std::string> names;   // the values its counters read
    // Counts successful reads; previous holds real data from the second one on.
    int taken = 0;
    PerfSnapshot previous, current;
};

} // namespace Pdh

// Owned by its query, so the pointer given to the caller dies with CloseQuery. def and object
// point into the static tables and are not freed.
struct Pdh::CounterHandle {
    Query* query;
    const Def* def;
    const ObjectName* object;
    CounterPath path;
    // An index because the vector may move its elements when another object is added, which would
    // leave a pointer dangling.
    size_t samples;   // index into the query's samples
};

class Pdh::Query {
public:
    // Held through unique_ptr so that the handles given out keep their addresses while the vector
    // grows.
    std::vector<std::unique_ptr<CounterHandle>> counters;
    std::vector<ObjectSamples> samples;
};

namespace Pdh {

// Splits a path of the form \\machine\object(parent/instance#index)\counter, where machine, the
// bracketed part, parent and index are optional. For \\pc\Process(a/b#2)\ID Process the parts are
// pc, Process, a, b, 2 and "ID Process". On false, out may be partly filled and must not be used.
bool ParseCounterPath(const std::string& text, CounterPath& out)
{
    out = CounterPath();
    size_t i = 0;
    if (text.compare(0, 2, "\\\\") == 0) {
        const size_t end = text.find('\\', 2);
        // Refuses a machine name that is empty or has nothing after it.
        if (end == std::string::npos || end == 2) return false;
        out.machine = text.substr(2, end - 2);
        // Leaves i on the backslash before the object, so paths with and without a machine
        // continue alike.
        i = end;
    }
    if (i >= text.size() || text[i] != '\\') return false;
    ++i;
    const size_t last = text.rfind('\\');
    // With just the leading backslash, as in \Memory, there is no counter part and the path is
    // refused.
    if (last == std::string::npos || last < i) return false;
    out.counter = text.substr(last + 1);
    if (out.counter.empty()) return false;
    std::string objectPart = text.substr(i, last - i);
    const size_t open = objectPart.find('(');
    if (open != std::string::npos) {
        // The closing bracket must be the last character before the counter; the length arithmetic
        // below relies on it.
        if (objectPart.back() != ')') return false;
        std::string inst = objectPart.substr(open + 1, objectPart.size() - open - 2);
        objectPart.resize(open);
        if (inst.empty()) return false;
        out.hasInstance = true;
        const size_t slash = inst.find('/');
        if (slash != std::string::npos) {
            out.parent = inst.substr(0, slash);
            inst = inst.substr(slash + 1);
        }
        const size_t hash = inst.rfind('#');
        // A "#" counts as an index only when nothing but digits follows it to the end. "vyk#1"
        // becomes vyk with index 1, while "c#" stays a plain name.
        if (hash != std::string::npos && hash + 1 < inst.size() &&
            inst.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
            out.index = atoi(inst.c_str() + hash + 1);
            inst.resize(hash);
        }
        if (inst.empty()) return false;
        out.instance = inst;
    }
    // Tested after the instance has been cut off, so brackets and backslashes are refused in the
    // object name but not inside the instance.
    if (objectPart.empty() || objectPart.find_first_of("()\\") != std::string::npos) return false;
    out.object = objectPart;
    return true;
}

// The caller owns the new query and must release it with CloseQuery.
uint32_t OpenQuery(HQUERY* query)
{
    if (!query) return PDH_INVALID_ARGUMENT;
    *query = new Query;
    return 0;
}

// Resolves a path to its table rows and registers what has to be read for it. The query is changed
// only after every check has passed, so a refused path leaves it as it was and *counter null.
uint32_t AddEnglishCounter(HQUERY query, const wxString& pathText, HCOUNTER* counter)
{
    if (!query || !counter) return PDH_INVALID_ARGUMENT;
    *counter = nullptr;
    CounterPath path;
    if (!ParseCounterPath(std::string(pathText.utf8_str()), path)) return PDH_CSTATUS_BAD_COUNTERNAME;
    if (!path.machine.empty()) {
        std::string host;
        int hostError = 0;
        VykPlatform::HostName(host, hostError);
        // The machine may be this host's name, "localhost" or a dot.
        if (!SameText(path.machine, host.c_str()) && !SameText(path.machine, "localhost") && path.machine != ".")
            return PDH_CSTATUS_NO_OBJECT;   // only this machine is counted
    }
    const ObjectName* object = nullptr;
    for (const ObjectName& o : kObjects)
        if (SameText(path.object, o.name)) object = &o;
    if (!object) return PDH_CSTATUS_NO_OBJECT;
    const Def* def = nullptr;
    // Comparing with defsAs rather than the path's object lets "Processor Information" use the
    // "Processor" rows.
    for (const Def& d : kDefs)
        if (strcmp(d.object, object->defsAs) == 0 && SameText(path.counter, d.counter)) def = &d;
    if (!def) return PDH_CSTATUS_NO_COUNTER;
    // The path must name an instance exactly when the object has several. A parent parses
    // correctly but is refused here for every object.
    if (path.hasInstance != object->multiInstance || !path.parent.empty()) return PDH_CSTATUS_NO_INSTANCE;

    size_t idx = query->samples.size();
    for (size_t i = 0; i < query->samples.size(); ++i)
        if (query->samples[i].object == object->object) idx = i;
    // No counter has used this object yet, so idx is already the position of the element added
    // next.
    if (idx == query->samples.size()) {
        query->samples.emplace_back();
        query->samples.back().object = object->object;
    }
    // Widens the shared read to cover this counter too. Snapshots already taken are not read
    // again.
    query->samples[idx].sources |= def->sources;
    AddNames(def->a, query->samples[idx].names);
    AddNames(def->b, query->samples[idx].names);
    auto handle = std::make_unique<CounterHandle>();
    handle->query = query;
    handle->def = def;
    handle->object = object;
    handle->path = path;
    handle->samples = idx;
    *counter = handle.get();
    query->counters.push_back(std::move(handle));
    return 0;
}

// Takes one snapshot per object and shifts the pair. If an object can't be read, its old pair and
// count stay untouched while the others still advance, and the call returns PDH_NO_DATA.
uint32_t CollectQueryData(HQUERY query)
{
    if (!query) return PDH_INVALID_HANDLE;
    if (query->counters.empty()) return PDH_NO_DATA;
    uint32_t status = 0;
    for (ObjectSamples& s : query->samples) {
        PerfSnapshot snap;
        if (!VykPlatform::ReadPerfObject(s.object, s.sources, snap, &s.names)) {
            status = PDH_NO_DATA;
            continue;
        }
        // The current snapshot has to move to previous before it is overwritten, or the base for
        // the differences would be lost.
        s.previous = std::move(s.current);
        s.current = std::move(snap);
        ++s.taken;
    }
    return status;
}

// Computes one item for each instance in the newest snapshot that the counter's path matches.
// items is emptied first, even when the call then fails.
uint32_t GetFormattedCounterArray(HCOUNTER counter, uint32_t format, std::vector<FormattedItem>& items)
{
    items.clear();
    if (!counter) return PDH_INVALID_HANDLE;
    const Def& def = *counter->def;
    const ObjectSamples& s = counter->query->samples[counter->samples];
    const bool needsTwo = def.kind != kRaw && def.kind != kRawPercent;
    if (s.taken < (needsTwo ? 2 : 1)) return PDH_INVALID_DATA;
    // Converted before subtracting so that the difference keeps its sign; the formulas below yield
    // 0 unless it is positive.
    const double elapsedMs = double(s.current.monoMs) - double(s.previous.monoMs);
    const bool procInfo = strcmp(counter->object->name, "Processor Information") == 0;
    // The page size is asked for once and kept for the life of the process.
    static const double kibToPages = 1024.0 / double(VykPlatform::PageSize());
    const double scale = def.scale == kKibToPages ? kibToPages : def.scale;

    std::map<std::string, int> seen;   // duplicates of a name, for "#index"
    for (const VykPlatform::PerfInstance& inst : s.current.instances) {
        std::string name = inst.name;
        // Renamed before matching, so a path for this object has to say "0,3" or "0,*" rather than
        // "3".
        if (procInfo && name != "_Total") name = "0," + name;
        // Counted before the filters so that an index means the position among all instances of
        // that name: with three called vyk, "vyk#1" picks the second.
        const int dup = seen[name]++;
        if (counter->path.hasInstance) {
            if (!Match(counter->path.instance.c_str(), name.c_str())) continue;
            // Without an index in the path, all duplicates pass and the result can hold the same
            // name more than once.
            if (counter->path.index >= 0 && dup != counter->path.index) continue;
        }
        bool ok = true;
        double value = 0;
        const double a = Value(inst.values, def.a, ok);
        if (!ok) continue;   // this instance does not count it
        if (!needsTwo) {
            if (def.kind == kRaw) {
                value = a * scale;
            } else {
                const double b = Value(inst.values, def.b, ok);
                if (!ok) continue;
                value = b > 0 ? 100.0 * a / b : 0;
            }
        } else {
            const VykPlatform::PerfInstance* old = nullptr;
            for (const auto& o : s.previous.instances)
                if (o.key == inst.key) old = &o;
            if (!old) continue;   // appeared between the samples
            const double a0 = Value(old->values, def.a, ok);
            if (!ok) continue;
            const double da = a - a0;
            switch (def.kind) {
            case kRate:
                // A rise of 500 within 2000 ms gives 500 x 1000 / 2000 = 250 per second, before
                // scaling.
                value = elapsedMs > 0 ? da * 1000.0 / elapsedMs * scale : 0;
                break;
            case kPercentOfElapsed:
                // 1500 ms of processor time within 1000 ms gives 150, which is possible for a
                // process running on several processors.
                value = elapsedMs > 0 ? 100.0 * da / elapsedMs * scale : 0;
                break;
            default: {
                // Both reads report through the same ok, so one test covers the new and the old
                // divisor.
                const double db = Value(inst.values, def.b, ok) - Value(old->values, def.b, ok);
                if (!ok) continue;
                const double ratio = db > 0 ? da / db : 0;
                // With idle up 30 and total up 100, kPercentComplement gives 100 - 30 = 70. If
                // total did not move it gives 0, because 100 - 0 would show an unmeasured
                // processor as fully busy.
                value = def.kind == kPercentOfDelta      ? 100.0 * ratio
                        : def.kind == kPercentComplement ? (db > 0 ? 100.0 - 100.0 * ratio : 0)
                                                         : ratio * scale;
                break;
            }
            }
        }
        if (value < 0) value = 0;   // a counter that went back (a reset) reads 0
        // PDH_FMT_NOCAP100 lets percentages above 100 through.
        if (IsPercent(def) && !(format & PDH_FMT_NOCAP100)) value = std::min(value, 100.0);
        FormattedItem item;
        item.name = wxString::FromUTF8(counter->object->multiInstance ? name.c_str() : "");
        if (format & PDH_FMT_DOUBLE)
            item.doubleValue = value;
        else
            item.largeValue = int64_t(value);
        items.push_back(std::move(item));
    }
    // An empty result is reported as a missing instance, whether no name matched or the matching
    // instances lacked a needed value.
    return items.empty() ? uint32_t(PDH_CSTATUS_NO_INSTANCE) : 0u;
}

// Also frees every counter handle of the query, so none of them may be used afterwards.
uint32_t CloseQuery(HQUERY query)
{
    if (!query) return PDH_INVALID_HANDLE;
    delete query;
    return 0;
}

} // namespace Pdh

// ---- CPdhQuery ----

namespace {
const wxString kMask = "StatsWindows";

// Builds the paths that CPdhQuery reads as floating point. Being listed selects the format alone;
// whether a counter can be added is decided by kDefs. Small values depend on it: 0.003 seconds per
// read would become 0 as an integer.
std::set<wxString> MakeRateCounters()
{
    std::set<wxString> s;
    const char* const ipv4[] = {"Datagrams Forwarded/sec", "Datagrams Received Delivered/sec", "Datagrams Received/sec",
                                "Datagrams Sent/sec", "Datagrams/sec", "Fragmented Datagrams/sec",
                                "Fragments Created/sec", "Fragments Re-assembled/sec", "Fragments Received/sec"};
    for (const char* c : ipv4) s.insert(wxString("\\IPv4\\") + c);
    const char* const memory[] = {"Cache Faults/sec", "Demand Zero Faults/sec", "Page Faults/sec", "Page Reads/sec",
                                  "Page Writes/sec", "Pages Input/sec", "Pages Output/sec", "Pages/sec",
                                  "Transition Faults/sec", "Transition Pages RePurposed/sec", "Write Copies/sec"};
    for (const char* c : memory) s.insert(wxString("\\Memory\\") + c);
    const char* const disk[] = {"Avg. Disk sec/Read", "Avg. Disk sec/Transfer", "Avg. Disk sec/Write", "Disk Bytes/sec",
                                "Disk Read Bytes/sec", "Disk Reads/sec", "Disk Transfers/sec", "Disk Write Bytes/sec",
                                "Disk Writes/sec", "Split IO/Sec"};
    for (const char* c : disk) s.insert(wxString("\\PhysicalDisk(_Total)\\") + c);
    const char* const cpu[] = {"C1 Transitions/sec", "C2 Transitions/sec", "C3 Transitions/sec", "DPCs Queued/sec",
                               "Interrupts/sec"};
    for (const char* c : cpu) s.insert(wxString("\\Processor(_Total)\\") + c);
    for (const char* c : cpu) s.insert(wxString("\\Processor Information(_Total)\\") + c);
    const char* const proc[] = {"IO Data Bytes/sec", "IO Data Operations/sec", "IO Other Bytes/sec",
                                "IO Other Operations/sec", "IO Read Operations/sec", "IO Write Bytes/sec",
                                "IO Write Operations/sec", "Page Faults/sec"};
    for (const char* c : proc) s.insert(wxString("\\Process(vyk)\\") + c);
    for (const char* c : proc) s.insert(wxString("\\Process(tarvexsvc)\\") + c);
    return s;
}
} // namespace

const std::set<wxString>& RateCounters()
{
    // Built on the first call and then shared; the language makes this initialisation safe across
    // threads.
    static const std::set<wxString> set = MakeRateCounters();
    return set;
}

CPdhQuery::~CPdhQuery()
{
    closeQuery();
}

// Keeps an entry for every path, in the given order, even when adding it failed; such an entry has
// a null handle and ends up without values. m_status is left with the result of the last step.
void CPdhQuery::OpenQueryAndAddCounters(const std::vector<wxString>& paths)
{
    m_status = Pdh::OpenQuery(&m_query);
    if (m_status != 0 || !m_query) VYK_TRACE(kMask, "PDH. Failed to open query, status = 0x%x", m_status);
    for (const wxString& path : paths) {
        CPdhCounter c;
        c.path = path;
        // An exact, case-sensitive lookup, unlike the matching in AddEnglishCounter. A path
        // spelled differently from the list still works but is read as an integer.
        c.rate = RateCounters().count(path) != 0;
        m_status = Pdh::AddEnglishCounter(m_query, path, &c.handle);
        if (m_status != 0 || !c.handle) VYK_TRACE(kMask, "PDH. Failed to add counter (%s), status = 0x%x", path, m_status);
        m_counters.push_back(std::move(c));
    }
}

uint32_t CPdhQuery::Sample()
{
    m_status = Pdh::CollectQueryData(m_query);
    return m_status;
}

// Stores the values of each counter it can read and goes on after a failure, so m_status
// afterwards tells about the last counter alone.
void CPdhQuery::ReadCounters()
{
    std::vector<Pdh::FormattedItem> items;
    for (CPdhCounter& c : m_counters) {
        // The cap is lifted for all counters, so a process using several processors can show more
        // than 100 percent.
        const uint32_t format = (c.rate ? Pdh::PDH_FMT_DOUBLE : Pdh::PDH_FMT_LARGE) | Pdh::PDH_FMT_NOCAP100;
        if (!c.handle) {
            m_status = Pdh::PDH_INVALID_HANDLE;
            VYK_TRACE(kMask, "PDH. Failed to get counter (%s) array size, status = 0x%x", c.path, m_status);
            continue;
        }
        m_status = Pdh::GetFormattedCounterArray(c.handle, format, items);
        if (m_status != 0) {
            VYK_TRACE(kMask, "PDH. Failed to get counter (%s) array, status = 0x%x", c.path, m_status);
            continue;
        }
        for (const Pdh::FormattedItem& item : items) {
            CounterValue v;
            // Just the member chosen by rate is filled by the formatting call; the other is set to
            // 0.
            v.doubleValue = c.rate ? item.doubleValue : 0;
            v.largeValue = c.rate ? 0 : item.largeValue;
            c.values.emplace(item.name, v);   // a name already there keeps its first value
            if (c.rate)
                VYK_TRACE(kMask, "PDH. counter = %s, {\"%s\": %f} (double)", c.path, item.name, v.doubleValue);
            else
                VYK_TRACE(kMask, "PDH. counter = %s, {\"%s\": %lld} (longlong)", c.path, item.name,
                          (long long)v.largeValue);
        }
    }
}

// Does one complete measurement and blocks for about a second. It closes the query at the end, so
// a further call would fail at its first sample unless counters are opened again.
void CPdhQuery::CollectQueryData(std::vector<CPdhCounter>& out)
{
    VYK_TRACE(kMask, "CollectQueryData");
    // If any object can't be read, no counter is read at all and the entries are returned with the
    // values they already had.
    if (Sample() != 0) {
        VYK_TRACE(kMask, "PDH. Failed to collect first query data, status = 0x%x", m_status);
    } else {
        // The gap between the samples is what rates are divided by; without it the differences
        // would cover almost no time.
        VykPlatform::SleepMs(1000);
        if (Sample() != 0)
            VYK_TRACE(kMask, "PDH. Failed to collect second query data, status = 0x%x", m_status);
        else
            ReadCounters();
    }
    // Closed before copying, so the entries handed to the caller carry null handles instead of
    // pointers into a freed query.
    closeQuery();
    out = m_counters;
    VYK_TRACE(kMask, "CollectQueryData ends. status = 0x%x", m_status);
}

void CPdhQuery::closeQuery()
{
    // Makes repeated calls harmless, such as the destructor running after CollectQueryData.
    if (!m_query) return;
    Pdh::CloseQuery(m_query);
    m_query = nullptr;
    // The handles belonged to the query just freed. The collected values in m_counters are kept.
    for (CPdhCounter& c : m_counters) c.handle = nullptr;
    VYK_TRACE(kMask, "Close query");
}

} // namespace VykCore
