-- Lines that a service logs reach the console while the main thread runs a script that logs
-- nothing itself and while it sleeps in SLB.Sleep (the main thread is woken), in their order,
-- and the last ones, logged while the host ends, are there too: in lua5.2 after the host's
-- start-up and under vy_agent.
require "vyk_core"
local t = require "luacheck"
local tu = require "testutil"

local bin = tu.host():Get("app.path.bin")
local dir = tu.tempdir("vyk_console")
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local path = dir .. "/?.lua;" .. here .. "agent/?.lua"
tu.write(dir .. "/chatter.lua", [[
local vyk = require "vyk_core"
local S = {}
S.__index = S
function S:main()
  vyk.wxLogMessage("chatter: first")
  while not dom:Get("chatter.go") do SLB.Sleep(1) end
  vyk.wxLogMessage("chatter: asleep")
  while not dom:Get("chatter.done") do SLB.Sleep(1) end
  for i = 1, 20 do vyk.wxLogMessage("chatter: last " .. i) end
end
return function() return setmetatable({}, S) end
]])
tu.write(dir .. "/main.lua", [[
local errFile, seenFile = ...
require "vyk_core"
local d = dom0 or assert(SLB.HostStart{work = errFile .. ".work", luaPath = ]] .. ("%q"):format(path) .. [[})
assert(d:ServiceStart("chatter"))
-- Plain Lua steps until the service's line is on the console (20 s at most).
local deadline, found = os.time() + 20, false
while not found and os.time() < deadline do
  for _ = 1, 10000 do end
  local f = io.open(errFile, "rb")
  found = f:read("*a"):find("chatter: first", 1, true) ~= nil
  f:close()
end
print(found and "delivered while the script ran" or "not delivered")
-- The watcher beside makes seenFile once the next line is on the console.
d:Set("chatter.go", true)
SLB.Sleep(3000)
local f = io.open(seenFile, "rb")
print(f and "delivered while the script slept" or "not delivered while asleep")
if f then f:close() end
d:Set("chatter.done", true)
]])

-- command: the interpreter's command line with "%s" for the script and "%s" for its arguments.
local function check(how, command)
  local err, seen = dir .. "/" .. how .. ".err", dir .. "/" .. how .. ".seen"
  tu.write(err, "")
  local watcher = "(for i in $(seq 1 2000); do grep -q 'chatter: asleep' " .. err .. " && touch " .. seen ..
                  " && break; sleep 0.01; done) & "
  local out = tu.sh(watcher .. command:format(dir .. "/main.lua", err .. " " .. seen) .. " 2>" .. err .. "; wait")
  local text = tu.read(err) or ""
  t.ok(out == "delivered while the script ran\ndelivered while the script slept\n", how .. ": " .. out .. text)
  local at = text:find("chatter: first", 1, true)
  for i = 1, 20 do
    at = at and text:find("chatter: last " .. i .. "\n", at, true)
    t.ok(at, how .. ": last line " .. i .. " in its place: " .. text)
  end
end
if tu.stockLoads(bin) then
  check("lua5.2", "lua5.2 -e \"package.cpath='" .. bin .. "/?.so;'..package.cpath\" %s %s")
else
  print("lua5.2 part skipped: lua5.2 cannot load this build's module")
end
check("vy_agent", bin .. "/vy_agent --work " .. dir .. "/agent --lua-path '" .. path .. "' --script %s -- %s")
tu.sh("rm -rf '" .. dir .. "'")
t.done()
