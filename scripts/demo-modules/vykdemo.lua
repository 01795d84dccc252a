-- The demo service: started by `vy_agent --service vykdemo` from the module archive that
-- scripts/run builds. It shows a service's interpreter (dom, dom0), named domains, a Lua worker
-- thread that is handed a script, answers a message over the domain's message bus and awakens
-- the service when it is done, events in the encrypted event store read back through a reader,
-- and heartbeats that raise a condition; then it initiates dom0's
-- shutdown, which ends the host. SIGINT/SIGTERM end it earlier.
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

-- A Lua worker answers one message of the bus queue "demo"; this thread sends it, waits for the
-- reply and is awakened by the worker when its script has ended.
local responder = [[
  local ok, message, id = dom:MsgBusDequeue("demo", 5000)
  if ok then dom:MsgBusReply("demo", id, "pong to " .. message) end
]]

function Demo:worker()
  local w = SLB.LuaThread("", "demo-worker", dom)
  w:startWithDefaults()
  while not w:isIdle() do
    if SLB.ShouldExit(10) then return w:StopThread() end
  end
  assert(w:RunScript(responder, SLB.Runnable.hThis()), "worker refused the script")
  local id = dom:MsgBusEnqueue("demo", "ping", true)
  w:Awaken() -- a worker waiting for the message sleeps in its own wait, not on the domain's
  local ok, reply = dom:MsgBusGetReply("demo", id, 5000)
  say("message bus: sent 'ping' (id %d), reply %s '%s'", id, tostring(ok), tostring(reply))
  while not w:isIdle() do
    if SLB.ShouldExit(1000) then break end
  end
  local s = w:Stats()
  say("worker ran %d scripts, %d passed", s.run, s.pass)
  w:StopThread()
end

-- The event store: agent events and events go into the encrypted "events.db" that the host
-- created; they are read back through a reader callback, printed, and trimmed.
function Demo:events()
  dom:SetIoTEventEnable(true)
  dom:SetIoTEventModules("agentevent#") -- agent events both ways: IoT table and settings database
  dom:AgentEventWrite(5001, "demo agent event %d", 1)
  dom:AgentEventWrite(5002, "demo agent event %d", 2)
  for i = 1, 5 do dom:EventWrite(("demo event %d at %s"):format(i, os.date("!%H:%M:%S"))) end
  local last = 0
  local complete = dom:GetEvents(function(rowid, text)
    say("event %d: %s", rowid, text)
    last = rowid
  end, 0, 0)
  say("events read back (complete=%s)", tostring(complete))
  dom:GetIoTEvents(function(rowid, text)
    say("iot event %d: %s", rowid, text)
    dom:IoTEventDelete(rowid)
  end, 0, 0)
  local stored = dom:GetAgentEvents()
  local n = 0
  for _, e in ipairs(stored or {}) do if type(e) == "table" and e.attr then n = n + 1 end end
  say("agent events collected from the settings database: %d", n)
  say("trimmed events up to rowid %d: %s", last, tostring(dom:EventDelete(last)))
  local s = dom:EventStats()
  say("event store %s: %d writes, %d reads, %d deletes, %d batches committed", s.guid, s.write, s.read, s.remove,
    s.batchfin)
  dom:SetIoTEventEnable(false)
end

function Demo:main()
  say("service started in dom0, work folder %s", tostring(dom:Get("app.path.work")))
  self:domains()
  self:worker()
  self:events()
  dom:ConditionRegister("demo.heartbeat")
  for beat = 1, 5 do
    if SLB.ShouldExit(250) then
      say("asked to exit")
      return
    end
    say("heartbeat %d, condition demo.heartbeat raised %d times", beat, dom:ConditionRaise("demo.heartbeat"))
  end
  say("done; initiating shutdown")
  dom:InitiateShutdown()
end

return function() return setmetatable({}, Demo) end
