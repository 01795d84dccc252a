// Dates and times for scripts: "SLB.wx.LongLong", "SLB.wx.DateSpan", "SLB.wx.TimeSpan",
// "SLB.wx.DateTime" and "SLB.wx.DateTime.TimeZone", over the framework's value classes.
//
// The framework asserts on an invalid date-time and lets 64-bit arithmetic overflow. Here every
// date-time stays within the years the framework computes correctly (from the start of the
// Julian day count to about the year 97000): a result outside that range, or a setting from an
// unrepresentable time value, leaves the date-time invalid; a component that does not fit the
// date ("SetDay(31)" in April) leaves it unchanged. The reads of an invalid date-time give nil.
// Spans refuse arithmetic that would overflow with an error.
//
// Members that change an object return that same object (the userdata they were called on).
#include "lua/WxDateLua.h"
#include "common/WallClockDate.h"
#include "platform/LocalTime.h"
#include "slb/Slb.h"
#include <wx/datetime.h>
#include <wx/longlong.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

using TimeZone = wxDateTime::TimeZone;

// ---- ranges ----
// Milliseconds since 1970 of the first day after the Julian day 0 and of about the year 97000.
const int64_t kMinMs = -210866760000000LL + 86400000LL;
// Both limits are inclusive. They lie about 3.2e15 apart, far below the 64-bit maximum of about
// 9.2e18, so the difference of two date-times in range, or one plus a span no wider than the
// range, cannot overflow.
const int64_t kMaxMs = 3000000000000000LL;
// Coarse year limits, tested while the year is still a 64-bit number and before the framework is
// asked to build a date. InRange makes the exact test afterwards.
const int kMinYear = -4712;
const int kMaxYear = 97000;

// The gate that the reads and changes below go through. A date-time the framework calls valid but
// whose value lies outside the limits counts as invalid here.
bool InRange(const wxDateTime& d)
{
    if (!d.IsValid()) return false;
    const int64_t ms = d.GetValue().GetValue();
    return ms >= kMinMs && ms <= kMaxMs;
}

// Takes any value and invalidates the date-time when it is out of range. Callers use this on
// purpose: passing kMaxMs + 1 is how the time span arithmetic signals an impossible result.
void SetMs(wxDateTime& d, int64_t ms)
{
    if (ms < kMinMs || ms > kMaxMs) d = wxDefaultDateTime;
    else d = wxDateTime(wxLongLong(ms));
}

// Carries an error out of nested arithmetic helpers whose return value is already taken by the
// result.
[[noreturn]] void Throw(const char* text)
{
    throw std::runtime_error(text);
}

// Refuses the most negative 64-bit value even when nothing overflowed. It has no positive
// counterpart, so keeping it out of spans is what lets the code below negate them without a
// further test.
int64_t Checked(bool overflow, int64_t v)
{
    if (overflow || v == std::numeric_limits<int64_t>::min()) Throw("The time span is out of range");
    return v;
}
int64_t Mul(int64_t a, int64_t b)
{
    int64_t r = 0;
    // The flag is computed in its own statement because C++ leaves the order of evaluating
    // arguments open: inside the call to Checked, r could be read before the multiplication had
    // stored it.
    const bool o = __builtin_mul_overflow(a, b, &r);
    return Checked(o, r);
}
int64_t AddI(int64_t a, int64_t b)
{
    int64_t r = 0;
    // Kept apart from the Checked call for the same reason as in Mul.
    const bool o = __builtin_add_overflow(a, b, &r);
    return Checked(o, r);
}
int CheckedInt(int64_t v)
{
    // Both ends of the int range are allowed, so negating a component can still fail: -2147483648
    // becomes 2147483648, which is refused here.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) Throw("The date span is out of range");
    return int(v);
}

// lua_tonumber turns a missing or non-numeric argument into 0 and accepts numeric strings, so
// omitted number arguments act as zero and raise no error.
int64_t IntArg(lua_State* L, int idx)
{
    return slb::NumberToInt<int64_t>(lua_tonumber(L, idx));
}

// A required object argument of a class (constant ones too).
template <class T>
T& Need(lua_State* L, int idx)
{
    // A missing or wrong object throws with the Lua class name in the text. The result refers to
    // the argument's own object, so it may be the very object being changed, as in "s:Add(s)"; the
    // callers compute the full result before they assign it.
    T* p = slb::Get<T>(L, idx);
    if (!p) throw std::runtime_error("Expected (const) Object " + slb::InfoOf<T>()->luaName);
    return *p;
}

wxTimeSpan SpanOfMs(int64_t ms)
{
    // Nothing has been computed here, so the overflow flag is false and just the most negative
    // value is refused.
    Checked(false, ms);
    return wxTimeSpan(0, 0, 0, wxLongLong(ms));
}
int64_t MsOf(const wxTimeSpan& t)
{
    return t.GetValue().GetValue();
}

// A member that changes its object and returns it: Op does the work (false: error pending).
template <class T, bool (*Op)(lua_State*, T&)>
int SelfMethod(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        void* object = nullptr;
        bool isConst = false;
        slb::ObjectHeader* h = slb::SelfAt(S, 1, slb::InfoOf<T>(), &object, &isConst);
        if (!object)
            return slb::FailFormat("Expected non-null object(%s) as first argument to method call", slb::InfoOf<T>()->luaName.c_str());
        // Tested before Op runs, so a constant object is never changed.
        if (isConst) return slb::FailFormat("Expected (non-const) Object %s", slb::InfoOf<T>()->luaName.c_str());
        slb::PinScope pin(h);
        if (!Op(S, *static_cast<T*>(object))) return -1;
        // Pushes the receiver itself and not a copy, which lets calls be chained:
        // "d:SetDay(1):SetHour(0)" works on one object throughout.
        lua_pushvalue(S, 1);
        return 1;
    });
}

