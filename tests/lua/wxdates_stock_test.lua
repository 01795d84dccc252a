-- SLB.wx dates and times: formatting and time zones beside date(1) and Python's zoneinfo,
-- span arithmetic, the out-of-range and invalid cases, and the comparisons.
require "vyk_core"
local wx = SLB.wx
local D, DS, TS, LL = wx.DateTime, wx.DateSpan, wx.TimeSpan, wx.LongLong
local UTC, LOCAL = D.TimeZone.FromTZ(D.TZ.UTC), D.TimeZone.FromTZ(D.TZ.Local)
local FMT = "%Y-%m-%d %H:%M:%S %a %b %j"

local function at(ticks) return D():SetTimeT(ticks) end

-- Child mode: print the local formatting of each instant (TZ set by the parent).
local instants = {
  0, 951782400, 951868799, 1582934400, 1583020799, -2208988800, -1, 2147483647, 2147483648,
  4107456000, 1615705199, 1615705200, 1636262999, 1636263000, 1616893200, 1635643800,
  1617544800, 1633190400, 1711846799, 253402200000,
}
if os.getenv("VYK_DATES_CHILD") then
  for _, s in ipairs(instants) do
    local d = at(s)
    print(s, d:Format(FMT, LOCAL), d:Format("%z %Z", LOCAL), d:GetHour(LOCAL), d:GetDay(LOCAL), d:GetWeekDay(LOCAL), d:GetDayOfYear(LOCAL))
  end
  os.exit(0)
end
local t = require "luacheck"
local sh = require("testutil").sh
local modulePath = require("testutil").modulePath
local script = debug.getinfo(1, "S").source:sub(2)

