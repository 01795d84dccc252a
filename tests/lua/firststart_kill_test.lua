-- SIGKILL at every write, flush, rename and removal of vy_agent's first start (strace stops
-- the program at the Nth call of each): the next start has a working settings database and
-- event store, and a start after that keeps the finished store (its rows and its guid).
require "vyk_core"

local test = require "luacheck"
local check = test.ok
local u = require "testutil"

local work = dom0:Get("app.path.work")
local agent = dom0:Get("app.path.bin") .. "/vy_agent"

if u.out("strace -f -qq -o /dev/null true && echo yes") ~= "yes" then
  print("skipped: strace is missing or may not trace here")
  print("0 passed, 0 failed")
  return
end

u.write(work .. "/nothing.lua", "")
u.write(work .. "/use.lua", [[
  local problems = {}
  local function need(ok, what) if not ok then problems[#problems + 1] = what end end
  if arg[2] == "first" then
    need(dom:EventWrite("row after the kill"), "EventWrite")
    need(dom:EventFlush(), "EventFlush")
    need(dom:SettingStore("probe", "kept"), "SettingStore")
    need(dom:GetAgentEvents() ~= false, "GetAgentEvents")
  end
  local rows = 0
  need(dom:GetEvents(function(_, text) if text == "row after the kill" then rows = rows + 1 end end, 0, 0),
    "GetEvents")
  need(rows == 1, "rows " .. rows)
  need(dom:SettingRetrieve("probe") == "kept", "SettingRetrieve")
  local f = assert(io.open(arg[1], "w"))
  f:write((#problems == 0 and "ok" or table.concat(problems, ", ")) .. " " .. dom:EventStats().guid)
  f:close()
]])

local function fresh(dir)
  return "rm -rf " .. dir .. " " .. dir .. ".platform"
end

-- How often a whole first start makes each call.
local calls = {"pwrite64", "fdatasync", "fsync", "rename", "renameat2", "unlink", "ftruncate"}
local probe = work .. "/probe"
u.sh(fresh(probe) .. "; strace -f -qq -o " .. work .. "/probe.trace -e trace=" .. table.concat(calls, ",") .. " " ..
  agent .. " --work " .. probe .. " --script " .. work .. "/nothing.lua")
check(u.exists(probe .. "/vyk_core/events.db"), "a first start makes the event store")
local count = {}
for line in io.lines(work .. "/probe.trace") do
  local name = line:match("^%d+%s+([%w_]+)%(")
  if name then count[name] = (count[name] or 0) + 1 end
end
check((count.pwrite64 or 0) > 0, "the first start writes with pwrite64")

-- One round per call: killed there, then two starts, each writing "STATUS GUID" to a file.
local rounds, script = {}, {}
for _, name in ipairs(calls) do
  for n = 1, count[name] or 0 do
    local i = #rounds + 1
    local dir = work .. "/start" .. i
    rounds[i] = {what = name .. " #" .. n, dir = dir}
    script[#script + 1] = "(" .. fresh(dir) .. "; strace -f -qq -o /dev/null -e trace=" .. name .. " -e inject=" ..
      name .. ":signal=KILL:when=" .. n .. " " .. agent .. " --work " .. dir .. " --script " .. work ..
      "/nothing.lua; " .. agent .. " --work " .. dir .. " --script " .. work .. "/use.lua -- " .. dir ..
      ".first first; " .. agent .. " --work " .. dir .. " --script " .. work .. "/use.lua -- " .. dir ..
      ".again again) >/dev/null 2>&1 &"
    if i % 8 == 0 then script[#script + 1] = "wait" end
  end
end
script[#script + 1] = "wait"
u.sh(table.concat(script, "\n"))

for _, r in ipairs(rounds) do
  local first = u.read(r.dir .. ".first") or "no result"
  local status, guid = first:match("^(%S+) (.*)$")
  check(status == "ok", "killed at " .. r.what .. ": the next start has working stores: " .. first)
  local again = u.read(r.dir .. ".again") or "no result"
  check(again == "ok " .. guid, "killed at " .. r.what .. ": the finished store is kept: " .. again)
  u.sh(fresh(r.dir) .. "; rm -f " .. r.dir .. ".first " .. r.dir .. ".again")
end

print(test.passed .. " passed, 0 failed")