// A read of a date-time: nil when it is invalid.
template <int (*Read)(lua_State*, const wxDateTime&)>
int DateRead(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        void* object = nullptr;
        slb::ObjectHeader* h = slb::SelfAt(S, 1, slb::InfoOf<wxDateTime>(), &object, nullptr);
        if (!object)
            return slb::FailFormat("Expected non-null object(%s) as first argument to method call", "SLB.wx.DateTime");
        slb::PinScope pin(h);
        const wxDateTime& d = *static_cast<const wxDateTime*>(object);
        // Tested before Read looks at its own arguments, so an invalid date-time gives nil even
        // when the time zone argument is missing or wrong. Read functions can rely on d being in
        // range.
        if (!InRange(d)) {
            lua_pushnil(S);
            return 1;
        }
        return Read(S, d);
    });
}

// ---- SLB.wx.LongLong -----------------------------------------------------------------

int LongLongNew(lua_State* L)
{
    lua_remove(L, 1); // the class table
    return slb::Guard(L, [](lua_State* S) -> int {
        // The value arrives as a Lua number. With the usual double it is exact up to 2^53;
        // 9007199254740993 arrives as 9007199254740992.
        return slb::PushNew<wxLongLongNative>(S, static_cast<wxLongLong_t>(IntArg(S, 1))) ? 1 : -1;
    });
}

bool LongLongAbs(lua_State*, wxLongLongNative& v)
{
    const int64_t x = v.GetValue();
    // The most negative value cannot be negated in 64 bits, so its absolute value is capped at the
    // maximum, one less than the true result.
    v = wxLongLongNative(x == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : (x < 0 ? -x : x));
    return true;
}
bool LongLongAssign(lua_State* L, wxLongLongNative& v)
{
    v = wxLongLongNative(static_cast<wxLongLong_t>(IntArg(L, 2)));
    return true;
}

// ---- SLB.wx.DateSpan -----------------------------------------------------------------

int DateSpanNew(lua_State* L)
{
    lua_remove(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        // The arguments are years, months, weeks and days, each limited to the int range. They are
        // stored as given: 10 days does not become 1 week and 3 days.
        const int y = CheckedInt(IntArg(S, 1)), m = CheckedInt(IntArg(S, 2)), w = CheckedInt(IntArg(S, 3)),
                  d = CheckedInt(IntArg(S, 4));
        return slb::PushNew<wxDateSpan>(S, y, m, w, d) ? 1 : -1;
    });
}

// Adds component by component without carrying: 11 months plus 2 months is 13 months, not 1 year
// and 1 month. The sums are made in 64 bits and then checked, so an overflow throws before the
// caller assigns, and the script's span keeps its old value.
wxDateSpan SpanSum(const wxDateSpan& a, const wxDateSpan& b, int sign)
{
    return wxDateSpan(CheckedInt(int64_t(a.GetYears()) + sign * int64_t(b.GetYears())),
                      CheckedInt(int64_t(a.GetMonths()) + sign * int64_t(b.GetMonths())),
                      CheckedInt(int64_t(a.GetWeeks()) + sign * int64_t(b.GetWeeks())),
                      CheckedInt(int64_t(a.GetDays()) + sign * int64_t(b.GetDays())));
}
bool DateSpanAdd(lua_State* L, wxDateSpan& s)
{
    s = SpanSum(s, Need<wxDateSpan>(L, 2), 1);
    return true;
}
bool DateSpanSubtract(lua_State* L, wxDateSpan& s)
{
    s = SpanSum(s, Need<wxDateSpan>(L, 2), -1);
    return true;
}
bool DateSpanMultiply(lua_State* L, wxDateSpan& s)
{
    // With the factor held to the int range, a product is at most 2^62 in size and fits 64 bits,
    // so CheckedInt sees the true result and not a wrapped one.
    const int64_t f = CheckedInt(IntArg(L, 2));
    s = wxDateSpan(CheckedInt(s.GetYears() * f), CheckedInt(s.GetMonths() * f), CheckedInt(s.GetWeeks() * f),
                   CheckedInt(s.GetDays() * f));
    return true;
}
bool DateSpanNeg(lua_State*, wxDateSpan& s)
{
    // Widened before negating, since the lowest int has no positive int counterpart.
    s = wxDateSpan(CheckedInt(-int64_t(s.GetYears())), CheckedInt(-int64_t(s.GetMonths())),
                   CheckedInt(-int64_t(s.GetWeeks())), CheckedInt(-int64_t(s.GetDays())));
    return true;
}

// ---- SLB.wx.TimeSpan -----------------------------------------------------------------

int TimeSpanNew(lua_State* L)
{
    lua_remove(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        const int64_t hours = IntArg(S, 1), minutes = IntArg(S, 2);
        // Seconds and milliseconds must be LongLong objects, while hours and minutes are plain
        // numbers.
        const int64_t seconds = Need<wxLongLongNative>(S, 3).GetValue();
        const int64_t ms = Need<wxLongLongNative>(S, 4).GetValue();
        // Works from the largest unit down with each step checked. For 1 h, 2 min, 3 s and 4 ms: 1
        // * 60 + 2 = 62 minutes, 62 * 60 + 3 = 3723 seconds, 3723 * 1000 + 4 = 3723004
        // milliseconds.
        const int64_t total = AddI(Mul(AddI(Mul(AddI(Mul(hours, 60), minutes), 60), seconds), 1000), ms);
        return slb::PushNew<wxTimeSpan>(S, SpanOfMs(total)) ? 1 : -1;
    });
}

bool TimeSpanAdd(lua_State* L, wxTimeSpan& t)
{
    t = SpanOfMs(AddI(MsOf(t), MsOf(Need<wxTimeSpan>(L, 2))));
    return true;
}
bool TimeSpanSubtract(lua_State* L, wxTimeSpan& t)
{
    // Subtraction is addition of the negated span; the negation cannot overflow because SpanOfMs
    // refuses the one value that has no opposite.
    t = SpanOfMs(AddI(MsOf(t), -MsOf(Need<wxTimeSpan>(L, 2))));
    return true;
}
bool TimeSpanMultiply(lua_State* L, wxTimeSpan& t)
{
    t = SpanOfMs(Mul(MsOf(t), int64_t(int(IntArg(L, 2)))));
    return true;
}
bool TimeSpanNeg(lua_State*, wxTimeSpan& t)
{
    t = SpanOfMs(-MsOf(t));
    return true;
}

