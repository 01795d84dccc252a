-- SLB.HostStart from lua5.2: vy_agent's errors for the same options, the host's end when the
-- interpreter closes without SLB.HostStop, a second start after a stop; under vy_agent it is
-- refused (the host has started).
require "vyk_core"
local t = require "luacheck"
local tu = require "testutil"

local d, err = SLB.HostStart{ work = "/nonexistent" }
t.ok(d == nil and err == "dom0 exists already: the host has started", "refused under vy_agent: " .. tostring(err))

-- A worker thread neither starts nor stops the host.
local wd = SLB.Dom.New("host-start-worker", false)
local worker = SLB.LuaThread("", "host-start-worker", wd)
worker:startWithDefaults()
tu.waitFor("the worker", function() return worker:isIdle() end)
assert(worker:RunScript([[
  require "vyk_core"
  dom:Set("start", select(2, SLB.HostStart{}))
  dom:Set("stop", select(2, SLB.HostStop()))
]], 0))
tu.waitFor("the worker's answers", function() return wd:Get("stop") ~= nil end)
t.ok(wd:Get("start") == "the host starts on the main thread only", tostring(wd:Get("start")))
t.ok(wd:Get("stop") == "the host stops on the main thread only", tostring(wd:Get("stop")))
worker:StopThread()
SLB.Dom.Delete("host-start-worker")

local bin = dom0:Get("app.path.bin")
if not tu.stockLoads(bin) then
  print("skipped: lua5.2 cannot load this build's module")
  t.done()
  return
end
local dir = tu.tempdir("vyk_host_start")
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local function stock(script, ...)
  tu.write(dir .. "/child.lua", "package.cpath = '" .. bin .. "/?.so;' .. package.cpath\nrequire 'vyk_core'\n" .. script)
  local args = table.concat({ ... }, " ")
  return tu.sh("lua5.2 " .. dir .. "/child.lua " .. args .. " 2>&1")
end
local function agent(options)
  return tu.sh(bin .. "/vy_agent " .. options .. " --script " .. dir .. "/none.lua 2>&1")
end
tu.write(dir .. "/none.lua", "")

-- The same start-up errors as vy_agent's, without its prefix.
tu.write(dir .. "/file", "")
os.execute("mkfifo " .. dir .. "/fifo")
for _, c in ipairs({
  { "{ work = '" .. dir .. "/w1', platformRoot = '" .. dir .. "/file/root' }",
    "--work " .. dir .. "/w1 --platform-root " .. dir .. "/file/root" },
  { "{ work = '" .. dir .. "/file/work' }", "--work " .. dir .. "/file/work" },
  { "{ work = '" .. dir .. "/w2', secrets = '" .. dir .. "/fifo' }", "--work " .. dir .. "/w2 --secrets " .. dir .. "/fifo" },
}) do
  local out = stock("print(select(2, SLB.HostStart" .. c[1] .. "))")
  local expected = agent(c[2])
  t.ok(expected:match("^vy_agent: ") and "vy_agent: " .. out == expected, "the same error: " .. out .. " / " .. expected)
end

-- A service still running when the interpreter closes is asked to stop and reaped.
tu.write(dir .. "/waiter.lua", [[
require "vyk_core"
local S = {}
S.__index = S
function S:main()
  while not SLB.ShouldExit(60000) do end
  local f = io.open(dom:Get("waiter.marker"), "w")
  f:write("stopped")
  f:close()
end
return function() return setmetatable({}, S) end
]])
local out = stock([[
local d = assert(SLB.HostStart{ work = arg[1], luaPath = arg[2] })
d:Set("waiter.marker", arg[1] .. "/marker")
assert(d:ServiceStart("waiter"))
print("started")
]], dir .. "/w3", "'" .. dir .. "/?.lua;" .. here .. "agent/?.lua'")
t.ok(out:find("started", 1, true), out)
t.ok(tu.read(dir .. "/w3/marker") == "stopped", "the service was stopped at the close: " .. out)

-- HostStop, then a second start in the same process.
out = stock([[
local d = assert(SLB.HostStart{ work = arg[1] })
assert(SLB.HostStop() == true and dom0 ~= nil)
assert(SLB.HostStop() == true, "nothing left to stop")
local again = assert(SLB.HostStart{ work = arg[1] })
assert(again:EventWrite("again") and again:EventFlush())
print("again", again:Get("app.path.work") == arg[1])
]], dir .. "/w4")
t.ok(out:find("again\ttrue", 1, true), "a second start: " .. out)

tu.sh("rm -rf '" .. dir .. "'")
t.done()
