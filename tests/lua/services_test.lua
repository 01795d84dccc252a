-- Services of a domain and Lua worker threads, driven from a script.
require "vyk_core"
local here = debug.getinfo(1, "S").source:match("^@(.-)[^/]*$")
local t = dofile(here .. "luacheck.lua")
local Dom, LuaThread = SLB.Dom, SLB.LuaThread

local d = Dom.New("services-test")
d:Set("app.lua.path", here .. "?.lua;" .. here .. "agent/?.lua;" .. d:Get("app.lua.path"))

local tu = require "testutil"
local waitFor = tu.waitFor

t.check("names that could change the service chunk are refused", function()
  for _, name in ipairs({ "", "a b", "a;b", "x]]", "x]] os.exit() --[[", "a/b", "..", "a..b", ".a", "a.",
                          "a\nb", "a\0b", "a\\b", "a=b", "'q'", "tab\t" }) do
    assert(d:ServiceStart(name) == false, "accepted " .. ("%q"):format(name))
    assert(d:ServiceExists(name) == false)
  end
  assert(d:ServiceStop("never.started") == false)
  assert(d:ServiceAwaken("never.started") == false and d:ServiceIsRunning("never.started") == false)
end)

t.check("a service runs until it is stopped; starting it again changes nothing", function()
  assert(d:ServiceStart("services.steady") == true)
  waitFor("steady to run", function() return d:Get("steady.running") == true end)
  assert(d:ServiceStart("services.steady") == true and d:ServiceIsRunning("services.steady"))
  assert(d:ServiceAwaken("services.steady") == true)
  waitFor("the wake-up", function() return (d:Get("steady.wakeups") or 0) >= 1 end)
  assert(d:ServiceStop("services.steady") == true)
  assert(d:ServiceExists("services.steady") == false)
  assert(d:Get("steady.starts") == 1 and d:Get("steady.running") == false)
end)

t.check("a failing or missing service ends and is reaped", function()
  for _, name in ipairs({ "services.failing", "services.not_there" }) do
    assert(d:ServiceStart(name) == true)
    waitFor(name .. " to end", function() return not d:ServiceIsRunning(name) end)
    assert(d:ServiceExists(name) == true, "an ended service stays until reaped")
    assert(d:ServiceStop(name) == true and d:ServiceExists(name) == false)
  end
end)

t.check("a service that ignores the exit request is not reaped until it ends", function()
  assert(d:ServiceStart("services.stubborn"))
  waitFor("stubborn to run", function() return d:Get("stubborn.running") == true end)
  assert(d:ServiceStop("services.stubborn") == false)
  assert(d:ServiceExists("services.stubborn") and d:ServiceIsRunning("services.stubborn"))
  d:Set("stubborn.release", true)
  waitFor("stubborn to end", function() return not d:ServiceIsRunning("services.stubborn") end)
  assert(d:ServiceStop("services.stubborn") == true)
end)

t.check("a worker runs one handed-over script at a time", function()
  local w = LuaThread("", "lua-worker", d)
  assert(w:RunScript("return", 0) == false, "not started: not idle")
  w:start(50, true, 0)
  waitFor("the initial empty run", function() return w:isIdle() end)
  assert(w:RunScript("dom:Set('worker.value', 41 + 1)", 0) == true)
  waitFor("the script", function() return d:Get("worker.value") == 42 end)
  waitFor("idle again", function() return w:isIdle() end)
  d:Set("worker.gate", false)
  assert(w:RunScript("while not dom:Get('worker.gate') do end", 0) == true)
  assert(w:RunScript("return", 0) == false, "busy or holding a script")
  d:Set("worker.gate", true)
  waitFor("idle after the loop", function() return w:isIdle() end)
  assert(w:RunScript("error('worker script fails')", 0) == true)
  waitFor("the failing run", function() return w:isIdle() and w:Stats().fail == 1 end)
  local s = w:Stats()
  assert(s.run == 4 and s.pass == 3 and s.fail == 1 and s.last ~= 0,
         ("stats %d/%d/%d/%d"):format(s.run, s.pass, s.fail, s.last))
  assert(type(w:IdleTime()) == "number" and w:GetThreadName() == "lua-worker" and w:GetHandle() ~= 0)
  w:StopThread()
  assert(not w:isRunning())
end)

t.check("the thread class: construction, bases and the Lua-written members", function()
  t.raises(function() LuaThread("", "", d) end, "name")
  t.raises(function() LuaThread("") end, "name")
  local idle = LuaThread("", "never-started")   -- collected without blocking
  assert(idle:isRunning() == false and idle:IdleTime() == 0)
  assert(LuaThread.This() == nil, "the main thread is no Lua thread")
  t.raises(function() LuaThread.SetAwakenEvents(nil, {}) end, "Invalid object for this method - CRunnable expected")
  t.raises(function() LuaThread.RemoveAwakenEvent(nil, 1) end, "Invalid object for this method - CRunnable expected")
  t.raises(function() idle:SetAwakenEvents(5) end, "table of event descriptors expected")
  idle:SetAwakenEvents(nil)
  idle:SetAwakenEvents({})
  idle:SetAwakenEvents({ SLB.ShouldExitChannel(), 7 })
  idle:RemoveAwakenEvent(7)
  t.raises(function() LuaThread.Stats(nil) end, "upvalue 1 is a nil lightuserdata")
  local long = LuaThread("", ("n"):rep(70))
  assert(long:GetThreadName() == ("n"):rep(64))
  idle, long = nil, nil
  collectgarbage()
end)