int64_t Abs64(int64_t v)
{
    return v < 0 ? -v : v; // spans never hold the most negative value
}

// ---- SLB.wx.DateTime -----------------------------------------------------------------

int DateCopy(lua_State* L)
{
    bool isConst = false;
    // These errors are raised outside slb::Guard, at a point where no C++ object needs its
    // destructor run.
    if (!slb::Get<wxDateTime>(L, 1, &isConst) || isConst) return luaL_error(L, "Invalid object for this method");
    return slb::Guard(L, [](lua_State* S) -> int {
        // The object is fetched again because the lambda captures nothing and knows just the Lua
        // stack. The pushed value is independent, so later changes to either date-time don't reach
        // the other.
        const wxDateTime copy = *slb::Get<wxDateTime>(S, 1);
        return slb::PushValue(S, copy) ? 1 : -1;
    });
}

int DateEq(lua_State* L)
{
    bool isConst = false;
    // Lua consults "__eq" just for two distinct objects; comparing a date-time with itself is
    // settled before this function is called.
    if (!slb::Get<wxDateTime>(L, 1, &isConst) || isConst) return luaL_error(L, "Invalid object for this method");
    if (!slb::Get<wxDateTime>(L, 2)) return luaL_error(L, "DateTime object expected");
    const wxDateTime* a = slb::Get<wxDateTime>(L, 1);
    const wxDateTime* b = slb::Get<wxDateTime>(L, 2);
    // Equal values (two invalid date-times are equal, as in the framework).
    lua_pushboolean(L, a->GetValue().GetValue() == b->GetValue().GetValue() || (!a->IsValid() && !b->IsValid()));
    return 1;
}

// Adds a date span (sign -1: subtracts), as the framework does: years and months first (the
// day kept within the month), then the days.
bool AddDateSpan(wxDateTime& d, const wxDateSpan& span, int sign)
{
    // An invalid date-time stays invalid, and the call still counts as successful: true here means
    // that no error is pending.
    if (!InRange(d)) return true;
    const int64_t years = sign * int64_t(span.GetYears()), months = sign * int64_t(span.GetMonths());
    const int64_t days = sign * (7 * int64_t(span.GetWeeks()) + int64_t(span.GetDays()));
    const wxDateTime::Tm tm = d.GetTm();
    // The month sum may be negative or above 11, so the year carry rounds down. January 2024 minus
    // one month gives m = -1, a carry of -((11 + 1) / 12) = -1 and month 11: December 2023.
    // November plus three months gives 13, so February of the next year. Plain division would give
    // a carry of 0 for -1 and keep the wrong year.
    int64_t m = int64_t(tm.mon) + months;
    int64_t y = int64_t(tm.year) + years + (m >= 0 ? m / 12 : -((11 - m) / 12));
    m = ((m % 12) + 12) % 12;
    // The whole supported range spans about 37.2 million days, so a shift beyond 40 million cannot
    // end inside it. The test also keeps the year within int for the casts below and the later
    // product of days and milliseconds small.
    if (y < kMinYear || y > kMaxYear || days > 40000000 || days < -40000000) {
        d = wxDefaultDateTime;
        return true;
    }
    // Shortens the day to the length of the target month: 31 January 2024 plus one month becomes
    // 29 February. It needs the final month and year, leap years included.
    const wxDateTime::wxDateTime_t mday =
        std::min<wxDateTime::wxDateTime_t>(tm.mday, wxDateTime::GetNumberOfDays(wxDateTime::Month(m), int(y)));
    const wxDateTime moved(mday, wxDateTime::Month(m), int(y), tm.hour, tm.min, tm.sec, tm.msec);
    // Must come before the value of moved is read, since the rebuilt local time may be invalid or
    // just outside the limits.
    if (!InRange(moved)) {
        d = wxDefaultDateTime;
        return true;
    }
    // Days are added as exactly 24 hours each, after the calendar step, so a shift across a
    // daylight saving change can move the local hour.
    SetMs(d, moved.GetValue().GetValue() + days * 86400000LL);
    return true;
}
bool DateAddDS(lua_State* L, wxDateTime& d) { return AddDateSpan(d, Need<wxDateSpan>(L, 2), 1); }
bool DateSubtractDS(lua_State* L, wxDateTime& d) { return AddDateSpan(d, Need<wxDateSpan>(L, 2), -1); }
bool DateAddTS(lua_State* L, wxDateTime& d)
{
    const int64_t ms = MsOf(Need<wxTimeSpan>(L, 2));
    // A span wider than the whole range cannot lead from one valid date-time to another, so it is
    // replaced by a value SetMs rejects. That also keeps the addition free of overflow.
    if (InRange(d)) SetMs(d, (ms > kMaxMs - kMinMs || ms < kMinMs - kMaxMs) ? kMaxMs + 1 : d.GetValue().GetValue() + ms);
    return true;
}
bool DateSubtractTS(lua_State* L, wxDateTime& d)
{
    const int64_t ms = MsOf(Need<wxTimeSpan>(L, 2));
    // The limits are symmetric, so the same test serves subtraction.
    if (InRange(d)) SetMs(d, (ms > kMaxMs - kMinMs || ms < kMinMs - kMaxMs) ? kMaxMs + 1 : d.GetValue().GetValue() - ms);
    return true;
}
bool DateResetTime(lua_State*, wxDateTime& d)
{
    if (InRange(d)) d.ResetTime();
    return true;
}
bool DateSetToCurrent(lua_State*, wxDateTime& d)
{
    // Has no validity test, unlike its neighbours: the old value plays no part, so this also turns
    // an invalid date-time into a valid one.
    d.SetToCurrent();
    return true;
}

