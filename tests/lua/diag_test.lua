-- SLB.diag.CheckForCrashAndSaveSnapshot: a fresh crash of this program recorded once with its
-- owner-only snapshot, agent event 3700 and the heartbeat condition; an old one ignored.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails

local tu = require "testutil"
local sh, read = tu.out, tu.read

-- the conditions come from the agent's modules
local here = debug.getinfo(1, "S").source:match("^@(.-)[^/]*$")
dom0:Set("app.lua.path", here .. "agent/?.lua;" .. (dom0:Get("app.lua.path") or ""))
local work = dom0:Get("app.path.work")
local diag = work .. "/diag"
local dump = work .. ".platform/crash/vy_agent.dmp"
os.execute("rm -rf '" .. diag .. "'")
check(dom0:ConditionRegister("vyk.HeartbeatNow"), "condition registered")
local function raised() return dom0:ConditionQuery("vyk.HeartbeatNow") end
-- the 3700 events written since the last call (reading them hands them over)
local function crashEvents()
  local n, data = 0, nil
  local list = dom0:GetAgentEvents()
  assert(type(list) == "table" and list.tag == "AgentEvents", "the agent events")
  for _, e in ipairs(list) do
    if e.tag == "AgentEvent" and tonumber(e.attr.code) == 3700 then n, data = n + 1, e.attr.data end
  end
  return n, data
end

-- A crash a day and an hour ago: nothing happens.
os.execute("mkdir -p '" .. work .. ".platform/crash' && echo dump > '" .. dump .. "' && touch -d '25 hours ago' '" .. dump .. "'")
local count = raised()
SLB.diag.CheckForCrashAndSaveSnapshot(dom0)
check(read(diag .. "/lastCrash.ini") == nil and raised() == count, "an old crash is ignored")

-- An hour ago: recorded, snapshot saved, event written, condition raised; once.
os.execute("touch -d '1 hour ago' '" .. dump .. "'")
local crash = sh("stat -c %Y '" .. dump .. "'")
crashEvents()
SLB.diag.CheckForCrashAndSaveSnapshot(dom0)
local record = read(diag .. "/lastCrash.ini")
check(record and record:find("time=" .. crash .. "\n", 1, true) and record:find("[Files]\n0=" .. dump, 1, true),
      "the crash record: " .. tostring(record))
check(sh("stat -c %a '" .. diag .. "/lastCrash.ini' '" .. diag .. "/vyrconfig.p7'") == "600\n600", "owner-only")
check(read(diag .. "/vyrconfig.p7"):sub(1, 8) == "Salted__", "the encrypted configuration")
check(raised() == count + 1, "vyk.HeartbeatNow raised")
local after, data = crashEvents()
check(after == 1 and data == crash, "agent event 3700 with the crash time: " .. tostring(data))
SLB.diag.CheckForCrashAndSaveSnapshot(dom0)
check(raised() == count + 1 and crashEvents() == 0, "the same crash is not saved twice")

-- No crash any more: the record goes.
os.remove(dump)
SLB.diag.CheckForCrashAndSaveSnapshot(dom0)
check(read(diag .. "/lastCrash.ini") == nil, "the record is removed")

for _, bad in ipairs({ { }, { "dom" }, { {} }, { 1 } }) do
  raises("Dom object expected", SLB.diag.CheckForCrashAndSaveSnapshot, bad[1])
end
test.done()