t.check("shutdown asks the services to end and reaps them", function()
  local e = Dom.New("services-shutdown")
  e:Set("app.lua.path", d:Get("app.lua.path"))
  assert(e:ServiceStart("services.steady"))
  waitFor("steady to run", function() return e:Get("steady.running") == true end)
  e:InitiateShutdown()
  assert(e:ShouldExit() == true)
  e:Shutdown()
  assert(e:ServiceExists("services.steady") == false and e:Get("steady.running") == false)
  e:Shutdown()   -- nothing left: returns at once
  e = nil
  Dom.Delete("services-shutdown")
end)

t.check("the host starts services from a module archive and stops them in order", function()
  local work = dom0:Get("app.path.work")
  local agent = dom0:Get("app.path.bin") .. "/vy_agent"
  local read, write = tu.read, tu.write
  -- Writes "<work>/zsvc.out", then either stays until asked to exit or ends the host itself.
  write(work .. "/zsvc.lua", [[
    require "vyk_core"
    return function() return { main = function()
      local out = dom:Get("app.path.work") .. "/zsvc.out"
      local f = io.open(out .. ".tmp", "w"); f:write("ran in ", tostring(dom0:Get("uuid"))); f:close()
      os.rename(out .. ".tmp", out)
      if dom:Get("app.name.effective") == "stay" then
        while not SLB.ShouldExit(60000) do end
      else
        dom:InitiateShutdown()
      end
    end } end
  ]])
  os.remove(work .. "/svc.zip")
  assert(os.execute("cd " .. work .. " && zip -q -j svc.zip zsvc.lua " .. here .. "agent/callback.lua"), "zip made")
  local base = agent .. " --work " .. work .. "/host --zip-path " .. work .. "/svc.zip"
  local out = work .. "/host/zsvc.out"

  os.remove(out)
  local _, how, code = os.execute(base .. " --service zsvc 2>" .. work .. "/err")
  assert(how == "exit" and code == 0, "a service that initiates shutdown ends the host: " .. tostring(code))
  assert(read(out) == "ran in nil", "service ran: " .. tostring(read(out)) .. (read(work .. "/err") or ""))

  os.remove(out)
  _, how, code = os.execute("(" .. base .. " --name stay --service zsvc 2>" .. work .. "/err & pid=$!; " ..
    "while [ ! -f " .. out .. " ]; do sleep 0.02; done; kill -TERM $pid; wait $pid)")
  assert(how == "exit" and code == 0, "SIGTERM ends the host and its service")
  assert(not read(work .. "/err"):find("did not terminate", 1, true))

  -- The demo service from its archive: the bus exchange, the heartbeats, its own shutdown.
  local demo = work .. "/demo.zip"
  os.remove(demo)
  assert(os.execute("cd " .. here .. "../../scripts/demo-modules && zip -q -r " .. demo .. " . && cd " .. here ..
    "agent && zip -q -r " .. demo .. " callback.lua vyk"), "demo archive made")
  _, how, code = os.execute(agent .. " --work " .. work .. "/demo --zip-path " .. demo .. " --service vykdemo 2>" ..
    work .. "/err")
  local said = read(work .. "/err")
  assert(how == "exit" and code == 0, "the demo ends the host itself: " .. said)
  assert(said:find("reply true 'pong to ping'", 1, true) and said:find("heartbeat 5, condition demo.heartbeat raised 5",
    1, true) and not said:find("Error"), "demo output: " .. said)

  _, how, code = os.execute(base .. " --service 'x]]' 2>" .. work .. "/err")
  assert(code == 2 and read(work .. "/err"):find("invalid service name", 1, true), "a bad name is a bad option")
end)

-- Runs a host script in its own vy_agent; returns how it ended, its code and its output.
local function hostRun(name, script, signal)
  local work = dom0:Get("app.path.work")
  local agent = dom0:Get("app.path.bin") .. "/vy_agent"
  local path = work .. "/" .. name .. ".lua"
  local f = assert(io.open(path, "w")); f:write(script); f:close()
  local out = work .. "/" .. name .. ".out"
  os.remove(out)
  -- The outer bound only turns a hang into a failure; the host's own bound is far below it.
  local cmd = "timeout -k 5 60 " .. agent .. " --work " .. work .. "/" .. name .. " --lua-path '" .. here ..
    "agent/?.lua' --script " .. path ..
    " >" .. out .. " 2>&1"
  if signal then
    cmd = "(" .. cmd .. " & pid=$!; while ! grep -q ready " .. out .. " 2>/dev/null; do sleep 0.02; done; " ..
      "kill -TERM $pid; wait $pid)"
  end
  local _, how, code = os.execute(cmd)
  local g = io.open(out); local said = g and g:read("*a") or ""; if g then g:close() end
  return how, code, said
