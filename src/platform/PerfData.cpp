/*
 * Takes snapshots of raw system figures by parsing the text files the kernel offers under /proc.
 * ReadPerfObject empties and stamps the caller's snapshot, then hands it to one reader per object.
 * A reader loads whole files with ReadProc, cuts them up with ForEachLine and Numbers, and appends
 * instances of named doubles. Only the tick length and the page size are kept between calls, so
 * the results are raw totals and levels, not rates.
 */
#include "platform/PerfData.h"
#include "platform/Clock.h"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace VykPlatform {

// Overwrites the first pair with this name or appends a new one, so names added only through here
// stay unique. Appending may move the list and invalidate pointers that Find returned earlier.
void PerfValues::Set(const std::string& name, double v)
{
    for (auto& p : values) {
        if (p.first == name) {
            p.second = v;
            return;
        }
    }
    values.emplace_back(name, v);
}

const double* PerfValues::Find(const std::string& name) const
{
    return Find(name.data(), name.size());
}

// Linear search that takes a name without building a string for it. The lengths must match first,
// so "idle" doesn't find a longer name that starts with it. The result points into the list and is
// valid only until the list changes.
const double* PerfValues::Find(const char* name, size_t length) const
{
    for (const auto& p : values)
        if (p.first.size() == length && memcmp(p.first.data(), name, length) == 0) return &p.second;
    return nullptr;
}

namespace {

// The whole of a /proc file (they report a size of 0, so read until the end).
bool ReadProc(const char* path, std::string& out)
{
    out.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read isn't a failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // out may already hold part of the file here, so a caller must not use it after false.
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return true;
}

// Splits s into lines and calls f(line start, line end).
template <class F>
void ForEachLine(const std::string& s, F&& f)
{
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        // A last line without a newline ends at the end of the text; p then passes end and the
        // loop stops.
        if (!nl) nl = end;
        f(p, nl);
        p = nl + 1;
    }
}

// Reads unsigned decimal numbers from p up to end.
size_t Numbers(const char* p, const char* end, uint64_t* out, size_t max)
{
    // Returns how many numbers were stored and leaves the other slots of out untouched, which is
    // why callers set them to 0 first. Reading ends at the first character that is neither blank
    // nor digit: "12 34 kB" gives 2 numbers, and a minus sign ends the list.
    size_t n = 0;
    while (p < end && n < max) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p >= end || *p < '0' || *p > '9') break;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') v = v * 10 + uint64_t(*p++ - '0');
        out[n++] = v;
    }
    return n;
}

bool StartsWith(const char* p, const char* end, const char* prefix)
{
    const size_t n = strlen(prefix);
    return size_t(end - p) >= n && memcmp(p, prefix, n) == 0;
}

double TickMs()
{
    // Worked out once. At 100 ticks per second a tick is 10 ms; 100 is also assumed when the
    // system gives no usable rate.
    static const double ms = 1000.0 / double(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);
    return ms;
}

bool ReadProcessor(PerfSnapshot& out)
{
    std::string s;
    if (!ReadProc("/proc/stat", s)) return false;
    const double tick = TickMs();
    PerfInstance total;
    std::vector<PerfInstance> cpus;
    uint64_t intr = 0, softirqs = 0;
    ForEachLine(s, [&](const char* p, const char* e) {
        if (StartsWith(p, e, "cpu")) {
            const char* q = p + 3;
            // The summary line reads "cpu " with a blank, the others "cpu0", "cpu1" and so on, so
            // the text right after "cpu" becomes the instance name.
            const bool isTotal = q < e && *q == ' ';
            std::string id;
            while (q < e && *q != ' ') id += *q++;
            uint64_t v[10] = {0};
            if (Numbers(q, e, v, 10) < 4) return;
            PerfInstance inst;
            inst.name = isTotal ? "_Total" : id;
            inst.key = inst.name;
            // The last two fields, guest times, are left out because Linux already counts them
            // within user and nice.
            const uint64_t totalTicks = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
            PerfValues& pv = inst.values;
            pv.values.reserve(10);
            pv.values.emplace_back("user", double(v[0]) * tick);
            pv.values.emplace_back("nice", double(v[1]) * tick);
            pv.values.emplace_back("system", double(v[2]) * tick);
            // Waiting for I/O counts as idle here and is given again below as "iowait", so adding
            // up all the named values would count it twice; "total" holds it once.
            pv.values.emplace_back("idle", double(v[3] + v[4]) * tick);
            pv.values.emplace_back("iowait", double(v[4]) * tick);
            pv.values.emplace_back("irq", double(v[5]) * tick);
            pv.values.emplace_back("softirq", double(v[6]) * tick);
            pv.values.emplace_back("steal", double(v[7]) * tick);
            pv.values.emplace_back("total", double(totalTicks) * tick);
            if (isTotal)
                total = std::move(inst);
            else
                cpus.push_back(std::move(inst));
        } else if (StartsWith(p, e, "intr ")) {
            // The first number is the sum over all interrupts and the counts per source follow it,
            // so one number is enough. The softirq line is built the same way.
            Numbers(p + 5, e, &intr, 1);
        } else if (StartsWith(p, e, "softirq ")) {
            Numbers(p + 8, e, &softirqs, 1);
        }
    });
    total.values.values.emplace_back("intr", double(intr));
    total.values.values.emplace_back("softirqs", double(softirqs));
    // The processors keep the order of the file, and the total comes last although its line comes
    // first.
    out.instances = std::move(cpus);
    out.instances.push_back(std::move(total));
    return true;
}

