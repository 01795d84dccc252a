/*
 * Runs a proxy auto-config script in an embedded Duktape heap and turns its answer into a proxy
 * list. CPacScript::Load builds the heap under a memory budget, installs the native helpers and
 * runs the script once; FindProxyForURL then calls the script's own function in that same heap.
 * Both go through Impl::Run, which applies the time limit, gives the helpers their settings
 * through a thread-local pointer and turns the outcome into a status. A timeout or an exceeded
 * budget discards the heap, so Load has to come again before the next query. PacAnswerToProxy
 * works on the answer text alone and needs no heap.
 */
#include "common/PacScript.h"
#include "common/StringUtil.h"
#include <duktape.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "platform/Clock.h"
#include "platform/DnsResolver.h"
#include "platform/ExecDeadline.h"
#include "platform/IpHelper.h"
#include "platform/LocalTime.h"
#include "platform/Socket.h"

namespace VykCore {

namespace {

// ---- the heap: every block is listed so that an abandoned heap can be freed whole ----

struct alignas(16) Block {
    Block* prev;
    Block* next;
    // Counts the bytes handed to Duktape, without this header.
    size_t size;
};

// A circular list with head as its sentinel, plus the byte count that enforces the budget. An
// empty list has head pointing at itself, so a Heap must not be copied or moved.
struct Heap {
    Block head{&head, &head, 0};
    size_t used = 0;
    size_t budget = 0;
    bool exhausted = false;

