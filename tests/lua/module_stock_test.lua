-- The module table, vyp and the root functions of SLB that need no other subsystem.
local vyk = require "vyk_core"
local test = require "luacheck"
local check = test.ok

-- fields of the module table
local fields = {
  version = "1.2347.d41fb1c", versionMajor = 12, versionMinor = 5, versionSP = 0, versionBuild = 1525,
  releaseBuild = true, OS = "Linux", windows = 0, unicode = true,
  int_bits = 32, long_bits = 64, ptr_bits = 64, wxChar_bits = 32, wxStringCharType_bits = 32,
}
for name, value in pairs(fields) do
  check(rawget(vyk, name) == value, name .. " = " .. tostring(rawget(vyk, name)))
end
for _, name in ipairs { "version", "versionMajor", "versionMinor", "versionSP", "versionBuild" } do
  check(vyk.core[name] == fields[name], "core." .. name)
end
check(type(vyk.platform_template) == "string" and vyk.platform_template:match("^Linux;%d+;%d+;%d+;;[%w_]+;0;0;0$"),
      "platform_template " .. tostring(vyk.platform_template))
for _, name in ipairs { "wxLogFatalError", "wxLogError", "wxLogWarning", "wxLogMessage", "wxLogStatus",
                        "wxLogInfo", "wxLogDebug", "wxLogTrace", "LogTrace", "GetLuaInfo" } do
  check(type(rawget(vyk, name)) == "function", name)
end

local info = vyk.GetLuaInfo("luakit", false, true, false)
check(type(info) == "string" and info:match("^Lua interpreter for luakit is using %d+ Kb%."), "GetLuaInfo " .. tostring(info))
check(vyk.GetLuaInfo():match("^Lua interpreter for  is using"), "GetLuaInfo without a name")

-- vyp and the module table look up SLB
check(rawget(vyk, "__index") == SLB and getmetatable(vyk) == vyk, "module table is its own metatable")
check(rawget(vyp, "__index") == SLB and getmetatable(vyp) == vyp, "vyp is its own metatable")
check(vyk.SystemTickDiff == SLB.SystemTickDiff and vyp.Sleep == SLB.Sleep, "lookups reach SLB")
check(vyk.Dom == SLB.Dom and vyp.Dom == SLB.Dom and type(SLB.Dom) == "table", "tables of SLB through both")
check(vyk.NoSuchField == nil and vyp.NoSuchField == nil, "missing fields are nil")
check(type(Profiler) == "table", "Profiler")

-- ticks and clocks
for _, case in ipairs { { 5, 2 ^ 32 - 6, 11 }, { 10, 3, 7 }, { 3, 10, 2 ^ 32 - 7 }, { 0, 0, 0 } } do
  check(SLB.SystemTickDiff(case[1], case[2]) == case[3], "SystemTickDiff " .. case[1] .. "," .. case[2])
end
local t = SLB.SystemTickCount()
check(t >= 0 and t < 2 ^ 32 and t == math.floor(t), "SystemTickCount is a 32-bit integer")
local d = SLB.SystemTickDiff(t)
check(d >= 0 and d < 2 ^ 31, "SystemTickDiff from now")
check(math.abs(SLB.TimeNowMillis() / 1000 - os.time()) < 5, "TimeNowMillis")
check(math.abs(SLB.TimeNowUSec() / 1e6 - os.time()) < 5, "TimeNowUSec")
check(type(SLB.GetTimezone()) == "number", "GetTimezone")
check(not pcall(SLB.SystemTickDiff), "SystemTickDiff needs an argument")
SLB.Sleep(1)
SLB.Pause() -- returns at once: there is no desktop

-- log functions
local called = false
vyk.LogTrace("NoSuchTraceMask.luakit", function() called = true; error("must not run") end)
check(not called, "LogTrace with a disabled mask evaluates nothing")
check(not SLB.LogTraceIsEnabled("NoSuchTraceMask.luakit"), "LogTraceIsEnabled")
check(not pcall(vyk.LogTrace), "LogTrace needs a mask")
vyk.wxLogError("%d", 3)
vyk.wxLogError("100% plain")
vyk.wxLogInfo(function(a, b) return a .. b end, "x", "y")
vyk.wxLogInfo(42)
vyk.wxLogInfo({})
vyk.wxLogInfo()
check(not pcall(vyk.wxLogInfo, function() return {} end), "a message function must give a string")
check(not pcall(vyk.wxLogInfo, function() error("inner") end), "errors of a message function pass")
SLB.LogFlush()

-- requiring again refills SLB, replaces vyp, keeps every class metatable
local function classMetatables()
  local found = {}
  for k, v in pairs(debug.getregistry()) do
    if type(k) == "string" and k:match("^SLB%.") then found[k] = v end
  end
  return found
end
local stream = SLB.LuaStringInputStream("abc")
local before, oldVyp, oldLog = classMetatables(), vyp, vyk.wxLogError
check(before["SLB.Dom"] and before["SLB.LuaStringInputStream"], "class metatables are in the registry")
SLB.Sleep = nil
package.loaded.vyk_core = nil
local again = require "vyk_core"
check(again ~= vyk and again.version == vyk.version, "a new module table")
check(vyp ~= oldVyp and rawget(vyp, "__index") == SLB, "vyp replaced")
check(SLB.Sleep ~= nil and again.wxLogError ~= oldLog, "SLB refilled, new log functions")
for name, mt in pairs(classMetatables()) do
  check(before[name] == nil or before[name] == mt, "one metatable for " .. name)
end
for name in pairs(before) do check(classMetatables()[name] ~= nil, "kept " .. name) end
check(getmetatable(stream) == before["SLB.LuaStringInputStream"] and stream:Read(3) == "abc",
      "an object made before the second require keeps working")

test.done()
