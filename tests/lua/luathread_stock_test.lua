-- SLB.LuaThread: construction, its own members, the members of its bases, and the texts of
-- misuse.
require "vyk_core"
local t = require "luacheck"
local LT = SLB.LuaThread

local waitFor = require("testutil").waitFor

t.check("members, own and through the bases", function()
  for _, name in ipairs({"IdleTime", "isIdle", "RunScript", "SetAwakenEvents", "RemoveAwakenEvent", "SetIdle", "This",
                         "Stats",
                         "Awaken", "AwakenByHandle", "GetHandle", "GetThreadName", "hThis", "isRunning", "interrupt",
                         "join", "requestExit", "SetDom", "SetNeedsDeleteSignal", "start", "startWithDefaults",
                         "StopThread", "TestDestroy", "ThreadGet",
                         "GetCPUCount", "GetCurrentId", "GetId", "GetPriority", "IsMain", "IsPaused", "Kill", "Pause",
                         "Resume", "Sleep"}) do
    assert(type(LT[name]) == "function", name)
  end
  assert(LT.This() == nil and LT.ThreadError.MISC_ERROR == 5)
end)

t.check("construction", function()
  local d = SLB.Dom.New("luathread-stock", false)
  local cases = {
    {function() LT("", "", d) end, "name"},
    {function() LT("") end, "name"},
    {function() LT("", {}) end, "name"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  local idle = LT("", "never-started")   -- no domain, never started: collected at once
  assert(idle:isRunning() == false and idle:GetThreadName() == "never-started")
  idle = nil
  collectgarbage()
  -- the worker's interpreter finds the module where this one found it
  d:Set("app.lua.path", package.path)
  d:Set("app.lua.cpath", package.cpath)
  local w = LT("", "stock-worker", d)
  assert(w:RunScript("return", 0) == false, "not started")
  w:startWithDefaults()
  waitFor("idle", function() return w:isIdle() end)
  assert(w:RunScript("require 'vyk_core' dom:Set('from.worker', 7)", 0) == true)
  waitFor("the script", function() return d:Get("from.worker") == 7 end)
  waitFor("idle again", function() return w:isIdle() end)
  local s = w:Stats()
  assert(s.run >= 1 and s.fail == 0 and type(s.last) == "number")
  assert(type(w:IdleTime()) == "number" and w:GetHandle() ~= 0 and SLB.Runnable.ThreadGet(w:GetHandle()))
  w:SetIdle(true)
  w:SetAwakenEvents(nil)
  w:SetAwakenEvents({})
  w:SetAwakenEvents({SLB.ShouldExitChannel()})
  w:RemoveAwakenEvent(1)
  w:StopThread()
  assert(not w:isRunning())
  SLB.Dom.Delete("luathread-stock")
end)

t.check("misuse", function()
  local w = LT("", "misuse")
  local cases = {
    {function() LT.SetAwakenEvents(nil, {}) end, "Invalid object for this method - CRunnable expected"},
    {function() LT.RemoveAwakenEvent({}, 1) end, "Invalid object for this method - CRunnable expected"},
    {function() w:SetAwakenEvents(5) end, "table of event descriptors expected"},
    {function() LT.Stats(nil) end, "upvalue 1 is a nil lightuserdata"},
    {function() LT.IdleTime(nil) end, "Expected non-null object(SLB.LuaThread) as first argument to method call"},
    {function() LT.StopThread(nil) end, "CRunnable expected"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
end)

t.done()
