-- Worker-thread and profiler faces of the module, seen from a thread that is no worker.
require "vyk_core"
local t = require "luacheck"
local R = SLB.Runnable

t.check("classes and the main thread", function()
  assert(type(R) == "table" and type(SLB.wx.Thread) == "table")
  assert(R.This() == nil and R.hThis() == 0, "main thread is no CRunnable")
  assert(SLB.wx.Thread.IsMain() == true and R.IsMain() == true, "base members reach through the class")
  assert(SLB.wx.Thread.ThreadError.NO_ERROR == 0 and SLB.wx.Thread.ThreadError.MISC_ERROR == 5)
  assert(SLB.wx.Thread.GetCPUCount() >= 1)
end)

t.check("handle numbers that name no thread are refused", function()
  for _, h in ipairs({0, 1, 12345, -1, 2^32, 2^40, 1.5, "7", {}, true}) do
    assert(R.ThreadGet(h) == nil, "ThreadGet " .. tostring(h))
    assert(R.AwakenByHandle(h) == false, "AwakenByHandle " .. tostring(h))
  end
end)

t.check("members need a thread object", function()
  t.raises(function() R.TestDestroy(nil, 10) end, "CRunnable expected")
  t.raises(function() R.StopThread({}) end, "CRunnable expected")
  t.raises(function() R.TestDestroy(io.stdout) end, "CRunnable expected")
  for _, name in ipairs({"GetHandle", "isRunning", "join", "requestExit", "interrupt", "start"}) do
    t.raises(function() R[name](nil) end, "Expected non-null object(SLB.Runnable) as first argument to method call")
  end
  t.raises(function() SLB.wx.Thread.GetId(42) end, "Expected non-null object(SLB.wx.Thread)")
  R.Awaken()   -- without an object: wakes the caller's domain, if there is one
end)

t.check("root functions of the calling thread", function()
  assert(SLB.ShouldExit() == false and SLB.ShouldExit(5) == false)
  t.raises(function() SLB.ShouldExit("soon") end, "number expected")
  assert(type(SLB.ShouldExitChannel()) == "userdata", "a light userdata even without a thread")
  local times = SLB.ThreadTimes()
  assert(type(times) == "table" and #times == 0, "no worker threads")
  SLB.Sleep(1)
  SLB.Sleep(-5)   -- returns at once
  t.raises(function() SLB.Sleep("long") end, "number expected")
  SLB.Pause()
end)

t.check("Profiler table", function()
  local path = os.tmpname()
  Profiler.Idle(); Profiler.BlockExternal(); Profiler.BlockNet(); Profiler.Running()
  Profiler.Dump(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  assert(#data == 64 and data:sub(1, 11) == "vykprofile!", "a dump of no registered thread is the header")
  assert(data:byte(12) == 0, "magic is zero-padded")
  local atexit = path .. ".atexit"
  Profiler.DumpAtExit(atexit)
  Profiler.Dump()   -- takes over and closes the at-exit file
  f = assert(io.open(atexit, "rb"))
  assert(#f:read("*a") == 128, "at-exit file: its header and the dump's header")
  f:close()
  t.raises(function() Profiler.DumpAtExit() end, "string expected")
  os.remove(path)
  os.remove(atexit)
end)

t.done()
