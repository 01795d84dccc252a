-- Every function of SLB, called with hostile arguments while the collector runs constantly and
-- finalisers raise errors: each call ends in a result or a clean Lua error (no crash, no leak,
-- no sanitizer report).
local vyk = require "vyk_core"
local test = require "luacheck"

-- The file functions make, rename and remove names relative to the current folder: the calls
-- run in a scratch folder, removed at the end.
local lfs = require "lfs"
local scratchPipe = assert(io.popen("mktemp -d /tmp/vyk_api_gc_XXXXXX"))
local scratch = scratchPipe:read("*l")
scratchPipe:close()
local home = lfs.currentdir()
assert(scratch and lfs.chdir(scratch), "scratch folder")

-- Functions not called: they end the process, block or start work that never ends by design.
local skip = {
  ["SLB.Crash"] = "ends the process",
  ["SLB.getpassword"] = "reads the terminal",
  ["vyk.wxLogFatalError"] = "ends the process",
  ["SLB.Dom.InitiateShutdown"] = "ends the host",
  ["SLB.Dom.Shutdown"] = "ends the host",
  ["SLB.Dom.ServiceStart"] = "starts a service thread",
  ["SLB.Runnable.start"] = "starts a thread",
  ["SLB.Runnable.startWithDefaults"] = "starts a thread",
  ["SLB.Runnable.Kill"] = "kills a thread",
  ["SLB.Runnable.Pause"] = "pauses a thread",
  ["SLB.LuaThread.RunScript"] = "starts a script in a thread",
  ["SLB.sys.KillProcess"] = "ends processes (pid 1 is among the numbers)",
  ["SLB.sys.HandleAzureProp"] = "asks the Azure wire server over the network",
  ["SLB.sys.CollectEnvInfo"] = "asks the instance metadata service over the network on EC2",
  -- listeners on every interface that other tests of the host would see come and go; odd
  -- arguments of these two are tested in net_stock_test.lua
  ["SLB.net.CreateListenSocket"] = "listens on every interface",
  ["SLB.net.CreateListenIpv4Socket"] = "listens on every interface",
}
-- Functions that wait: called only with small timeouts.
local waits = {
  ["SLB.Sleep"] = true, ["SLB.Pause"] = true, ["SLB.ShouldExit"] = true,
  ["SLB.ShouldExitChannel"] = true, ["SLB.Dom.ShouldExit"] = true,
  ["SLB.Dom.MsgBusDequeue"] = true, ["SLB.Dom.MsgBusGetReply"] = true,
  ["SLB.Runnable.join"] = true, ["SLB.Runnable.Sleep"] = true, ["SLB.Runnable.TestDestroy"] = true,
}

