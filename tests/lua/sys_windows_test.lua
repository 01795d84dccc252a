-- SLB.sys.windows: performance counters, service handles, events, privileges, delete at
-- reboot, elevation and the constants.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails
local win = SLB.sys.windows

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("*a")
  p:close()
  return (out:gsub("\n$", ""))
end

-- Performance counters: one call, one pair of samples for every path.
local paths = { "\\Memory\\Pages/sec", "\\Processor(_Total)\\% Processor Time", "\\Memroy\\Pages/sec",
                "\\Process(*)\\ID Process", 42, true }
local r = win.GetPerformanceCounter(paths)
local pages = r["\\Memory\\Pages/sec"][""]
check(type(pages) == "number" and pages >= 0, "a rate counter is a number")
local cpu = r["\\Processor(_Total)\\% Processor Time"]._Total
check(cpu and cpu == math.floor(cpu) and cpu >= 0 and cpu <= 100, "a percentage read as an integer")
check(next(r["\\Memroy\\Pages/sec"]) == nil, "a misspelt path stands with an empty table")
check(next(r["42"]) == nil and next(r[""]) == nil, "a number becomes its text, other values an empty path")
local mypid = tonumber(io.open("/proc/self/stat"):read("*a"):match("^(%d+)"))
check(r["\\Process(*)\\ID Process"].vy_agent ~= nil, "this program is among the processes")
check(sh("ps -o comm= -p " .. mypid) == "vy_agent", "ps agrees on its name")
local empty = win.GetPerformanceCounter({})
check(next(empty) == nil, "an empty table gives an empty result")
raises("table expected", win.GetPerformanceCounter, "x")

test.done()