bool Wanted(const std::vector<std::string>* names, const char* p, size_t n)
{
    // No list means every name is wanted, while an empty list lets nothing through.
    if (!names) return true;
    for (const std::string& w : *names)
        if (w.size() == n && memcmp(w.data(), p, n) == 0) return true;
    return false;
}

// "Name: value [kB]" or "name value" lines into the instance (only the wanted names).
void NamedValues(const std::string& s, bool kb, PerfValues& pv, const std::vector<std::string>* names = nullptr)
{
    ForEachLine(s, [&](const char* p, const char* e) {
        const char* sep = p;
        while (sep < e && *sep != ':' && *sep != ' ') ++sep;
        // The name ends at the first colon or blank, so one parser serves both line forms. Lines
        // without a name or a separator are skipped.
        if (sep == p || sep >= e || !Wanted(names, p, size_t(sep - p))) return;
        const char* q = sep + 1;
        uint64_t v = 0;
        if (Numbers(q, e, &v, 1) != 1) return;
        // Only values that carry the unit are scaled: "MemFree: 2 kB" becomes 2048, while a plain
        // count in the same file stays as it is.
        const bool inKb = kb && e - p > 3 && memcmp(e - 3, " kB", 3) == 0;
        pv.values.emplace_back(std::string(p, size_t(sep - p)), inKb ? double(v) * 1024.0 : double(v));
    });
}

bool ReadMemory(uint32_t sources, PerfSnapshot& out, const std::vector<std::string>* names)
{
    // No source chosen means both files. The instance is added only after each chosen file was
    // read, so a failure leaves no half-filled instance behind.
    if (!sources) sources = kMemInfo | kVmStat;
    PerfInstance inst;
    std::string s;
    if (sources & kMemInfo) {
        if (!ReadProc("/proc/meminfo", s)) return false;
        NamedValues(s, true, inst.values, names);
    }
    if (sources & kVmStat) {
        if (!ReadProc("/proc/vmstat", s)) return false;
        NamedValues(s, false, inst.values, names);
    }
    out.instances.push_back(std::move(inst));
    return true;
}

bool IsWholeDisk(const std::string& name)
{
    if (name.compare(0, 4, "loop") == 0 || name.compare(0, 3, "ram") == 0) return false;
    // /sys/block lists whole devices only; a partition such as sda1 sits inside the folder of its
    // disk. Without this test the total would count the same transfers for the disk and for its
    // partitions.
    const std::string path = "/sys/block/" + name;
    return access(path.c_str(), F_OK) == 0;
}

