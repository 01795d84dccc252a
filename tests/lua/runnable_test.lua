-- Worker-thread and profiler faces of the module, seen from a thread that is no worker.
require "vyk_core"

local test = require "luacheck"
local check, raises = test.ok, test.fails

local R = SLB.Runnable
check(type(R) == "table" and type(SLB.wx.Thread) == "table", "classes defined")

-- The main thread is no worker.
check(R.This() == nil and R.hThis() == 0, "main thread is no CRunnable")
check(SLB.wx.Thread.IsMain() == true and R.IsMain() == true, "base members reach through the class")
check(SLB.wx.Thread.ThreadError.NO_ERROR == 0 and SLB.wx.Thread.ThreadError.MISC_ERROR == 5, "error constants")
check(SLB.wx.Thread.GetCPUCount() >= 1, "cpu count")

-- Handle numbers that name no thread are refused, whatever they look like.
for _, h in ipairs({0, 1, 12345, -1, 2^32, 2^40, 1.5, "7", {}, true}) do
  check(R.ThreadGet(h) == nil, "ThreadGet " .. tostring(h))
  check(R.AwakenByHandle(h) == false, "AwakenByHandle " .. tostring(h))
end

-- Members need a thread object.
raises("CRunnable expected", R.TestDestroy, nil, 10)
raises("CRunnable expected", R.StopThread, {})
raises("CRunnable expected", R.TestDestroy, io.stdout)
for _, name in ipairs({"GetHandle", "isRunning", "join", "requestExit", "interrupt", "start"}) do
  raises("Expected non-null object(SLB.Runnable) as first argument to method call", R[name], nil)
end
raises("Expected non-null object(SLB.wx.Thread)", SLB.wx.Thread.GetId, 42)
R.Awaken()   -- without an object: wakes the caller's domain, which there is none of

-- Root functions of the calling thread.
check(SLB.ShouldExit() == false and SLB.ShouldExit(5) == false, "no shutdown without a thread or domain")
raises("number expected", SLB.ShouldExit, "soon")
local channel = SLB.ShouldExitChannel()
check(type(channel) == "userdata", "exit channel is a light userdata even without a thread")
local times = SLB.ThreadTimes()
check(type(times) == "table" and #times == 0, "no worker threads")
SLB.Sleep(1)
SLB.Sleep(-5)
raises("number expected", SLB.Sleep, "long")
SLB.Pause()

-- Profiler table.
local path = os.tmpname()
Profiler.Idle(); Profiler.BlockExternal(); Profiler.BlockNet(); Profiler.Running()
Profiler.Dump(path)
local f = assert(io.open(path, "rb"))
local data = f:read("*a")
f:close()
check(#data == 64 and data:sub(1, 11) == "vykprofile!", "dump of no registered thread is the header")
check(data:byte(12) == 0, "magic is zero-padded")
local atexit = path .. ".atexit"
Profiler.DumpAtExit(atexit)
Profiler.Dump()   -- takes over and closes the at-exit file
f = assert(io.open(atexit, "rb"))
check(#f:read("*a") == 128, "at-exit file: its header and the dump's header")
f:close()
raises("string expected", Profiler.DumpAtExit)
os.remove(path)
os.remove(atexit)

test.done()
