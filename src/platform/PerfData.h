#pragma once
// Raw performance data of the system from /proc: per object a list of instances, each with
// named raw values (cumulative counts or current levels) that counters are computed from.
//
// Objects and their values:
//   Processor   instances "0".."N-1" and "_Total" (/proc/stat): ticks converted to milliseconds
//               "user", "nice", "system", "idle" (with iowait), "iowait", "irq", "softirq",
//               "steal", "total"; on "_Total" also "intr" and "softirqs" (counts)
//   Memory      one instance "" : kMemInfo values of /proc/meminfo in bytes ("MemAvailable",
//               "Committed_AS", ...) and kVmStat counts of /proc/vmstat ("pgfault", "pgpgin"
//               in pages, ...)
//   PhysicalDisk instances "<n> <device>" of the whole disks and "_Total" (/proc/diskstats):
//               "reads", "readSectors", "readMs", "writes", "writeSectors", "writeMs",
//               "inFlight", "ioMs", "weightedMs"
//   IPv4        one instance "" : the "Ip:" counts of /proc/net/snmp ("InReceives", ...)
//   Process     one instance per process named by its program name (duplicates possible, told
//               apart by the key, the pid): kProcStat "pid", "ppid", "threads", "cpuUserMs",
//               "cpuSystemMs", "faults", "virtualBytes", "residentBytes", "privateBytes",
//               "elapsedMs"; kProcIo (where readable) "rchar", "wchar", "syscr", "syscw";
//               kProcFds "handles"
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

enum class PerfObject { Processor, Memory, PhysicalDisk, IPv4, Process };

// Which files an object reads (all of an object's sources when 0).
enum PerfSource : uint32_t {
    kMemInfo = 1,
    kVmStat = 2,
    kProcStat = 4,
    kProcIo = 8,
    kProcFds = 16,
};

struct PerfValues {
    // Small sorted list of name/value pairs (names are the fixed texts above).
    std::vector<std::pair<std::string, double>> values;
    void Set(const std::string& name, double v);
    // Null when the instance has no such value.
    const double* Find(const std::string& name) const;
    const double* Find(const char* name, size_t length) const;
};

struct PerfInstance {
    std::string name;
    std::string key;   // stable across samples (the pid for processes, the name otherwise)
    PerfValues values;
};

struct PerfSnapshot {
    uint64_t monoMs = 0;   // when it was taken (monotonic clock)
    std::vector<PerfInstance> instances;
};

// Reads the object's data now. With names, the Memory and IPv4 objects keep only the values of
// those names (the rest of their files is skipped). False when its files cannot be read.
VYK_EXPORT bool ReadPerfObject(PerfObject object, uint32_t sources, PerfSnapshot& out,
                               const std::vector<std::string>* names = nullptr);

} // namespace VykPlatform
