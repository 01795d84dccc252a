-- The Lua face of a domain's conditions, message bus and shutdown test (SLB.Dom), with the
-- agent's modules of tests/lua/agent and with faulty modules written here.
require "vyk_core"

local t = require "luacheck"
local check, raises = t.ok, t.fails

local function pack(...) return { n = select("#", ...), ... } end

local Dom = SLB.Dom
local testDir = package.path:match("^([^;]*)/%?%.lua")
local d = Dom.New("bus")
d:Set("app.lua.path", testDir .. "/agent/?.lua")

t.check("Conditions", function()
  local r = pack(d:ConditionQuery("c"))
  check(r.n == 0, "a failed query returns nothing")
  check(d:ConditionRegister("c") == true, "register")
  check(d:ConditionRaise("c") == 1 and d:ConditionRaise("c") == 2, "raise counts")
  r = pack(d:ConditionQuery("c"))
  check(r.n == 3 and r[1] == 2 and r[2] == 1 and type(r[3]) == "number", "query: count and two numbers")
  check(d:ConditionUnregister("c") == true and d:ConditionUnregister("c") == false, "unregister")
  check(d:ConditionQuery("c") == 2, "the count stays")
  check(pack(dom:ConditionQuery("c")).n == 0, "conditions belong to their domain")
  raises("Dom object expected", Dom.ConditionQuery, nil, "c")
  raises("Dom object expected", Dom.ConditionQuery, {}, "c")
  raises("string expected", d.ConditionQuery, d)
  -- dom0 hears of every domain made and deleted.
  local path = dom0:Get("app.lua.path")
  dom0:Set("app.lua.path", testDir .. "/agent/?.lua;" .. path)
  local created, deleted = dom0:ConditionQuery("app.dom.created") or 0, dom0:ConditionQuery("app.dom.deleted") or 0
  Dom.New("short-lived")
  Dom.Delete("short-lived")
  check(dom0:ConditionQuery("app.dom.created") == created + 1, "app.dom.created")
  check(dom0:ConditionQuery("app.dom.deleted") == deleted + 1, "app.dom.deleted")
  dom0:Set("app.lua.path", path)
end)

t.check("Messages, replies and lengths", function()
  local id = d:MsgBusEnqueue("q", "one\0two", true)
  check(type(id) == "number" and id > 0, "enqueue gives an id")
  local id2 = d:MsgBusEnqueue("q", "plain")
  local r = pack(d:MsgBusQueueLen("q"))
  check(r.n == 3 and r[1] == 2 and r[2] == 1 and r[3] == nil, "length, awaited replies, none ready (0 is nil)")
  r = pack(d:MsgBusDequeue("q"))
  check(r[1] == true and r[2] == "one\0two" and r[3] == id, "dequeue keeps every byte")
  check(d:MsgBusReply("q", id, "answer") == true and d:MsgBusReply("q", id2, "x") == false, "reply")
  r = pack(d:MsgBusGetReply("q", id, -1))
  check(r[1] == true and r[2] == "answer", "the reply")
  r = pack(d:MsgBusGetReply("q", id, 0))
  check(r.n == 2 and r[1] == nil and r[2] == nil, "a reply taken is gone")
  check(d:MsgBusDequeue("q", 0) == true, "the second message")
  local late = d:MsgBusEnqueue("q", "slow", true)
  r = pack(d:MsgBusGetReply("q", late, 5))
  check(r[1] == false and r[2] == "timeout", "an awaited reply that does not come")
  check(d:MsgBusReply("q", late, "too late") == false, "a reply after the time-out is dropped")
  r = pack(d:MsgBusGetReply("q", late))
  check(r[1] == nil and r[2] == nil, "that exchange is over")
  local polled = d:MsgBusEnqueue("q", "polled", true)
  r = pack(d:MsgBusGetReply("q", polled))
  check(r[1] == false and r[2] == nil, "no wait, no time-out")
  check(d:MsgBusReply("q", polled, "too late") == false, "a reply after a poll is dropped")
  check(select(2, d:MsgBusDequeue("q")) == "slow" and select(2, d:MsgBusDequeue("q")) == "polled", "asked")
  for i = 1, 2000 do
    local asked = d:MsgBusEnqueue("q", "m", true)
    d:MsgBusGetReply("q", asked)
    local _, _, got = d:MsgBusDequeue("q")
    d:MsgBusReply("q", got, "r")
  end
  r = pack(d:MsgBusQueueLen("q"))
  check(r[1] == 0 and r[2] == nil and r[3] == nil, "abandoned exchanges leave nothing awaited or ready")
  r = pack(d:MsgBusDequeue("q", 5))
  check(r[1] == false and r[2] == "" and r[3] == 0, "empty queue after the wait")
  d:MsgBusEnqueue("q", "left")
  check(d:MsgBusTerminate("q") == nil and d:MsgBusQueueLen("q") == 0, "terminate")
  raises("string expected", d.MsgBusEnqueue, d, "q")
  raises("string expected", d.MsgBusDequeue, d)
  raises("Dom object expected", Dom.MsgBusQueueLen, 1, "q")
end)

t.check("The shutdown test and the wake-up", function()
  check(pack(d:ShouldExit()).n == 1 and d:ShouldExit() == nil, "no wait: nil while the domain runs")
  d:WakeMainThread()
  check(d:ShouldExit(5) == false, "a wake-up given while nobody waits is not remembered")
  raises("number expected", d.ShouldExit, d, "soon")
  check(pack(d:DumpAllLua(nil, true, true, true)).n == 0, "DumpAllLua returns nothing")
end)

t.check("A faulty bus: errors are logged, the domain stays usable", function()
  local work = dom0:Get("app.path.work")
  os.execute("mkdir -p " .. work .. "/faulty/vyk/DomInternal")
  local f = assert(io.open(work .. "/faulty/vyk/DomInternal/msgBus.lua", "w"))
  f:write([[
  local Bus = { queueLen = function() error("queueLen fails") end,
                enqueue = function(self, q, m) self.n = self.n + 1 return self.n end,
                dequeue = function() return 42 end }
  Bus.__index = Bus
  return function() return setmetatable({ n = 0 }, Bus) end
  ]])
  f:close()
  local e = Dom.New("faulty")
  e:Set("app.lua.path", work .. "/faulty/?.lua")
  check(e:MsgBusQueueLen("q") == 0, "an error in queueLen gives 0")
  check(e:MsgBusEnqueue("q", "m") == 1 and e:MsgBusEnqueue("q", "m") == 2, "the same bus works on")
  check(e:MsgBusDequeue("q", -1) == false, "an odd result ends the dequeue without a wait")
  check(e:MsgBusReply("q", 1, "r") == false, "a missing method fails")
  local missing = Dom.New("missing")
  missing:Set("app.lua.path", work .. "/none/?.lua")
  check(missing:MsgBusEnqueue("q", "m") == 0 and missing:ConditionRaise("c") == 0, "no modules: failure values")
  check(pack(missing:MsgBusGetReply("q", 1, -1)).n == 2, "no bus: no wait")
end)

Dom.Delete("bus"); Dom.Delete("faulty"); Dom.Delete("missing")
t.done()