// Sets one component in local time, as the framework does; a value that does not fit leaves
// the date-time unchanged.
enum Part { kDay, kHour, kMinute, kSecond, kMillisecond, kMonth, kYear };
template <Part P>
bool DateSetPart(lua_State* L, wxDateTime& d)
{
    if (!InRange(d)) return true;
    int64_t v = IntArg(L, 2);
    // Depends on the order of Part: day to millisecond come before month and year, which keep
    // their sign. -1 becomes 65535 and fails the upper limits below, which is why the hour,
    // minute, second and millisecond cases test no lower bound.
    if (P <= kMillisecond) v = int64_t(uint16_t(v)); // a 16-bit value
    wxDateTime::Tm tm = d.GetTm();
    int64_t year = tm.year, month = tm.mon;
    switch (P) {
    case kDay: if (v < 1 || v > 31) return true; tm.mday = wxDateTime::wxDateTime_t(v); break;
    case kHour: if (v > 23) return true; tm.hour = wxDateTime::wxDateTime_t(v); break;
    case kMinute: if (v > 59) return true; tm.min = wxDateTime::wxDateTime_t(v); break;
    case kSecond: if (v > 59) return true; tm.sec = wxDateTime::wxDateTime_t(v); break;
    case kMillisecond: if (v > 999) return true; tm.msec = wxDateTime::wxDateTime_t(v); break;
    // Months count from 0, as in the framework's enumeration: 0 is January and 11 is December.
    case kMonth: if (v < 0 || v > 11) return true; month = v; break;
    case kYear: if (v < kMinYear || v > kMaxYear) return true; year = v; break;
    }
    // Checks the day against the new month and year together. SetMonth(1) on 31 January and
    // SetYear(2023) on 29 February 2024 both leave the date alone, whereas adding a date span
    // would shorten the day.
    if (tm.mday > wxDateTime::GetNumberOfDays(wxDateTime::Month(month), int(year))) return true;
    const wxDateTime set(tm.mday, wxDateTime::Month(month), int(year), tm.hour, tm.min, tm.sec, tm.msec);
    if (InRange(set)) d = set;
    return true;
}

bool DateSetJDN(lua_State* L, wxDateTime& d)
{
    const double jdn = lua_tonumber(L, 2);
    // 2440587.5 is the Julian date of the start of 1970 in UTC, so 2440588.5 gives 86400000 ms,
    // one day later. This value serves just the range test; the framework does its own conversion.
    const double ms = (jdn - 2440587.5) * 86400000.0;
    // The finiteness test is needed for NaN, for which both comparisons are false and which would
    // otherwise pass as in range.
    if (!std::isfinite(ms) || ms < double(kMinMs) || ms > double(kMaxMs)) d = wxDefaultDateTime;
    else d.Set(jdn);
    return true;
}
bool DateSetTimeT(lua_State* L, wxDateTime& d)
{
    const double t = lua_tonumber(L, 2);
    // Fractions of a second are cut toward zero: 1.9 gives 1000 ms and -1.9 gives -1000 ms.
    const double ms = std::trunc(t) * 1000.0;
    // The range is tested while the value is still a double, because converting one that does not
    // fit into a 64-bit integer is undefined in C++.
    if (!std::isfinite(ms) || ms < double(kMinMs) || ms > double(kMaxMs)) d = wxDefaultDateTime;
    else SetMs(d, int64_t(ms));
    return true;
}

const TimeZone& ZoneArg(lua_State* L, int idx) { return Need<TimeZone>(L, idx); }

// Local time at its real offset for the instant (the framework applies daylight saving only
// between 1970 and 2038).
TimeZone ZoneAt(const wxDateTime& d, const TimeZone& tz)
{
    // A zone with a fixed offset needs no lookup. For local time the result is a fixed offset that
    // holds for this one instant, so it must not be reused for another date-time.
    if (!tz.IsLocal()) return tz;
    const int64_t ms = d.GetValue().GetValue();
    long offset = 0;
    // Rounds down to whole seconds for times before 1970 as well: -1 ms becomes second -1, where
    // plain division would give 0. If the lookup fails, the framework's own local zone is used.
    if (!VykPlatform::LocalOffsetAt(ms >= 0 ? ms / 1000 : -((999 - ms) / 1000), offset)) return tz;
    return TimeZone::Make(offset);
}

template <Part P>
int DateGetPart(lua_State* L, const wxDateTime& d)
{
    // The zone is a required argument; a call without one ends in the error thrown by Need.
    const wxDateTime::Tm tm = d.GetTm(ZoneAt(d, ZoneArg(L, 2)));
    lua_Integer v = 0;
    switch (P) {
    case kDay: v = tm.mday; break;
    case kHour: v = tm.hour; break;
    case kMinute: v = tm.min; break;
    case kSecond: v = tm.sec; break;
    case kMillisecond: v = tm.msec; break;
    case kMonth: v = tm.mon; break;
    case kYear: v = tm.year; break;
    }
    lua_pushinteger(L, v);
    return 1;
}
int DateGetDayOfYear(lua_State* L, const wxDateTime& d)
{
    lua_pushinteger(L, d.GetDayOfYear(ZoneAt(d, ZoneArg(L, 2))));
    return 1;
}
int DateGetWeekDay(lua_State* L, const wxDateTime& d)
{
    lua_pushinteger(L, d.GetTm(ZoneAt(d, ZoneArg(L, 2))).GetWeekDay());
    return 1;
}
// The week flags come only as the framework's enumeration value.
template <bool kOfYear>
int DateGetWeek(lua_State* L, const wxDateTime& d)
{
    lua_Integer flags = 0;
    // A plain number is not enough: the argument must carry the enumeration's type name and lie
    // between Default_First and Sunday_First. The zone follows as argument 3.
    if (!slb::GetEnum(L, 2, "wxDateTime::WeekFlags", &flags) || flags < wxDateTime::Default_First || flags > wxDateTime::Sunday_First)
        return slb::Fail("Expected wxDateTime::WeekFlags");
    const TimeZone& tz = ZoneArg(L, 3);
    const wxDateTime::WeekFlags f = wxDateTime::WeekFlags(flags);
    lua_pushinteger(L, kOfYear ? d.GetWeekOfYear(f, tz) : d.GetWeekOfMonth(f, tz));
    return 1;
}
int DateGetJDN(lua_State* L, const wxDateTime& d)
{
    lua_pushnumber(L, d.GetJDN());
    return 1;
}
int DateGetTicks(lua_State* L, const wxDateTime& d)
{
    const int64_t ms = d.GetValue().GetValue();
    // Rounded down, so -1 ms gives -1 and 1999 ms gives 1. It is pushed as a number computed from
    // the 64-bit value, which also covers dates beyond the range of a 32-bit time.
    lua_pushnumber(L, lua_Number(ms >= 0 ? ms / 1000 : -((999 - ms) / 1000)));
    return 1;
}