bool ReadDisks(PerfSnapshot& out)
{
    std::string s;
    if (!ReadProc("/proc/diskstats", s)) return false;
    // Names by position in the line; the null entries are the merged requests, which are read to
    // keep the positions right but not reported.
    const char* names[] = {"reads",   nullptr,    "readSectors", "readMs", "writes", nullptr,
                           "writeSectors", "writeMs", "inFlight", "ioMs", "weightedMs"};
    constexpr int kFields = 11;
    double sums[kFields] = {0};
    int index = 0;
    ForEachLine(s, [&](const char* p, const char* e) {
        uint64_t head[2];
        const char* q = p;
        if (Numbers(q, e, head, 2) != 2) return;
        // skip the two numbers, then the name
        for (int skip = 0; skip < 2; ++skip) {
            while (q < e && *q == ' ') ++q;
            while (q < e && *q != ' ') ++q;
        }
        while (q < e && *q == ' ') ++q;
        const char* nameStart = q;
        while (q < e && *q != ' ') ++q;
        const std::string name(nameStart, size_t(q - nameStart));
        uint64_t v[kFields] = {0};
        // Lines with fewer than 11 counts are dropped, and further columns of newer kernels are
        // ignored.
        if (Numbers(q, e, v, kFields) < kFields || !IsWholeDisk(name)) return;
        PerfInstance inst;
        // The index counts only the disks that are kept and can shift when one disappears. The key
        // is therefore the bare device name, which still matches between two snapshots.
        inst.name = std::to_string(index++) + " " + name;
        inst.key = name;
        for (int i = 0; i < kFields; ++i) {
            if (!names[i]) continue;
            inst.values.values.emplace_back(names[i], double(v[i]));
            sums[i] += double(v[i]);
        }
        out.instances.push_back(std::move(inst));
    });
    PerfInstance total;
    total.name = total.key = "_Total";
    for (int i = 0; i < kFields; ++i)
        if (names[i]) total.values.values.emplace_back(names[i], sums[i]);
    out.instances.push_back(std::move(total));
    return true;
}

bool ReadIPv4(PerfSnapshot& out)
{
    std::string s;
    if (!ReadProc("/proc/net/snmp", s)) return false;
    std::vector<std::string> names;
    PerfInstance inst;
    bool header = true;
    ForEachLine(s, [&](const char* p, const char* e) {
        if (!StartsWith(p, e, "Ip: ")) return;
        const char* q = p + 4;
        // The file has two "Ip:" lines, first the names and then the numbers. They are paired by
        // position, so the third name belongs to the third number.
        if (header) {
            while (q < e) {
                const char* w = q;
                while (q < e && *q != ' ') ++q;
                names.emplace_back(w, size_t(q - w));
                while (q < e && *q == ' ') ++q;
            }
            header = false;
            return;
        }
        for (size_t i = 0; i < names.size() && q < e; ++i) {
            while (q < e && *q == ' ') ++q;
            // Numbers reads unsigned digits only, so the sign is taken off first and put back when
            // the value is stored.
            const bool neg = q < e && *q == '-';
            if (neg) ++q;
            uint64_t v = 0;
            Numbers(q, e, &v, 1);
            while (q < e && *q != ' ') ++q;
            inst.values.values.emplace_back(names[i], neg ? -double(v) : double(v));
        }
    });
    if (names.empty()) return false;
    out.instances.push_back(std::move(inst));
    return true;
}

