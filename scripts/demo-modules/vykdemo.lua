-- The demo service: started by `vy_agent --service vykdemo` from the module archive that
-- scripts/run builds. It shows a service's interpreter (dom, dom0), named domains, a Lua worker
-- thread that is handed a script and awakens the service when it is done, and a few heartbeats;
-- then it initiates dom0's shutdown, which ends the host. SIGINT/SIGTERM end it earlier.
require "vyk_core"

local Demo = {}
Demo.__index = Demo

local function say(fmt, ...)
  print(("demo: " .. fmt):format(...))
end

function Demo:domains()
  for _, id in ipairs({ "sensors", "updates" }) do
    local d, created = SLB.Dom.New(id)
    d:Set("demo.createdBy", "vykdemo")
    say("domain %s created=%s uuid=%s", id, tostring(created), d:Get("uuid"))
  end
  say("domains: %s", table.concat(SLB.Dom.Enum(), ", "))
end

-- Hands a script to an idle worker and sleeps until the worker awakens this thread.
function Demo:worker()
  local w = SLB.LuaThread("", "demo-worker", dom)
  w:startWithDefaults()
  while not w:isIdle() do
    if SLB.ShouldExit(10) then return w:StopThread() end
  end
  dom:Set("demo.answer", false)
  assert(w:RunScript("dom:Set('demo.answer', 6 * 7)", SLB.Runnable.hThis()), "worker refused the script")
  while not dom:Get("demo.answer") do
    if SLB.ShouldExit(1000) then break end
  end
  local s = w:Stats()
  say("worker computed %s (runs %d, passed %d)", tostring(dom:Get("demo.answer")), s.run, s.pass)
  w:StopThread()
end

function Demo:main()
  say("service started in dom0, work folder %s", tostring(dom:Get("app.path.work")))
  self:domains()
  self:worker()
  for beat = 1, 5 do
    if SLB.ShouldExit(400) then
      say("asked to exit")
      return
    end
    say("heartbeat %d", beat)
  end
  say("done; initiating shutdown")
  dom:InitiateShutdown()
end

return function() return setmetatable({}, Demo) end