// The conversions the framework's formatter knows; anything else (a stray "%" at the end, an
// unknown letter, a width) makes the format unusable.
bool FormatUsable(const wxString& format)
{
    static const wxString kKnown = "aAbBcdHIjlmMpSUwWxXyYzZ%";
    for (size_t i = 0; i < format.length(); ++i) {
        if (format[i] != '%') continue;
        // Steps over the letter along with its "%", so in "%%d" the pair is an escaped percent
        // sign and "d" is plain text. "50%" fails because the index runs past the end, and "%5d"
        // fails because "5" is not in the list.
        if (++i >= format.length() || kKnown.Find(format[i]) == wxNOT_FOUND) return false;
    }
    return true;
}
// "+HHMM" (seconds of an old local mean time are dropped, as the C library does).
wxString OffsetText(long offset, bool colon)
{
    const long a = offset < 0 ? -offset : offset;
    // The sign is written separately from the absolute value so that it stays right for offsets
    // under an hour. -12600 gives 3 hours and 1800 / 60 = 30 minutes: "-0330", or "-03:30" with
    // the colon.
    wxString text = wxString::Format(colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    // The colon form keeps odd seconds: 3661 gives "+01:01:01".
    if (colon && a % 60) text += wxString::Format(":%02ld", a % 60);
    return text;
}
// The framework fills "%z" and "%Z" from a broken-down time that it made as UTC, so every zone
// came out as "+0000 GMT". Both become literal text here: the offset and the name of the zone
// in force at the instant (the local zone's own abbreviation; "UTC" or "UTC+HH:MM" for a fixed
// offset).
wxString WithZoneFields(const wxDateTime& d, const wxString& format, const TimeZone& tz)
{
    // A quick way out for formats without either letter. A plain "z" in the text gets past it, but
    // the loop below then copies it unchanged.
    if (format.find('z') == wxString::npos && format.find('Z') == wxString::npos) return format;
    long offset = tz.GetOffset();
    wxString name;
    if (tz.IsLocal()) {
        const int64_t ms = d.GetValue().GetValue();
        std::string local;
        // A successful lookup replaces both the offset and the name. If no name comes back, the
        // numeric offset stands in for it.
        if (VykPlatform::LocalZoneAt(ms >= 0 ? ms / 1000 : -((999 - ms) / 1000), offset, local))
            name = wxString::FromUTF8(local.c_str());
        if (name.empty()) name = OffsetText(offset, false);
    } else {
        name = offset == 0 ? wxString("UTC") : "UTC" + OffsetText(offset, true);
    }
    // The name goes into a string that is still to be used as a format, so a percent sign in it
    // has to be doubled.
    name.Replace("%", "%%");
    wxString out;
    out.reserve(format.length() + 16);
    for (size_t i = 0; i < format.length(); ++i) {
        const wxUniChar c = format[i];
        if (c != '%' || i + 1 >= format.length()) {
            out += c;
            continue;
        }
        // Consumes the whole pair, so "%%Z" is copied as an escaped percent sign followed by a
        // plain "Z" and is not mistaken for "%Z".
        const wxUniChar next = format[++i];
        if (next == 'z') out += OffsetText(offset, false);
        else if (next == 'Z') out += name;
        else {
            out += c;
            out += next;
        }
    }
    return out;
}
int PushFormatted(lua_State* L, const wxDateTime& d, const wxString& format, const TimeZone& tz)
{
    // Comes first so that WithZoneFields and the framework's formatter see just complete, known
    // conversions. A script gets nil for a bad format and no error.
    if (!FormatUsable(format)) {
        lua_pushnil(L);
        return 1;
    }
    // WithZoneFields gets the original zone because it must still recognize local time to look up
    // its name; ZoneAt has already reduced that to a bare offset, which is what the date and time
    // fields need.
    return slb::PushText(L, d.Format(WithZoneFields(d, format, tz), ZoneAt(d, tz))) ? 1 : -1;
}
int DateFormat(lua_State* L, const wxDateTime& d)
{
    // A number is refused here, although Lua would convert it to text.
    if (lua_type(L, 2) != LUA_TSTRING) return slb::FailArg(2, "string expected");
    wxString format;
    // Text that cannot be converted gives nil, the same answer as an unusable format.
    if (!LuaToWxStringChecked(L, 2, format)) {
        lua_pushnil(L);
        return 1;
    }
    return PushFormatted(L, d, format, ZoneArg(L, 3));
}
template <int kWhich>
int DateFormatFixed(lua_State* L, const wxDateTime& d)
{
    wxString text;
    switch (kWhich) {
    case 0: text = d.FormatDate(); break;
    case 1: text = d.FormatTime(); break;
    case 2: text = d.FormatISODate(); break;
    default: text = d.FormatISOTime(); break;
    }
    return slb::PushText(L, text) ? 1 : -1;
}
int DateFormatISO(lua_State* L, const wxDateTime& d)
{
    // The "Z" is literal: "%l" takes the letter before it, so what follows the milliseconds is a
    // plain character. A result looks like "2024-03-01T12:00:00.250Z", and the UTC zone passed
    // along makes that suffix true.
    return PushFormatted(L, d, "%Y-%m-%dT%H:%M:%S.%lZ", TimeZone(wxDateTime::UTC));
}
int DateFormatISOLua(lua_State* L)
{
    // Checked ahead of DateRead so that a wrong receiver gets this message and not the general
    // one.
    if (!slb::Get<wxDateTime>(L, 1)) return luaL_error(L, "Invalid object for this method");
    return DateRead<DateFormatISO>(L);
}
int DateSubtract(lua_State* L, const wxDateTime& d)
{
    const wxDateTime& other = Need<wxDateTime>(L, 2);
    // DateRead has vouched for d alone; the other operand needs its own test. With both in range
    // the difference fits easily.
    if (!InRange(other)) {
        lua_pushnil(L);
        return 1;
    }
    return slb::PushNew<wxTimeSpan>(L, SpanOfMs(d.GetValue().GetValue() - other.GetValue().GetValue())) ? 1 : -1;
}
int DateGetDateOnly(lua_State* L, const wxDateTime& d)
{
    return slb::PushValue(L, d.GetDateOnly()) ? 1 : -1;
}

int64_t MsValue(const wxDateTime& d)
{
    return d.GetValue().GetValue();
}
// Comparisons: false when either date-time is invalid.
template <int kHow>
bool DateCompare(const wxDateTime& a, lua_State* L)
{
    // Fetched before any validity test, so a wrong argument is an error even when the receiver is
    // invalid. The receiver is stack index 1, hence 2 here.
    const wxDateTime& b = Need<wxDateTime>(L, 2);
    // Equality is decided ahead of the validity test, so two invalid date-times count as equal;
    // the ordering comparisons give false for them.
    if (kHow == 0) return MsValue(a) == MsValue(b) || (!a.IsValid() && !b.IsValid());
    if (!InRange(a) || !InRange(b)) return false;
    return kHow < 0 ? MsValue(a) < MsValue(b) : MsValue(a) > MsValue(b);
}
bool DateIsEqualUpTo(const wxDateTime& a, lua_State* L)
{
    const wxDateTime& b = Need<wxDateTime>(L, 2);
    // The sign of the tolerance is ignored, so a span of -1000 ms works like 1000 ms. A difference
    // exactly equal to it still counts as equal.
    const int64_t within = Abs64(MsOf(Need<wxTimeSpan>(L, 3)));
    if (!InRange(a) || !InRange(b)) return false;
    return Abs64(MsValue(a) - MsValue(b)) <= within;
}
bool DateIsStrictlyBetween(const wxDateTime& a, lua_State* L)
{
    const wxDateTime& t1 = Need<wxDateTime>(L, 2);
    const wxDateTime& t2 = Need<wxDateTime>(L, 3);
    if (!InRange(a) || !InRange(t1) || !InRange(t2)) return false;
    // Both bounds are excluded, and t1 must be the earlier one: with the bounds swapped no
    // date-time can satisfy both tests.
    return MsValue(a) > MsValue(t1) && MsValue(a) < MsValue(t2);
}

// ---- SLB.wx.DateTime.TimeZone ----------------------------------------------------------

TimeZone ZoneFromTZ(int64_t tz)
{
    // Tested as a 64-bit number before the cast, so an arbitrary number from a script never
    // becomes an enumeration value outside Local to A_CST.
    if (tz < wxDateTime::Local || tz > wxDateTime::A_CST) Throw("Unknown time zone");
    return TimeZone(wxDateTime::TZ(tz));
}
TimeZone ZoneFromOffset(int64_t seconds)
{
    // Allows up to one day either way, both ends included; positive offsets are those printed with
    // "+".
    if (seconds < -86400 || seconds > 86400) Throw("The time zone offset is out of range");
    return TimeZone::Make(long(seconds));
}

} // namespace