-- The function a dotted path names (classes reach their bases' functions), or nil.
local function resolve(path)
  local v = { SLB = SLB, vyk = vyk }
  for part in path:gmatch("[^.]+") do
    local ok, next = pcall(function() return v[part] end)
    if not ok then return nil end
    v = next
  end
  return type(v) == "function" and v or nil
end
local skipped, waiting = {}, {}
for name, why in pairs(skip) do
  local f = resolve(name)
  if f then skipped[f] = why end
end
for name in pairs(waits) do
  local f = resolve(name)
  if f then waiting[f] = true end
end

-- ---- the functions, found by walking SLB (tables and class tables) ----
local functions, classes = {}, {}
local visited = {}
local function walk(t, path)
  if visited[t] then return end
  visited[t] = true
  local names = {}
  for k in pairs(t) do
    if type(k) == "string" then names[#names + 1] = k end
  end
  table.sort(names)
  for _, k in ipairs(names) do
    local v, name = rawget(t, k), path .. "." .. k
    if type(v) == "function" then
      functions[#functions + 1] = { name = name, f = v }
    elseif type(v) == "table" then
      local mt = getmetatable(v)
      if type(mt) == "table" and mt.__call then classes[#classes + 1] = { name = name, class = v } end
      walk(v, name)
    end
  end
  -- the base class tables of a class table
  local mt = getmetatable(t)
  if type(mt) == "table" then
    if type(mt.__index) == "table" then walk(mt.__index, path) end
    if type(mt.__bases) == "table" then
      for _, base in ipairs(mt.__bases) do walk(base, path) end
    end
  end
end
walk(SLB, "SLB")
walk(vyk, "vyk")
test.ok(#functions > 100, "functions found: " .. #functions)

-- ---- arguments ----
local big = string.rep("\0x\255", 34134) -- 100 KB, not UTF-8
local light = SLB.ssl.EvpCipherCtx.GetCipherByName("aes-128-cbc")
local other = SLB.ssl.EvpMdCtx()
local argumentSets = {
  {}, { nil }, { 0 }, { -1 }, { 2 ^ 64 }, { -2 ^ 64 }, { 0 / 0 }, { 1 / 0 }, { 1.5 },
  { "" }, { "x" }, { big }, { {} }, { other }, { light },
  { "a", "b" }, { 1, 2, 3 }, { big, big }, { other, light, -1 }, { "", 0 / 0, 2 ^ 64, {} },
  { "x", 2 ^ 63, "y", -1 }, { nil, "x" }, { light, "", nil, true },
}
local waitArguments = { {}, { 0 }, { 1 }, { nil, 0 }, { "x", 0 }, { 1, 1 } }

-- objects of every class that can be made, plus the host's domains
local objects = { dom, dom0, other }
for _, c in ipairs(classes) do
  for _, args in ipairs({ {}, { "" }, { "return 1", "api", dom } }) do
    local ok, o = pcall(c.class, table.unpack(args))
    if ok and type(o) == "userdata" then objects[#objects + 1] = o end
  end
  -- and one whose finaliser the script ran: dead to every method
  local ok, o = pcall(c.class)
  if ok and type(o) == "userdata" then
    getmetatable(o).__gc(o)
    objects[#objects + 1] = o
  end
end

-- ---- the calls ----
local jobs = {}
for _, fn in ipairs(functions) do
  if not skipped[fn.f] then
    local sets = waiting[fn.f] and waitArguments or argumentSets
    for _, args in ipairs(sets) do
      jobs[#jobs + 1] = { f = fn.f, name = fn.name, n = #args, table.unpack(args) }
      for _, o in ipairs(objects) do
        local withSelf = { o, table.unpack(args) }
        jobs[#jobs + 1] = { f = fn.f, name = fn.name, n = #args + 1, table.unpack(withSelf) }
      end
    end
  end
end

-- API_GC_TRACE=1 names each function before its call (on stderr).
if os.getenv("API_GC_TRACE") then trace = function(name) io.stderr:write(name, "\n") end end

-- Finalisers raise while armed; the driver disarms them between its own steps.
armed = false
local raising = { __gc = function() if armed then error("gc boom") end end }
local function arm()
  for _ = 1, 2 do setmetatable({}, raising) end
end

local nextJob, results, errors, finaliserErrors = 1, 0, 0, 0
local function runJobs()
  armed = true
  while nextJob <= #jobs do
    local job = jobs[nextJob]
    nextJob = nextJob + 1
    if trace then trace(job.name) end
    arm()
    local ok, e = pcall(job.f, table.unpack(job, 1, job.n))
    if ok then
      results = results + 1
    else
      errors = errors + 1
      if type(e) == "string" and e:find("gc boom", 1, true) then finaliserErrors = finaliserErrors + 1 end
    end
  end
  armed = false
end

-- a live heap makes a collection cycle take many steps, so that finalisers run at allocations
-- inside the calls, not only on entry
local live = {}
for i = 1, 20000 do live[i] = { i } end
collectgarbage("setpause", 10)
collectgarbage("setstepmul", 1000)
collectgarbage() -- the new pause counts from the end of this cycle
while nextJob <= #jobs do
  -- an error between two calls (a finaliser's) ends one run; the next goes on
  local ok, e = pcall(runJobs)
  armed = false
  if not ok and type(e) == "string" and e:find("gc boom", 1, true) then finaliserErrors = finaliserErrors + 1 end
end
collectgarbage("setpause", 200)
collectgarbage("setstepmul", 200)
live = nil
collectgarbage()
test.ok(results > 0 and errors > 0 and finaliserErrors > 0,
  results .. " results, " .. errors .. " errors (" .. finaliserErrors .. " of finalisers) of " .. #jobs .. " calls")
if os.getenv("API_GC_TRACE") then print(results, errors, finaliserErrors, #jobs) end
assert(lfs.chdir(home))
os.execute("rm -rf '" .. scratch .. "'")
test.done()