end

-- A worker running `body` (after it has set "stuck.in") is collected by the host script.
local function collectedWorker(body, after)
  return [[
    require "vyk_core"
    local w = SLB.LuaThread("", "stuck", dom)
    w:start(50, true, 0)
    while not w:RunScript("require 'vyk_core' dom:Set('stuck.in', true) ]] .. body .. [[", 0) do SLB.Sleep(2) end
    while not dom:Get("stuck.in") do SLB.Sleep(2) end
    w = nil
    collectgarbage() collectgarbage()
    local left = false
    for _, r in ipairs(SLB.ThreadTimes()) do left = left or r.name == "stuck" end
    io.stdout:write("collected, ", left and "left running" or "ended", "\n") io.stdout:flush()
    ]] .. (after or "")
end

t.check("a collected worker is interrupted, also in coroutines and sleeps, or left running", function()
  for _, c in ipairs({
    { "coroutine.wrap(function() while true do end end)()", "ended" },
    { "local co = coroutine.create(function() while true do end end) coroutine.resume(co) while true do end",
      "ended" },
    { "local co = coroutine.wrap(function() coroutine.yield() while true do end end) co() co()", "ended" },
    { "SLB.Sleep(35000)", "ended" },
    { "SLB.wx.Thread.Sleep(35000)", "ended" },
    { "setmetatable({}, { __gc = function() while true do end end }) collectgarbage()", "left running" },
    { "xpcall(function() while true do end end, function() while true do end end)", "left running" },
  }) do
    local how, code, said = hostRun("collected", collectedWorker(c[1]))
    assert(how == "exit" and code == 0, c[1] .. ": host ended with " .. tostring(how) .. " " .. tostring(code) ..
      ": " .. said)
    assert(said:find("collected, " .. c[2], 1, true), c[1] .. ": " .. said)
  end
end)

t.check("SIGTERM ends a host whose collected worker cannot be stopped", function()
  local how, code, said = hostRun("sigterm", collectedWorker(
    "setmetatable({}, { __gc = function() while true do end end }) collectgarbage()",
    [[ local f = io.open(dom:Get("app.path.work") .. "/../sigterm.out", "a") f:write("ready\n") f:close()
       while not SLB.ShouldExit(1000) do end ]]), true)
  assert(how == "exit" and code == 0, "host ended with " .. tostring(how) .. " " .. tostring(code) .. ": " .. said)
end)

-- A started worker of domain d, idle, given the script; `counter` (a variable of d that the
-- script counts up) has passed `beyond` on return.
local function busyWorker(name, counter, beyond, script)
  local w = LuaThread("", name, d)
  w:start(50, true, 0)
  waitFor("the worker to be idle", function() return w:isIdle() end)
  d:Set(counter, 0)
  assert(w:RunScript(script, 0))
  waitFor("the worker's loop", function() return d:Get(counter) > beyond end)
  return w
end

t.check("SetDom on a running worker keeps the handle the worker waits on", function()
  local e = Dom.New("services-setdom")
  local w = busyWorker("setdom-worker", "setdom.loops", 0,"require 'vyk_core' local n = 0 while not SLB.ShouldExit(1) do n = n + 1 dom:Set('setdom.loops', n) end")
  for i = 1, 200 do
    local previous = w:SetDom(i % 2 == 1 and e or d)
    assert(previous and previous:Get("uuid") == (i % 2 == 1 and d or e):Get("uuid"), "the previous domain")
  end
  w:requestExit()
  w:join()
  w = nil
  collectgarbage()
  e = nil
  Dom.Delete("services-setdom")
end)

t.check("killing a worker inside a library call leaves the domain usable", function()
  local e = Dom.New("services-kill")
  local big = dom0:Get("app.path.work") .. "/kill-digest.bin"
  local f = assert(io.open(big, "wb")) f:write(("0123456789abcdef"):rep(65536)) f:close()
  for _, call in ipairs({ 'local x = SLB.Dom.New("services-kill") x:Set("k", n)',
                          'SLB.crypt.DigestFile("sha256", "' .. big .. '")' }) do
    d:Set("kill.loops", 0)
    local w = busyWorker("kill-worker", "kill.loops", 4, [[require "vyk_core"
      local n = 0
      while true do
        ]] .. call .. [[ n = n + 1
        dom:Set("kill.loops", n)
      end]])
    assert(w:Kill() == SLB.wx.Thread.ThreadError.NO_ERROR, call)
    assert(not w:isRunning(), "a killed worker has ended: " .. call)
    w:join()
    -- The domain's locks are free: its variables, a new handle and the registry work.
    e:Set("after.kill", 1)
    assert(e:Get("after.kill") == 1)
    local again = Dom.New("services-kill")
    assert(again:Get("after.kill") == 1)
    local found = false
    for _, id in ipairs(Dom.Enum()) do found = found or id == "services-kill" end
    assert(found)
    w, again = nil, nil
    collectgarbage()
  end
  os.remove(big)
  e = nil
  collectgarbage()
  Dom.Delete("services-kill")
end)

d = nil
Dom.Delete("services-test")
collectgarbage()
t.done()