void DefineLongLongClass(lua_State* L)
{
    slb::Class<wxLongLongNative> c(L, "SLB.wx.LongLong", DefineLongLongClass);
    if (!c.IsNew()) return;
    c.CallOperator(LongLongNew)
        .CFunction("Abs", SelfMethod<wxLongLongNative, LongLongAbs>)
        .CFunction("Assign", SelfMethod<wxLongLongNative, LongLongAssign>)
        .Method("GetHi", [](const wxLongLongNative& v) { return lua_Integer(int32_t(uint64_t(v.GetValue()) >> 32)); })
        .Method("GetLo", [](const wxLongLongNative& v) { return lua_Integer(uint32_t(uint64_t(v.GetValue()))); })
        .Method("GetValue", [](const wxLongLongNative& v) { return double(v.GetValue()); })
        .Method("ToDouble", [](const wxLongLongNative& v) { return v.ToDouble(); })
        .Method("ToLong", [](const wxLongLongNative& v) { return int64_t(v.GetValue()); })
        .Method("ToString", [](const wxLongLongNative& v) { return std::to_string(v.GetValue()); });
}

void DefineDateSpanClass(lua_State* L)
{
    slb::Class<wxDateSpan> c(L, "SLB.wx.DateSpan", DefineDateSpanClass);
    if (!c.IsNew()) return;
    // GetTotalDays counts just weeks and days, so 2 weeks and 3 days give 17. Months and years are
    // left out because their length depends on the date they are added to.
    c.CallOperator(DateSpanNew)
        .Static("Day", [] { return wxDateSpan::Day(); })
        .Static("Week", [] { return wxDateSpan::Week(); })
        .Static("Month", [] { return wxDateSpan::Month(); })
        .Static("Year", [] { return wxDateSpan::Year(); })
        .Static("Days", [](int64_t n) { return wxDateSpan::Days(CheckedInt(n)); })
        .Static("Weeks", [](int64_t n) { return wxDateSpan::Weeks(CheckedInt(n)); })
        .Static("Months", [](int64_t n) { return wxDateSpan::Months(CheckedInt(n)); })
        .Static("Years", [](int64_t n) { return wxDateSpan::Years(CheckedInt(n)); })
        .CFunction("Add", SelfMethod<wxDateSpan, DateSpanAdd>)
        .CFunction("Subtract", SelfMethod<wxDateSpan, DateSpanSubtract>)
        .CFunction("Multiply", SelfMethod<wxDateSpan, DateSpanMultiply>)
        .CFunction("Neg", SelfMethod<wxDateSpan, DateSpanNeg>)
        .Method("GetDays", [](const wxDateSpan& s) { return s.GetDays(); })
        .Method("GetWeeks", [](const wxDateSpan& s) { return s.GetWeeks(); })
        .Method("GetMonths", [](const wxDateSpan& s) { return s.GetMonths(); })
        .Method("GetYears", [](const wxDateSpan& s) { return s.GetYears(); })
        .Method("GetTotalDays", [](const wxDateSpan& s) { return int64_t(s.GetWeeks()) * 7 + s.GetDays(); });
}