    void Link(Block* b)
    {
        b->next = head.next;
        b->prev = &head;
        head.next->prev = b;
        head.next = b;
    }
    static void Unlink(Block* b)
    {
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }
    // Frees what is still listed without asking the interpreter. The list and the count are reset,
    // so calling it again does nothing; budget and exhausted are left alone.
    void FreeAll()
    {
        Block* b = head.next;
        while (b != &head) {
            // Read before the free, because the link lives inside the block being freed.
            Block* next = b->next;
            std::free(b);
            b = next;
        }
        head.next = head.prev = &head;
        used = 0;
    }
};

void* HeapAlloc(void* udata, duk_size_t size)
{
    Heap* heap = static_cast<Heap*>(udata);
    if (size == 0) return nullptr;
    // Comparing size alone first stops a huge request from wrapping the sum. A refusal here sets
    // exhausted, which makes Run report NoMemory even if a later request succeeds; a failed malloc
    // leaves the flag alone.
    if (size > heap->budget || heap->used + size > heap->budget) {
        heap->exhausted = true;
        return nullptr;
    }
    Block* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) return nullptr;
    b->size = size;
    heap->Link(b);
    heap->used += size;
    // The caller gets the address just past the header. The alignas makes sizeof(Block) a multiple
    // of 16, so the payload is as well aligned for 16 bytes as the block itself.
    return b + 1;
}

void HeapFree(void* udata, void* ptr)
{
    if (!ptr) return;
    Heap* heap = static_cast<Heap*>(udata);
    Block* b = static_cast<Block*>(ptr) - 1;
    Heap::Unlink(b);
    heap->used -= b->size;
    std::free(b);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size)
{
    if (!ptr) return HeapAlloc(udata, size);
    if (size == 0) {
        HeapFree(udata, ptr);
        return nullptr;
    }
    Heap* heap = static_cast<Heap*>(udata);
    Block* b = static_cast<Block*>(ptr) - 1;
    // Only growth is checked, and only by its difference: with a budget of 100 and 90 in use,
    // growing a block from 30 to 45 would need 105 and is refused, while shrinking passes.
    if (size > b->size && (size - b->size > heap->budget || heap->used + (size - b->size) > heap->budget)) {
        heap->exhausted = true;
        return nullptr;
    }
    // realloc may move the block, which would leave its neighbours pointing at freed memory, so it
    // is off the list meanwhile. On failure the old block is still valid and goes back on.
    Heap::Unlink(b);
    Block* n = static_cast<Block*>(std::realloc(b, sizeof(Block) + size));
    if (!n) {
        heap->Link(b);
        return nullptr;
    }
    // n->size still holds the old size here, copied along with the header, so it must be used
    // before it is overwritten.
    heap->used = heap->used - n->size + size;
    n->size = size;
    heap->Link(n);
    return n + 1;
}

// ---- helpers: C++ work in frames of their own, pushes only afterwards ----

struct Engine;
// The helpers receive only a duk_context, so they find the limits of the current run here. Run
// sets it and puts the former value back, which keeps nested runs on one thread apart; the helpers
// cope with null.
thread_local Engine* t_engine = nullptr;

struct Engine {
    PacLimits limits;
};

// Ties DeadlineHold and DeadlineRelease to a scope, so that each early return in the helpers
// releases the hold.
struct Hold {
    Hold() { VykPlatform::DeadlineHold(); }
    ~Hold() { VykPlatform::DeadlineRelease(); }
};

bool ToLowerEndsWith(const char* text, const char* tail)
{
    const size_t n = std::strlen(text), m = std::strlen(tail);
    if (m > n) return false;
    return AsciiEqualNoCaseN(text + n - m, tail, m);
}

// Room for the longest dotted IPv4 text and its terminating zero.
constexpr size_t kIpv4TextSize = 16;

void CopyIpv4Text(uint32_t address, char (&out)[kIpv4TextSize])
{
    std::snprintf(out, sizeof out, "%s", VykPlatform::FormatIpv4(address).c_str());
}

// The IPv4 address of a host as text; false when it has none.
bool ResolveV4(const char* host, char (&out)[kIpv4TextSize])
{
    Hold hold;
    uint32_t a = 0;
    // An address literal needs no query and comes back in the formatter's own spelling.
    if (VykPlatform::ParseIpv4(host, a)) {
        CopyIpv4Text(a, out);
        return true;
    }
    if (!*host || std::strlen(host) > 253) return false;
    if (AsciiEqualNoCase(host, "localhost")) {
        std::snprintf(out, sizeof out, "127.0.0.1");
        return true;
    }
    VykPlatform::ResolverConfig cfg;
    // A resolver configuration given in the limits takes the place of the file.
    if (t_engine && t_engine->limits.dns) {
        cfg = *t_engine->limits.dns;
    } else {
        const std::string conf = t_engine ? t_engine->limits.resolverConfig : std::string("/etc/resolv.conf");
        if (!VykPlatform::ReadResolverConfig(conf, cfg)) return false;
    }
    if (cfg.servers.empty()) return false;
    const int limit = t_engine ? t_engine->limits.dnsTimeoutMs : 2000;
    // The configured time-out can only be shortened: 5000 with a limit of 2000 becomes 2000, while
    // 500 stays 500. The result is kept at 1 ms or more.
    cfg.timeoutMs = cfg.timeoutMs < limit ? cfg.timeoutMs : limit;
    if (cfg.timeoutMs < 1) cfg.timeoutMs = 1;
    cfg.attempts = 1;
    std::vector<VykPlatform::DnsRecord> records;
    std::string name = host;
    if (VykPlatform::DnsQuery(cfg, name, VykPlatform::DnsTypeA, records) != VykPlatform::DnsStatus::Answered)
        return false;
    // An answer can carry other record types, such as aliases, so the first A record that parses
    // is taken.
    for (const auto& r : records) {
        if (r.type == VykPlatform::DnsTypeA && VykPlatform::ParseIpv4(r.address.c_str(), a)) {
            CopyIpv4Text(a, out);
            return true;
        }
    }
    return false;
}

void MyAddress(char (&out)[kIpv4TextSize])
{
    Hold hold;
    // Written first, so it is the result when the adapters cannot be listed or none that is up has
    // an IPv4 address outside 127.x.x.x.
    std::snprintf(out, sizeof out, "127.0.0.1");
    std::vector<VykPlatform::IpAdapter> adapters;
    std::string error;
    if (!VykPlatform::ListIpAdapters(adapters, error)) return;
    for (const auto& ad : adapters) {
        if (!ad.up) continue;
        for (const auto& addr : ad.addresses) {
            uint32_t a = 0;
            if (addr.family != VykPlatform::kAfInet || !VykPlatform::ParseIpv4(addr.text.c_str(), a)) continue;
            if ((a >> 24) == 127) continue;
            CopyIpv4Text(a, out);
            return;
        }
    }
}

const char* Arg(duk_context* ctx, duk_idx_t i)
{
    // Primitive strings only: no conversion that could run script code.
    const char* s = duk_get_string(ctx, i);
    // A missing or non-string argument becomes empty text, so callers need no null check. The
    // pointer belongs to Duktape and is good only while the value stays reachable, here on the
    // call's stack.
    return s ? s : "";
}

duk_ret_t JsIsPlainHostName(duk_context* ctx)
{
    duk_push_boolean(ctx, std::strchr(Arg(ctx, 0), '.') == nullptr);
    return 1;
}

duk_ret_t JsDnsDomainIs(duk_context* ctx)
{
    duk_push_boolean(ctx, ToLowerEndsWith(Arg(ctx, 0), Arg(ctx, 1)));
    return 1;
}

duk_ret_t JsLocalHostOrDomainIs(duk_context* ctx)
{
    const char* host = Arg(ctx, 0);
    const char* hostdom = Arg(ctx, 1);
    bool r = AsciiEqualNoCase(host, hostdom);
    if (!r && !std::strchr(host, '.')) {
        const size_t n = std::strlen(host);
        r = n > 0 && AsciiEqualNoCaseN(host, hostdom, n) && hostdom[n] == '.';
    }
    duk_push_boolean(ctx, r);
    return 1;
}

duk_ret_t JsIsResolvable(duk_context* ctx)
{
    char out[kIpv4TextSize];
    duk_push_boolean(ctx, ResolveV4(Arg(ctx, 0), out));
    return 1;
}

duk_ret_t JsDnsResolve(duk_context* ctx)
{
    char out[kIpv4TextSize];
    if (ResolveV4(Arg(ctx, 0), out))
        duk_push_string(ctx, out);
    else
        duk_push_null(ctx);
    return 1;
}

duk_ret_t JsMyIpAddress(duk_context* ctx)
{
    char out[kIpv4TextSize];
    MyAddress(out);
    duk_push_string(ctx, out);
    return 1;
}

duk_ret_t JsIsInNet(duk_context* ctx)
{
    char addr[kIpv4TextSize];
    uint32_t h = 0, p = 0, m = 0;
    bool r = ResolveV4(Arg(ctx, 0), addr) && VykPlatform::ParseIpv4(addr, h) &&
             VykPlatform::ParseIpv4(Arg(ctx, 1), p) && VykPlatform::ParseIpv4(Arg(ctx, 2), m) && (h & m) == (p & m);
    duk_push_boolean(ctx, r);
    return 1;
}

duk_ret_t JsDnsDomainLevels(duk_context* ctx)
{
    int n = 0;
    for (const char* s = Arg(ctx, 0); *s; ++s) n += *s == '.';
    duk_push_int(ctx, n);
    return 1;
}

duk_ret_t JsShExpMatch(duk_context* ctx)
{
    bool r;
    {
        // The inner scope ends the hold and the temporary strings before the push. A push can
        // raise a Duktape error, which by default leaves by longjmp and runs no destructors.
        Hold hold;
        r = PacShellMatch(Arg(ctx, 0), Arg(ctx, 1));
    }
    duk_push_boolean(ctx, r);
    return 1;
}

// ---- time helpers ----

struct LocalFields {
    int year, month, day, wday, hour, minute, second; // month 0-11, wday 0 = Sunday
};

// Turns days since 1970-01-01 into a Gregorian date with m from 1 to 12. Years are counted from 1
// March, which puts the leap day last, in eras of 400 years or 146097 days. Day 0 becomes 719468,
// giving era 4, yoe 369, doy 306 and mp 10, hence 1 January 1970.
void CivilFromDays(int64_t z, int& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

LocalFields Now(bool gmt)
{
    Hold hold;
    // A non-zero nowMs in the limits replaces the clock.
    int64_t ms = t_engine && t_engine->limits.nowMs ? t_engine->limits.nowMs : VykPlatform::WallClockMillis();
    int64_t secs = ms / 1000;
    long offset = 0;
    // When the local offset cannot be found, the fields stay in UTC.
    if (!gmt && VykPlatform::LocalOffsetAt(secs, offset)) secs += offset;
    // Rounds down before 1970 too, so that rem stays within 0 to 86399: second -1 gives day -1 and
    // rem 86399, which is 23:59:59.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    LocalFields f;
    CivilFromDays(days, f.year, f.month, f.day);
    f.month -= 1;
    // Day 0 gives 11 % 7 = 4, Thursday. Adding 11 also keeps the sum positive for negative days:
    // day -1 gives 10 % 7 = 3, Wednesday.
    f.wday = int(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    f.hour = int(rem / 3600);
    f.minute = int(rem / 60 % 60);
    f.second = int(rem % 60);
    return f;
}

// Recognises a trailing "GMT" in any letter case and returns the number of arguments before it, so
// the range helpers can tell their forms apart by count.
int ArgCountWithoutGmt(duk_context* ctx, bool& gmt)
{
    int n = duk_get_top(ctx);
    gmt = n > 0 && duk_is_string(ctx, n - 1) && AsciiEqualNoCase(duk_get_string(ctx, n - 1), "GMT");
    return gmt ? n - 1 : n;
}

int WeekdayIndex(const char* s)
{
    static const char* names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    for (int i = 0; i < 7; ++i)
        if (AsciiEqualNoCase(s, names[i])) return i;
    return -1;
}

int MonthIndex(const char* s)
{
    static const char* names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    for (int i = 0; i < 12; ++i)
        if (AsciiEqualNoCase(s, names[i])) return i;
    return -1;
}

// Both ends are included, and lo above hi means a range that wraps: for November to February (10
// to 1), 11 and 0 are inside and 5 is not.
bool InRange(long v, long lo, long hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }

duk_ret_t JsWeekdayRange(duk_context* ctx)
{
    bool gmt;
    const int n = ArgCountWithoutGmt(ctx, gmt);
    const int a = n >= 1 && duk_is_string(ctx, 0) ? WeekdayIndex(duk_get_string(ctx, 0)) : -1;
    // With one day given, b repeats a and the range is that single day.
    const int b = n >= 2 && duk_is_string(ctx, 1) ? WeekdayIndex(duk_get_string(ctx, 1)) : a;
    bool r = false;
    if (a >= 0 && b >= 0 && n <= 2) r = InRange(Now(gmt).wday, a, b);
    duk_push_boolean(ctx, r);
    return 1;
}

// A dateRange argument: 0 day (1-31), 1 month, 2 year.
bool DateArg(duk_context* ctx, int i, int& kind, long& value)
{
    if (duk_is_string(ctx, i)) {
        const int m = MonthIndex(duk_get_string(ctx, i));
        if (m < 0) return false;
        kind = 1;
        value = m;
        return true;
    }
    if (!duk_is_number(ctx, i)) return false;
    const double d = duk_get_number(ctx, i);
    // Days and years are told apart by size alone; numbers between the two ranges, or NaN, are
    // refused. Fractions are cut off, so 1.5 counts as day 1.
    if (d >= 1 && d <= 31) {
        kind = 0;
        value = long(d);
        return true;
    }
    if (d >= 1000 && d <= 9999) {
        kind = 2;
        value = long(d);
        return true;
    }
    return false;
}

duk_ret_t JsDateRange(duk_context* ctx)
{
    bool gmt;
    const int n = ArgCountWithoutGmt(ctx, gmt);
    bool r = false;
    int kinds[6];
    long values[6];
    // Accepts one value, a pair, or two points of two or three parts each. An argument that
    // DateArg refuses makes the whole answer false.
    bool ok = n >= 1 && n <= 6 && n != 5 && n != 3;
    for (int i = 0; ok && i < n; ++i) ok = DateArg(ctx, i, kinds[i], values[i]);
    if (ok) {
        const LocalFields f = Now(gmt);
        const long field[3] = {f.day, f.month, f.year};
        if (n == 1) {
            r = field[kinds[0]] == values[0];
        } else if (n == 2 && kinds[0] == kinds[1]) {
            // Years do not wrap, but days and months do. A pair of different kinds, such as a day
            // and a month, matches no branch and gives false.
            r = kinds[0] == 2 ? (field[2] >= values[0] && field[2] <= values[1])
                              : InRange(field[kinds[0]], values[0], values[1]);
        } else if (n == 4 || n == 6) {
            // Two points made of the same kinds in the same order: compare as one number.
            const int half = n / 2;
            bool same = true;
            for (int i = 0; i < half; ++i) same = same && kinds[i] == kinds[i + half];
            if (same) {
                auto key = [&](const long* v, const int* k) {
                    long day = 0, month = 0, year = 0;
                    for (int i = 0; i < half; ++i) (k[i] == 0 ? day : k[i] == 1 ? month : year) = v[i];
                    // Months are 0-11 here, so 1 JUN to 15 AUG becomes 501 to 715. Parts not given
                    // count as 0 in all three keys and so do not affect the comparison.
                    return year * 10000 + month * 100 + day;
                };
                long cur[3];
                for (int i = 0; i < half; ++i) cur[i] = field[kinds[i]];
                const long lo = key(values, kinds), hi = key(values + half, kinds + half), now = key(cur, kinds);
                const bool hasYear = kinds[0] == 2 || kinds[half - 1] == 2;
                // Without a year, 24 DEC to 2 JAN is 1124 to 2 and wraps over the new year through
                // InRange.
                r = hasYear ? (now >= lo && now <= hi) : InRange(now, lo, hi);
            }
        }
    }
    duk_push_boolean(ctx, r);
    return 1;
}

duk_ret_t JsTimeRange(duk_context* ctx)
{
    bool gmt;
    const int n = ArgCountWithoutGmt(ctx, gmt);
    long v[6] = {0, 0, 0, 0, 0, 0};
    bool ok = n == 1 || n == 2 || n == 4 || n == 6;
    for (int i = 0; ok && i < n; ++i) {
        ok = duk_is_number(ctx, i);
        if (ok) v[i] = long(duk_get_number(ctx, i));
    }
    bool r = false;
    if (ok) {
        const LocalFields f = Now(gmt);
        const long now = f.hour * 3600L + f.minute * 60L + f.second;
        if (n == 1) {
            r = f.hour == v[0];
        } else if (n == 2) {
            // The end hour is excluded: 9 to 17 holds from 9:00:00 to 16:59:59. A later start
            // wraps over midnight, so 22 to 6 holds at 23 and at 5.
            r = v[0] <= v[1] ? (f.hour >= v[0] && f.hour < v[1]) : (f.hour >= v[0] || f.hour < v[1]);
        } else {
            const int half = n / 2;
            const long lo = v[0] * 3600 + v[1] * 60 + (half == 3 ? v[2] : 0);
            // Without seconds the end minute counts in full: 8:30 to 17:00 runs from 30600 to
            // 61259 seconds, that is to 17:00:59.
            const long hi = v[half] * 3600 + v[half + 1] * 60 + (half == 3 ? v[half + 2] : 59);
            r = InRange(now, lo, hi);
        }
    }
    duk_push_boolean(ctx, r);
    return 1;
}

struct HelperDef {
    const char* name;
    duk_c_function fn;
    duk_idx_t nargs;
};

// The three range helpers take DUK_VARARGS so that duk_get_top gives the true argument count. With
// a fixed count Duktape pads missing arguments with undefined and drops extra ones.
const HelperDef kHelpers[] = {
    {"isPlainHostName", JsIsPlainHostName, 1},
    {"dnsDomainIs", JsDnsDomainIs, 2},
    {"localHostOrDomainIs", JsLocalHostOrDomainIs, 2},
    {"isResolvable", JsIsResolvable, 1},
    {"isInNet", JsIsInNet, 3},
    {"dnsResolve", JsDnsResolve, 1},
    {"myIpAddress", JsMyIpAddress, 0},
    {"dnsDomainLevels", JsDnsDomainLevels, 1},
    {"shExpMatch", JsShExpMatch, 2},
    {"weekdayRange", JsWeekdayRange, DUK_VARARGS},
    {"dateRange", JsDateRange, DUK_VARARGS},
    {"timeRange", JsTimeRange, DUK_VARARGS},
};

// Runs under duk_safe_call in RunLoad, because pushes and property writes can raise errors, for
// example when memory runs out.
duk_ret_t SetUpGlobals(duk_context* ctx, void*)
{
    duk_push_global_object(ctx);
    // Takes the engine's own extensions away from the script, among them Duktape.fin, which
    // attaches finalizers that would run when the heap is destroyed.
    duk_del_prop_string(ctx, -1, "Duktape");
    for (const HelperDef& h : kHelpers) {
        duk_push_c_function(ctx, h.fn, h.nargs);
        duk_put_prop_string(ctx, -2, h.name);
    }
    duk_pop(ctx);
    return 0;
}

} // namespace

// Owns the heap, the interpreter in it and the inputs and results of the current run. While loaded
// is true, ctx points at a heap that can be used and destroyed normally.
struct CPacScript::Impl {
    Heap heap;
    duk_context* ctx = nullptr;
    Engine engine;
    uintptr_t codeBegin = 0, codeEnd = 0;
    bool loaded = false;

    // The state of one run, touched across the escape only through this object.
    const char* src = nullptr;
    size_t srcLen = 0;
    const char* url = nullptr;
    const char* host = nullptr;
    int rc = 0;
    // Fixed arrays let RunLoad and RunFind hand over text without C++ objects of their own, whose
    // destructors an escape would skip.
    char message[512] = {0};
    char answer[4096] = {0};
    bool answerTooLong = false;

    ~Impl() { Drop(); }

    // The orderly end: Duktape destroys its heap through HeapFree, then FreeAll takes whatever is
    // still listed. Without a context it only resets the state, so repeated calls do no harm.
    void Drop()
    {
        if (ctx) {
            if (loaded) duk_destroy_heap(ctx);
            ctx = nullptr;
        }
        heap.FreeAll();
        loaded = false;
    }

    void Abandon()
    {
        // The heap may be in any state: free its memory without running the interpreter.
        ctx = nullptr;
        heap.FreeAll();
        loaded = false;
    }

    void CopyError(duk_idx_t idx)
    {
        // The safe conversion does not raise, even if turning the error value into text fails.
        // Messages longer than 511 bytes are cut.
        const char* m = duk_safe_to_string(ctx, idx);
        std::snprintf(message, sizeof message, "%s", m ? m : "error");
    }

    static void RunLoad(void* p)
    {
        Impl* self = static_cast<Impl*>(p);
        duk_context* ctx = self->ctx;
        if (duk_safe_call(ctx, SetUpGlobals, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
            self->CopyError(-1);
            self->rc = 1;
            return;
        }
        duk_pop(ctx);
        duk_push_string(ctx, "pac");
        // The file name pushed above is consumed by the compile step, which leaves a function or
        // an error. If compiling fails the call is skipped, so in both failing cases a single
        // error value is on top.
        if (duk_pcompile_lstring_filename(ctx, 0, self->src, self->srcLen) != 0 || duk_pcall(ctx, 0) != 0) {
            self->CopyError(-1);
            duk_pop(ctx);
            self->rc = 1;
            return;
        }
        duk_pop(ctx);
        // The lookup pushes undefined when the name is missing, so the one pop below is right for
        // either outcome.
        if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
            std::snprintf(self->message, sizeof self->message, "the script defines no function FindProxyForURL");
            self->rc = 1;
        }
        duk_pop(ctx);
    }

    static void RunFind(void* p)
    {
        Impl* self = static_cast<Impl*>(p);
        duk_context* ctx = self->ctx;
        // Looked up again for each query, so the script may have replaced it since loading; if it
        // is no longer callable, duk_pcall reports that as an error.
        duk_get_global_string(ctx, "FindProxyForURL");
        duk_push_string(ctx, self->url);
        duk_push_string(ctx, self->host);
        if (duk_pcall(ctx, 2) != 0) {
            self->CopyError(-1);
            self->rc = 1;
        } else if (!duk_is_string(ctx, -1)) {
            std::snprintf(self->message, sizeof self->message, "FindProxyForURL returned no text");
            self->rc = 1;
        } else {
            duk_size_t len = 0;
            const char* s = duk_get_lstring(ctx, -1, &len);
            // One byte is needed for the terminating zero, so 4095 bytes fit and 4096 are refused.
            // The answer is not cut, since that could leave half a proxy name.
            if (len >= sizeof self->answer) {
                self->answerTooLong = true;
                self->rc = 1;
            } else {
                std::memcpy(self->answer, s, len);
                self->answer[len] = 0;
            }
        }
        duk_pop(ctx);
    }

    // Runs fn under the time limit and judges the result in a fixed order. Expiry comes first
    // because the heap may then be inconsistent; the budget comes before rc because running out of
    // memory usually raises a script error too. A plain script error keeps the heap, so a later
    // query can still succeed.
    Status Run(void (*fn)(void*), std::string& error)
    {
        rc = 0;
        message[0] = 0;
        heap.exhausted = false;
        answerTooLong = false;
        Engine* saved = t_engine;
        t_engine = &engine;
        const VykPlatform::DeadlineResult r =
            VykPlatform::RunWithDeadline(fn, this, engine.limits.runMs, codeBegin, codeEnd);
        t_engine = saved;
        if (r == VykPlatform::DeadlineResult::Expired) {
            Abandon();
            error = "the script ran longer than " + std::to_string(engine.limits.runMs) + " ms";
            return Timeout;
        }
        if (r == VykPlatform::DeadlineResult::Unavailable) {
            Drop();
            error = "the script's time limit cannot be set up";
            return ScriptError;
        }
        if (heap.exhausted) {
            Drop();
            error = "the script used more than its memory budget of " + std::to_string(engine.limits.memoryBytes) +
                    " bytes";
            return NoMemory;
        }
        if (rc) {
            error = answerTooLong ? std::string("the script's answer is too long") : std::string(message);
            return ScriptError;
        }
        return Ok;
    }
};

CPacScript::CPacScript() : m_impl(new Impl) {}
CPacScript::~CPacScript() = default;

bool CPacScript::IsLoaded() const { return m_impl->loaded; }

CPacScript::Status CPacScript::Load(const std::string& script, const PacLimits& limits, std::string& error)
{
    Impl& d = *m_impl;
    // The former script goes first, so after any failed Load nothing is loaded.
    d.Drop();
    d.engine.limits = limits;
    if (script.size() > limits.maxScriptBytes) {
        error = "the script is larger than " + std::to_string(limits.maxScriptBytes) + " bytes";
        return TooLarge;
    }
    // Finds the code range of the module that contains duk_pcall; Run passes it to
    // RunWithDeadline.
    if (!VykPlatform::ModuleCodeRange(reinterpret_cast<const void*>(&duk_pcall), d.codeBegin, d.codeEnd)) {
        error = "the script interpreter cannot be located";
        return ScriptError;
    }
    // Must be set before the heap is created, since HeapAlloc already checks it during creation.
    d.heap.budget = limits.memoryBytes;
    d.ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &d.heap, nullptr);
    if (!d.ctx) {
        d.heap.FreeAll();
        error = "the script interpreter cannot be created";
        return NoMemory;
    }
    // Set before the run, so that a Drop inside Run destroys the new heap properly.
    d.loaded = true;
    d.src = script.data();
    d.srcLen = script.size();
    Status s = d.Run(Impl::RunLoad, error);
    d.src = nullptr;
    // Run has already discarded the heap after a timeout, an exceeded budget or a missing time
    // limit; this handles a script that failed to compile, run or define its function.
    if (s != Ok && d.loaded) d.Drop();
    return s;
}

CPacScript::Status CPacScript::FindProxyForURL(const std::string& url, const std::string& host, std::string& answer,
                                               std::string& error)
{
    Impl& d = *m_impl;
    if (!d.loaded) {
        error = "no script is loaded";
        return NotLoaded;
    }
    // Borrowed only for the run below; RunFind copies both into Duktape strings.
    d.url = url.c_str();
    d.host = host.c_str();
    Status s = d.Run(Impl::RunFind, error);
    // On failure the caller's answer stays as it was and error holds the reason.
    if (s == Ok) answer = d.answer;
    return s;
}

bool PacShellMatch(const std::string& text, const std::string& pattern)
{
    // Iterative match with one backtrack point: linear in practice, no recursion.
    size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string::npos) {
            // After a mismatch the last star takes one more character and matching resumes behind
            // it. For "*.com" on "a.b.com" the first dot fits but 'b' is not 'c', so the star
            // grows until it covers "a.b".
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Collects the plain proxies in order, joined by semicolons: "PROXY a:80; PROXY b:81; DIRECT"
// gives "a:80;b:81" and true. An empty answer or an unknown entry gives false, and proxy may then
// hold the entries read before it, so use it only on true.
bool PacAnswerToProxy(const std::string& answer, std::string& proxy)
{
    proxy.clear();
    // Control characters have no place in an answer: a line break in a proxy name would go
    // on into log lines and request heads.
    for (unsigned char c : answer)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    bool any = false;
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t end = answer.find(';', pos);
        if (end == std::string::npos) end = answer.size();
        std::string entry = answer.substr(pos, end - pos);
        pos = end + 1;
        const size_t b = entry.find_first_not_of(" \t");
        // Blank entries, as after a final semicolon, are skipped and do not count as an answer.
        if (b == std::string::npos) continue;
        entry = entry.substr(b, entry.find_last_not_of(" \t") - b + 1);
        const size_t sp = entry.find_first_of(" \t");
        std::string type = entry.substr(0, sp);
        for (char& c : type) c = char(std::toupper(static_cast<unsigned char>(c)));
        std::string where;
        // The entry is already trimmed, so something other than a blank always follows the
        // separator.
        if (sp != std::string::npos) where = entry.substr(entry.find_first_not_of(" \t", sp));
        if (type == "DIRECT" && where.empty()) {
            any = true;
            // DIRECT ends the list; later entries are neither used nor checked.
            break;
        }
        if ((type == "PROXY" || type == "HTTP") && !where.empty() &&
            where.find_first_of(" \t") == std::string::npos) {
            if (!proxy.empty()) proxy += ';';
            proxy += where;
            any = true;
        } else if ((type == "SOCKS" || type == "SOCKS4" || type == "SOCKS5" || type == "HTTPS") && !where.empty()) {
            // These kinds are accepted but add nothing to proxy, so an answer made only of them
            // gives true with an empty proxy, as DIRECT alone does.
            any = true;
        } else {
            return false;
        }
    }
    return any;
}

} // namespace VykCore
