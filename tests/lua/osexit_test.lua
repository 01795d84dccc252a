-- os.exit in the interpreters the library makes ends the host in order (its shutdown, the
-- services reaped, then the exit with the code); the stock interpreter's own os.exit is left
-- as it is.
require "vyk_core"
local here = debug.getinfo(1, "S").source:match("^@(.-)[^/]*$")
local t = dofile(here .. "luacheck.lua")
local tu = require "testutil"
local read, write = tu.read, tu.write

local work = dom0:Get("app.path.work")
local bin = dom0:Get("app.path.bin")
local agent = bin .. "/vy_agent"
local mods = work .. "/mods"
os.execute("mkdir -p " .. mods)

-- Writes events of its run ("<run>-<n>") until asked to exit; "w.count" is what it flushed.
write(mods .. "/exwriter.lua", [[
  require "vyk_core"
  return function() return { main = function()
    local run = "w"
    local n = 0
    while not SLB.ShouldExit(0) do
      n = n + 1
      assert(dom:EventWrite(run .. "-" .. n))
      if n % 20 == 0 then assert(dom:EventFlush()) dom:Set("w.count", n) end
    end
  end } end
]])
-- Calls os.exit(3) once the writer is well under way; a pcall does not keep it running.
write(mods .. "/exiter.lua", [[
  require "vyk_core"
  return function() return { main = function()
    while (dom:Get("w.count") or 0) < 200 do SLB.Sleep(1) end
    pcall(os.exit, 3)
    while true do end
  end } end
]])
-- Counts the events of a run and writes the count to arg[1].
write(mods .. "/excount.lua", [[
  local n = 0
  dom:GetEvents(function(_, text) if text:find("^" .. arg[2] .. "%-") then n = n + 1 end end, 0, 0x7fffffff)
  local f = io.open(arg[1], "w") f:write(n) f:close()
]])

-- A host of its own work folder per run.
local function hostOf(run)
  local host = work .. "/" .. run
  os.execute("rm -rf " .. host .. " " .. host .. ".platform")
  return "timeout -k 5 120 " .. agent .. " --work " .. host .. " --lua-path '" .. mods .. "/?.lua;" .. here ..
    "agent/?.lua'", host .. ".platform/crash/vy_agent.dmp"
end

-- The writer's events, read back by a later host on the run's work folder.
local function eventsOf(base)
  local out = work .. "/count.out"
  os.remove(out)
  local _, how, code = os.execute(base .. " --script " .. mods .. "/excount.lua -- " .. out .. " w" ..
    " 2>" .. work .. "/count.err")
  assert(how == "exit" and code == 0, "the events are readable: " .. tostring(read(work .. "/count.err")))
  return tonumber(read(out))
end

t.check("os.exit in a service beside an event writer ends the host with its code, in order", function()
  for round = 1, 5 do
    local run = "r" .. round
    local base, crash = hostOf(run)
    local _, how, code = os.execute(base .. " --service exwriter --service exiter 2>" ..
      work .. "/host.err")
    local said = read(work .. "/host.err") or ""
    assert(how == "exit" and code == 3, run .. ": host ended with " .. tostring(how) .. " " .. tostring(code) ..
      ": " .. said)
    assert(not tu.exists(crash), run .. ": a crash record was written: " .. said)
    assert(not said:find("did not terminate", 1, true), run .. ": " .. said)
    local n = eventsOf(base)
    assert(n and n >= 200, run .. ": events read back: " .. tostring(n))
  end
end)

t.check("os.exit in the host's script ends it in order, also under pcall, and stops its services", function()
  write(mods .. "/exscript.lua", [[
    require "vyk_core"
    dom:ServiceStart("exwriter")
    while (dom:Get("w.count") or 0) < 100 do SLB.Sleep(1) end
    pcall(os.exit, 4)
    while true do end
  ]])
  local base, crash = hostOf("s1")
  local _, how, code = os.execute(base .. " --script " .. mods .. "/exscript.lua 2>" .. work .. "/host.err")
  local said = read(work .. "/host.err") or ""
  assert(how == "exit" and code == 4, "host ended with " .. tostring(how) .. " " .. tostring(code) .. ": " .. said)
  assert(not tu.exists(crash) and not said:find("vy_agent:", 1, true), said)
  assert(eventsOf(base) >= 100, "the service's events are there")

  -- A service's os.exit ends the host's running script too, with the service's code.
  write(mods .. "/exwait.lua", [[
    dom:ServiceStart("exwriter")
    dom:ServiceStart("exiter")
    while true do end
  ]])
  base = hostOf("s2")
  _, how, code = os.execute(base .. " --script " .. mods .. "/exwait.lua 2>" .. work .. "/host.err")
  said = read(work .. "/host.err") or ""
  assert(how == "exit" and code == 3, "host ended with " .. tostring(how) .. " " .. tostring(code) .. ": " .. said)
  assert(not said:find("vy_agent:", 1, true), said)
end)

t.check("the stock interpreter keeps its own os.exit", function()
  if not require("testutil").stockLoads(bin) then
    print("skipped: lua5.2 cannot load this build's module")
    return
  end
  local _, how, code = os.execute("timeout -k 5 60 lua5.2 -e \"package.cpath='" .. bin ..
    "/?.so;'..package.cpath\" -e 'require \"vyk_core\" os.exit(5)'")
  assert(how == "exit" and code == 5, "stock os.exit: " .. tostring(how) .. " " .. tostring(code))
  _, how, code = os.execute("timeout -k 5 60 lua5.2 -e \"package.cpath='" .. bin ..
    "/?.so;'..package.cpath\" -e 'require \"vyk_core\" pcall(os.exit, 6) os.exit(7)'")
  assert(how == "exit" and code == 6, "stock os.exit ends at once: " .. tostring(code))
end)

t.done()