void DefineTimeSpanClass(lua_State* L)
{
    slb::Class<wxTimeSpan> c(L, "SLB.wx.TimeSpan", DefineTimeSpanClass);
    if (!c.IsNew()) return;
    // The unit getters give the whole span in that unit, cut toward zero, and not a remainder: 90
    // minutes gives 1 hour and 90 minutes, and -90 minutes gives -1 hour. IsLongerThan and
    // IsShorterThan compare lengths without sign. Abs and Negate return a new span, while Neg
    // changes its own. A static function finds its object argument at stack index 1, a method at
    // 2.
    c.CallOperator(TimeSpanNew)
        .Static("Millisecond", [] { return SpanOfMs(1); })
        .Static("Second", [] { return SpanOfMs(1000); })
        .Static("Minute", [] { return SpanOfMs(60000); })
        .Static("Hour", [] { return SpanOfMs(3600000); })
        .Static("Day", [] { return SpanOfMs(86400000); })
        .Static("Week", [] { return SpanOfMs(604800000); })
        .Static("Minutes", [](int64_t n) { return SpanOfMs(Mul(n, 60000)); })
        .Static("Hours", [](int64_t n) { return SpanOfMs(Mul(n, 3600000)); })
        .Static("Days", [](int64_t n) { return SpanOfMs(Mul(n, 86400000)); })
        .Static("Weeks", [](int64_t n) { return SpanOfMs(Mul(n, 604800000)); })
        .Static("Milliseconds", [](lua_State* S) { return SpanOfMs(Need<wxLongLongNative>(S, 1).GetValue()); })
        .Static("Seconds", [](lua_State* S) { return SpanOfMs(Mul(Need<wxLongLongNative>(S, 1).GetValue(), 1000)); })
        .Method("Abs", [](const wxTimeSpan& t) { return SpanOfMs(Abs64(MsOf(t))); })
        .Method("Negate", [](const wxTimeSpan& t) { return SpanOfMs(-MsOf(t)); })
        .CFunction("Add", SelfMethod<wxTimeSpan, TimeSpanAdd>)
        .CFunction("Subtract", SelfMethod<wxTimeSpan, TimeSpanSubtract>)
        .CFunction("Multiply", SelfMethod<wxTimeSpan, TimeSpanMultiply>)
        .CFunction("Neg", SelfMethod<wxTimeSpan, TimeSpanNeg>)
        .Method("GetDays", [](const wxTimeSpan& t) { return int64_t(MsOf(t) / 86400000); })
        .Method("GetHours", [](const wxTimeSpan& t) { return int64_t(MsOf(t) / 3600000); })
        .Method("GetMinutes", [](const wxTimeSpan& t) { return int64_t(MsOf(t) / 60000); })
        .Method("GetSeconds", [](const wxTimeSpan& t) { return wxLongLongNative(MsOf(t) / 1000); })
        .Method("GetMilliseconds", [](const wxTimeSpan& t) { return wxLongLongNative(MsOf(t)); })
        .Method("IsEqualTo", [](const wxTimeSpan& t, lua_State* S) { return MsOf(t) == MsOf(Need<wxTimeSpan>(S, 2)); })
        .Method("IsLongerThan", [](const wxTimeSpan& t, lua_State* S) { return Abs64(MsOf(t)) > Abs64(MsOf(Need<wxTimeSpan>(S, 2))); })
        .Method("IsShorterThan", [](const wxTimeSpan& t, lua_State* S) { return Abs64(MsOf(t)) < Abs64(MsOf(Need<wxTimeSpan>(S, 2))); })
        .Method("IsNegative", [](const wxTimeSpan& t) { return MsOf(t) < 0; })
        .Method("IsNull", [](const wxTimeSpan& t) { return MsOf(t) == 0; })
        .Method("IsPositive", [](const wxTimeSpan& t) { return MsOf(t) > 0; });
}