bool ReadOneProcess(const char* pid, uint32_t sources, double uptimeMs, PerfInstance& inst)
{
    char path[64];
    std::string s;
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    if (!ReadProc(path, s)) return false;
    // The program name may itself hold blanks and parentheses, so it runs from the first "(" to
    // the last ")": "7 (a) b) S 1" gives "a) b". Counting fields from the start of the line would
    // go wrong there.
    const size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    inst.name = s.substr(open + 1, close - open - 1);
    inst.key = pid;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize rss
    const char* p = s.data() + close + 2;
    const char* e = s.data() + s.size();
    if (p >= e) return false;
    p += 1;   // state
    // Index 0 is ppid, the field after the state, so starttime is v[18] and rss v[20].
    uint64_t v[22] = {0};
    // Numbers stops at a negative value (tty, priority...); read field by field.
    size_t n = 0;
    while (p < e && n < 22) {
        while (p < e && *p == ' ') ++p;
        const bool neg = p < e && *p == '-';
        if (neg) ++p;
        uint64_t x = 0;
        while (p < e && *p >= '0' && *p <= '9') x = x * 10 + uint64_t(*p++ - '0');
        // Negative fields are stored as 0 just to hold their place; none of the values used below
        // comes from a field that can be negative.
        v[n++] = neg ? 0 : x;
        while (p < e && *p != ' ') ++p;
    }
    if (n < 22) return false;
    static const double pageSize = double(sysconf(_SC_PAGESIZE));
    const double tick = TickMs();
    PerfValues& pv = inst.values;
    pv.values.reserve(16);
    pv.values.emplace_back("pid", strtod(pid, nullptr));
    pv.values.emplace_back("ppid", double(v[0]));
    // Minor and major faults of the process itself; the counts of its ended children in v[7] and
    // v[9] stay out.
    pv.values.emplace_back("faults", double(v[6] + v[8]));
    pv.values.emplace_back("cpuUserMs", double(v[10]) * tick);
    pv.values.emplace_back("cpuSystemMs", double(v[11]) * tick);
    pv.values.emplace_back("threads", double(v[16]));
    pv.values.emplace_back("elapsedMs", uptimeMs - double(v[18]) * tick);
    pv.values.emplace_back("virtualBytes", double(v[19]));
    pv.values.emplace_back("residentBytes", double(v[20]) * pageSize);
    snprintf(path, sizeof path, "/proc/%s/statm", pid);
    uint64_t m[3] = {0};
    // statm counts pages: size, resident, shared. With 500 resident and 200 shared pages of 4096
    // bytes the result is 1228800. The comparison keeps the unsigned difference from wrapping
    // around when shared is larger.
    if (ReadProc(path, s) && Numbers(s.data(), s.data() + s.size(), m, 3) == 3)
        pv.values.emplace_back("privateBytes", double(m[1] > m[2] ? m[1] - m[2] : 0) * pageSize);
    if (sources & kProcIo) {
        snprintf(path, sizeof path, "/proc/%s/io", pid);
        // This file is often readable only for the user's own processes. When it isn't, the values
        // are simply absent and the process stays in the list.
        if (ReadProc(path, s)) {
            PerfValues io;
            NamedValues(s, false, io);
            for (const char* name : {"rchar", "wchar", "syscr", "syscw"})
                if (const double* x = io.Find(name)) pv.values.emplace_back(name, *x);
        }
    }
    if (sources & kProcFds) {
        snprintf(path, sizeof path, "/proc/%s/fd", pid);
        if (DIR* d = opendir(path)) {
            double count = 0;
            // Skips "." and ".."; each other entry is one open descriptor.
            while (struct dirent* de = readdir(d))
                if (de->d_name[0] != '.') ++count;
            closedir(d);
            pv.values.emplace_back("handles", count);
        }
    }
    return true;
}

bool ReadProcesses(uint32_t sources, PerfSnapshot& out)
{
    if (!sources) sources = kProcStat | kProcIo | kProcFds;
    std::string up;
    double uptimeMs = 0;
    if (ReadProc("/proc/uptime", up)) uptimeMs = strtod(up.c_str(), nullptr) * 1000.0;
    DIR* d = opendir("/proc");
    if (!d) return false;
    while (struct dirent* de = readdir(d)) {
        const char* name = de->d_name;
        // Only folders whose name is all digits are processes; /proc holds many other entries.
        if (name[0] < '1' || name[0] > '9' || strspn(name, "0123456789") != strlen(name)) continue;
        PerfInstance inst;
        // A process can end between the listing and the reading of its files. It is then left out
        // and the others are still reported.
        if (ReadOneProcess(name, sources, uptimeMs, inst)) out.instances.push_back(std::move(inst));
    }
    closedir(d);
    return true;
}

} // namespace

bool ReadPerfObject(PerfObject object, uint32_t sources, PerfSnapshot& out, const std::vector<std::string>* names)
{
    // Emptied before reading, and the readers add instances only after their required files were
    // read, so the list is empty when false is returned.
    out.instances.clear();
    out.monoMs = MonotonicMillis();
    switch (object) {
    case PerfObject::Processor: return ReadProcessor(out);
    // Bits of other objects are masked off. If nothing remains, the reader takes all its sources:
    // kMemInfo passed for Process gives 0 and so reads everything.
    case PerfObject::Memory: return ReadMemory(sources & (kMemInfo | kVmStat), out, names);
    case PerfObject::PhysicalDisk: return ReadDisks(out);
    case PerfObject::IPv4: return ReadIPv4(out);
    case PerfObject::Process: return ReadProcesses(sources & (kProcStat | kProcIo | kProcFds), out);
    }
    return false;
}

} // namespace VykPlatform
