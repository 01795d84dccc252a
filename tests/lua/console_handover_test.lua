-- Lines that a service logs reach the console while the main thread runs a script that logs
-- nothing itself (the main thread is woken), in their order, and the last ones, logged while
-- the host ends, are there too: in lua5.2 after the host's start-up and under vy_agent.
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
  for i = 1, 20 do vyk.wxLogMessage("chatter: last " .. i) end
end
return function() return setmetatable({}, S) end
]])
tu.write(dir .. "/main.lua", [[
local errFile = ...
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
d:Set("chatter.go", true)
]])

-- command: the interpreter's command line with "%s" for the script and "%s" for its argument.
local function check(how, command)
  local err = dir .. "/" .. how .. ".err"
  local out = tu.sh(command:format(dir .. "/main.lua", err) .. " 2>" .. err)
  local text = tu.read(err) or ""
  t.ok(out == "delivered while the script ran\n", how .. ": " .. out .. text)
  local at = text:find("chatter: first", 1, true)
  for i = 1, 20 do
    at = at and text:find("chatter: last " .. i .. "\n", at, true)
    t.ok(at, how .. ": last line " .. i .. " in its place: " .. text)
  end
end
check("lua5.2", "lua5.2 -e \"package.cpath='" .. bin .. "/?.so;'..package.cpath\" %s %s")
check("vy_agent", bin .. "/vy_agent --work " .. dir .. "/agent --lua-path '" .. path .. "' --script %s -- %s")
tu.sh("rm -rf '" .. dir .. "'")
t.done()