void DefineDateTimeClass(lua_State* L)
{
    slb::Class<wxDateTime> c(L, "SLB.wx.DateTime", DefineDateTimeClass);
    if (!c.IsNew()) return;
    // Registration decides how an invalid date-time behaves. Functions wrapped in DateRead answer
    // nil, whereas the comparisons and IsValid are plain methods because they must give true or
    // false even then. IsValid uses InRange, so scripts and the functions here agree on what is
    // valid. An object made by the constructor without arguments starts out invalid.
    c.Constructor<>()
        .Static("Now", [] { return WallClockDateTime(); })
        .Static("Today", [] { return WallClockToday(); })
        .Static("UNow", [] { return WallClockDateTimeMs(); })
        .CFunction("Copy", DateCopy)
        .CFunction("GetDateOnly", DateRead<DateGetDateOnly>)
        .CFunction("AddDS", SelfMethod<wxDateTime, DateAddDS>)
        .CFunction("SubtractDS", SelfMethod<wxDateTime, DateSubtractDS>)
        .CFunction("AddTS", SelfMethod<wxDateTime, DateAddTS>)
        .CFunction("SubtractTS", SelfMethod<wxDateTime, DateSubtractTS>)
        .CFunction("Subtract", DateRead<DateSubtract>)
        .CFunction("ResetTime", SelfMethod<wxDateTime, DateResetTime>)
        .CFunction("SetToCurrent", SelfMethod<wxDateTime, DateSetToCurrent>)
        .CFunction("SetDay", SelfMethod<wxDateTime, DateSetPart<kDay>>)
        .CFunction("SetHour", SelfMethod<wxDateTime, DateSetPart<kHour>>)
        .CFunction("SetMinute", SelfMethod<wxDateTime, DateSetPart<kMinute>>)
        .CFunction("SetSecond", SelfMethod<wxDateTime, DateSetPart<kSecond>>)
        .CFunction("SetMillisecond", SelfMethod<wxDateTime, DateSetPart<kMillisecond>>)
        .CFunction("SetMonth", SelfMethod<wxDateTime, DateSetPart<kMonth>>)
        .CFunction("SetYear", SelfMethod<wxDateTime, DateSetPart<kYear>>)
        .CFunction("SetJDN", SelfMethod<wxDateTime, DateSetJDN>)
        .CFunction("SetTimeT", SelfMethod<wxDateTime, DateSetTimeT>)
        .CFunction("GetDay", DateRead<DateGetPart<kDay>>)
        .CFunction("GetDayOfYear", DateRead<DateGetDayOfYear>)
        .CFunction("GetHour", DateRead<DateGetPart<kHour>>)
        .CFunction("GetMinute", DateRead<DateGetPart<kMinute>>)
        .CFunction("GetSecond", DateRead<DateGetPart<kSecond>>)
        .CFunction("GetMillisecond", DateRead<DateGetPart<kMillisecond>>)
        .CFunction("GetMonth", DateRead<DateGetPart<kMonth>>)
        .CFunction("GetWeekDay", DateRead<DateGetWeekDay>)
        .CFunction("GetYear", DateRead<DateGetPart<kYear>>)
        .CFunction("GetWeekOfMonth", DateRead<DateGetWeek<false>>)
        .CFunction("GetWeekOfYear", DateRead<DateGetWeek<true>>)
        .CFunction("GetJDN", DateRead<DateGetJDN>)
        .CFunction("GetTicks", DateRead<DateGetTicks>)
        .CFunction("Format", DateRead<DateFormat>)
        .CFunction("FormatDate", DateRead<DateFormatFixed<0>>)
        .CFunction("FormatTime", DateRead<DateFormatFixed<1>>)
        .CFunction("FormatISODate", DateRead<DateFormatFixed<2>>)
        .CFunction("FormatISOTime", DateRead<DateFormatFixed<3>>)
        .CFunction("FormatISO", DateFormatISOLua)
        .Method("IsEarlierThan", [](const wxDateTime& d, lua_State* S) { return DateCompare<-1>(d, S); })
        .Method("IsEqualTo", [](const wxDateTime& d, lua_State* S) { return DateCompare<0>(d, S); })
        .Method("IsLaterThan", [](const wxDateTime& d, lua_State* S) { return DateCompare<1>(d, S); })
        .Method("IsEqualUpTo", [](const wxDateTime& d, lua_State* S) { return DateIsEqualUpTo(d, S); })
        .Method("IsStrictlyBetween", [](const wxDateTime& d, lua_State* S) { return DateIsStrictlyBetween(d, S); })
        .Method("IsValid", [](const wxDateTime& d) { return InRange(d); })
        .Constant("Sun", wxDateTime::Sun).Constant("Mon", wxDateTime::Mon).Constant("Tue", wxDateTime::Tue)
        .Constant("Wed", wxDateTime::Wed).Constant("Thu", wxDateTime::Thu).Constant("Fri", wxDateTime::Fri)
        .Constant("Sat", wxDateTime::Sat).Constant("Inv_WeekDay", wxDateTime::Inv_WeekDay)
        .Constant("Jan", wxDateTime::Jan).Constant("Feb", wxDateTime::Feb).Constant("Mar", wxDateTime::Mar)
        .Constant("Apr", wxDateTime::Apr).Constant("May", wxDateTime::May).Constant("Jun", wxDateTime::Jun)
        .Constant("Jul", wxDateTime::Jul).Constant("Aug", wxDateTime::Aug).Constant("Sep", wxDateTime::Sep)
        .Constant("Oct", wxDateTime::Oct).Constant("Nov", wxDateTime::Nov).Constant("Dec", wxDateTime::Dec)
        .Constant("Inv_Month", wxDateTime::Inv_Month)
        .ConstantTable("TZ", {{"Local", wxDateTime::Local}, {"UTC", wxDateTime::UTC}});
    // Done after the chain and just on the first definition, since the early return above skips it
    // later. lua_setfield pops the function, which leaves the stack as it was.
    lua_pushcfunction(L, DateEq);
    lua_setfield(L, c.Metatable(), "__eq");
}

void DefineTimeZoneClass(lua_State* L)
{
    slb::Class<TimeZone> c(L, "SLB.wx.DateTime.TimeZone", DefineTimeZoneClass);
    if (!c.IsNew()) return;
    // FromTZ takes the framework's zone numbers, two of which scripts find in the "TZ" table of
    // the date-time class; FromOffset takes seconds. An offset of 3600 is one hour ahead of UTC.
    c.Static("FromTZ", [](int64_t tz) { return ZoneFromTZ(tz); })
        .Static("FromOffset", [](int64_t seconds) { return ZoneFromOffset(seconds); })
        .Method("GetOffset", [](const TimeZone& tz) { return int64_t(tz.GetOffset()); });
}

} // namespace VykCore