t.check("local formatting beside date(1) and zoneinfo, TZ set per zone", function()
  local so = modulePath()
  local dir = so:match("^(.*)/[^/]*$")
  for _, zone in ipairs({ "UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "Asia/Kolkata", "Pacific/Chatham" }) do
    local cmd = (string.format("TZ=%s VYK_DATES_CHILD=1 lua5.2 -e \"package.cpath='%s/?.so;'..package.cpath\" %s", zone, dir, script))
    local ours = sh(cmd)
    if ours == "" and sh(cmd .. " 2>&1"):find("ASan runtime", 1, true) then
      print("skipped: a sanitized library does not load into the stock interpreter")
      return
    end
    local py = sh(string.format([[python3 -c "
import datetime, zoneinfo, sys
z = zoneinfo.ZoneInfo('%s')
for s in [%s]:
    d = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=s)
    d = d.astimezone(z)
    o = int(d.utcoffset().total_seconds()); a = abs(o)
    zf = '%%s%%02d%%02d %%s' %% ('-' if o < 0 else '+', a // 3600, a %% 3600 // 60, d.tzname())
    print('%%d\t%%s\t%%s\t%%d\t%%d\t%%d\t%%d' %% (s, d.strftime('%s'), zf, d.hour, d.day, (d.weekday() + 1) %% 7, d.timetuple().tm_yday))
"]], zone, table.concat(instants, ","), FMT))
    t.ok(ours == py, zone .. ":\n" .. ours .. "python:\n" .. py)
    -- date(1) for the instants it can show
    for _, s in ipairs({ 951868799, 1615705199, 1615705200, 1636262999, 1636263000, 2147483648 }) do
      local d = sh(string.format("TZ=%s date -d @%d '+%s'", zone, s, FMT)):gsub("\n$", "")
      local line = ours:match("\n?" .. s .. "\t([^\t]*)")
      t.ok(line == d, zone .. " " .. s .. ": " .. tostring(line) .. " / " .. d)
    end
  end
end)

t.check("fixed offsets beside Python's timezone", function()
  for _, off in ipairs({ 0, 3600, -18000, 19800, 45900, -34200, 50400 }) do
    local tz = D.TimeZone.FromOffset(off)
    assert(tz:GetOffset() == off)
    for _, s in ipairs({ 0, 951825600, 1615705200, -2208988800 }) do
      local py = sh(string.format([[python3 -c "
import datetime
z = datetime.timezone(datetime.timedelta(seconds=%d))
print((datetime.datetime(1970,1,1,tzinfo=datetime.timezone.utc)+datetime.timedelta(seconds=%d)).astimezone(z).strftime('%s %%z %%Z %%%%z'))"]],
        off, s, FMT)):gsub("\n$", "")
      local ours = at(s):Format(FMT .. " %z %Z %%z", tz)
      t.ok(ours == py, off .. " " .. s .. ": " .. ours .. " / " .. py)
    end
  end
end)

t.check("ISO format, validity and copies", function()
  local d = D()
  assert(d:IsValid() == false, "invalid until set")
  assert(d:FormatISO() == nil and d:GetDay(UTC) == nil and d:GetTicks() == nil)
  d:SetTimeT(1577836800)
  assert(d:IsValid() and d:FormatISO() == "2020-01-01T00:00:00.000Z", d:FormatISO())
  assert(d:GetTicks() == 1577836800 and d:GetJDN() == 2458849.5)
  local c = d:Copy()
  assert(c == d and not rawequal(c, d), "copy equal")
  assert(d ~= 1 and d ~= "x" and d ~= {}, "never equal to another type")
  assert(rawequal(d:SetDay(2), d), "setters return the object")
  assert(c ~= d and c:IsEarlierThan(d) and d:IsLaterThan(c) and not d:IsEqualTo(c))
  assert(d:IsEqualUpTo(c, TS.Day()) and not d:IsEqualUpTo(c, TS.Hours(23)))
  assert(c:Copy():AddTS(TS.Hour()):IsStrictlyBetween(c, d))
  assert(D.Now():IsValid() and D.UNow():IsValid() and D.Today():Format("%H:%M:%S", LOCAL) == "00:00:00")
  t.raises(function() return D.Copy(5) end, "Invalid object for this method")
  t.raises(function() return D.FormatISO({}) end, "Invalid object for this method")
  t.raises(function() return getmetatable(d).__eq(d, 5) end, "DateTime object expected")
  t.raises(function() return d:Format("%Y") end, "Expected (const) Object SLB.wx.DateTime.TimeZone")
  t.raises(function() return d:AddDS(nil) end, "Expected (const) Object SLB.wx.DateSpan")
  t.raises(function() return d:GetWeekOfYear(0, UTC) end, "Expected wxDateTime::WeekFlags")
end)

t.check("date spans in the calendar: leap years and month ends", function()
  local cases = {
    -- start (UTC ticks), span, result
    { 1580428800, DS.Months(1), "2020-02-29T00:00:00.000Z" },  -- 31 Jan 2020 + 1 month
    { 1582934400, DS.Years(1), "2021-02-28T00:00:00.000Z" },   -- 29 Feb 2020 + 1 year
    { 1582934400, DS.Years(4), "2024-02-29T00:00:00.000Z" },
    { 946598400, DS.Days(60), "2000-02-29T00:00:00.000Z" },    -- 31 Dec 1999 + 60 days
    { 4107456000, DS.Weeks(1), "2100-03-07T00:00:00.000Z" },   -- 28 Feb 2100 (no 29 Feb)
    { 1580428800, DS(0, 13, 0, 1), "2021-03-01T00:00:00.000Z" },
  }
  for _, c in ipairs(cases) do
    local d = at(c[1]):AddDS(c[2])
    -- (the spans move local time: compare in UTC only where the process zone is UTC-like)
    if os.getenv("TZ") == nil or os.getenv("TZ") == "UTC" then t.ok(d:FormatISO() == c[3], d:FormatISO() .. " / " .. c[3]) end
    assert(at(c[1]):AddDS(c[2]):SubtractDS(c[2]):IsValid())
  end
  local s = DS(1, 2, 3, 4)
  assert(s:GetYears() == 1 and s:GetMonths() == 2 and s:GetWeeks() == 3 and s:GetDays() == 4 and s:GetTotalDays() == 25)
  assert(rawequal(s:Multiply(2), s) and s:GetTotalDays() == 50 and s:Neg():GetYears() == -2)
  assert(s:Add(DS.Year()):GetYears() == -1 and s:Subtract(DS.Week()):GetWeeks() == -7)
  t.raises(function() return DS.Days(2 ^ 40) end, "The date span is out of range")
  t.raises(function() return DS(2 ^ 31 - 1, 0, 0, 0):Add(DS.Year()) end, "The date span is out of range")
end)

t.check("time spans and 64-bit integers", function()
  local ts = TS(1, 2, LL(3), LL(4))
  assert(ts:GetMilliseconds():ToString() == "3723004" and ts:GetSeconds():GetValue() == 3723 and ts:GetMinutes() == 62)
  assert(ts:GetHours() == 1 and ts:GetDays() == 0 and ts:IsPositive() and not ts:IsNull())
  assert(rawequal(ts:Neg(), ts) and ts:IsNegative() and ts:Abs():IsEqualTo(TS(1, 2, LL(3), LL(4))))
  assert(ts:Negate():IsLongerThan(TS.Hour()) and TS.Minute():IsShorterThan(ts))
  assert(TS.Week():Multiply(2):IsEqualTo(TS.Days(14)) and TS.Seconds(LL(60)):IsEqualTo(TS.Minute()))
  assert(TS.Milliseconds(LL(1000)):IsEqualTo(TS.Second()) and TS.Hours(2):Subtract(TS.Minutes(120)):IsNull())
  assert(at(100):Subtract(at(40)):GetSeconds():ToLong() == 60)
  t.raises(function() return TS(1, 2, 3, LL(4)) end, "Expected (const) Object SLB.wx.LongLong")
  t.raises(function() return TS.Weeks(2 ^ 62) end, "The time span is out of range")
  t.raises(function() return TS.Milliseconds(LL(2 ^ 62)):Multiply(4) end, "The time span is out of range")
  local big = LL(-2 ^ 40 - 5)
  assert(big:GetHi() == -257 and big:GetLo() == 4294967291 and big:ToString() == "-1099511627781")
  assert(LL(2 ^ 64):ToString() == "9223372036854775807" and LL(-2.9):ToLong() == -2 and LL(0 / 0):ToLong() == 0)
  assert(rawequal(big:Abs(), big) and big:ToDouble() == 2 ^ 40 + 5 and big:Assign(7):GetValue() == 7)
end)

t.check("dates out of range become invalid, components that do not fit change nothing", function()
  for _, v in ipairs({ 1e300, -1e300, 0 / 0, 1 / 0, 2 ^ 63 }) do
    assert(D():SetTimeT(v):IsValid() == false and D():SetJDN(v):IsValid() == false, tostring(v))
  end
  assert(D():SetJDN(2440587.5):GetTicks() == 0)
  local d = at(1617235200) -- 1 Apr 2021
  local before = d:FormatISO()
  for _, f in ipairs({ function() d:SetDay(31) end, function() d:SetDay(0) end, function() d:SetHour(24) end,
    function() d:SetMinute(60) end, function() d:SetMonth(12) end, function() d:SetYear(10 ^ 7) end,
    function() d:SetMillisecond(1000) end }) do
    f()
    assert(d:FormatISO() == before, d:FormatISO())
  end
  assert(at(0):AddDS(DS.Years(200000)):IsValid() == false)
  assert(at(0):AddTS(TS.Milliseconds(LL(2 ^ 62))):IsValid() == false)
  assert(at(0):Format("%", UTC) == nil and at(0):Format("%Q", UTC) == nil and at(0):Format("100%%", UTC) == "100%")
  t.raises(function() return D.TimeZone.FromTZ(99) end, "Unknown time zone")
  t.raises(function() return D.TimeZone.FromOffset(10 ^ 6) end, "The time zone offset is out of range")
end)

t.check("constants", function()
  assert(D.Sun == 0 and D.Sat == 6 and D.Inv_WeekDay == 7 and D.Jan == 0 and D.Dec == 11 and D.Inv_Month == 12)
  assert(D.TZ.Local == 0 and D.TZ.UTC == 13)
end)

t.done()
