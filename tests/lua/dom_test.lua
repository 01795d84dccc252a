-- The Lua face of domains: SLB.Dom, its variables, and the host's exit statuses.
require "vyk_core"

local test = require "luacheck"
local check, raises = test.ok, test.fails

local Dom = SLB.Dom

-- The host's globals: dom0 by reference, dom a handle of dom0.
local work = dom0:Get("app.path.work")
check(type(work) == "string" and work ~= "", "app.path.work set by the host")
check(dom:Get("app.path.work") == work, "dom shares dom0's body")
check(Dom.FromID():Get("app.path.work") == work, "FromID() is dom0")
check(Dom.FromID("nil"):Get("app.path.work") == work, "FromID('nil') is dom0")
check(Dom.FromID(nil):Get("app.path.work") == work, "FromID(nil) is dom0")
check(Dom.FromID("unknown") == nil, "unknown id")
check(dom0:Get("app.lua.cpath"):find("?.so", 1, true), "default native path")
check(not dom0:Get("app.lua.path"):find("./?", 1, true) and not dom0:Get("app.lua.cpath"):find("./?", 1, true),
  "no search in the current folder")
check(package.path == dom0:Get("app.lua.path") and require("lfs") and require("pl.path"),
  "the script searches the host's paths, which reach the system's modules")
local stopEvent = dom0:Get("app.windows.service.stopEvent")
check(type(stopEvent) == "number" and stopEvent > 0, "the host's service-stop event is registered")

-- Registry.
raises("attempt to call", function() return Dom() end)
local b, created = Dom.New("b")
check(b and created == true, "New creates")
local b2, created2 = Dom.New("b")
check(b2 and created2 == false and b2 ~= b, "second New: another object, same domain")
b:Set("shared", 1)
check(b2:Get("shared") == 1, "objects share the body")
check(b:Get("uuid") == "b", "uuid")
check(b:Get("app.path.bin") == dom0:Get("app.path.bin"), "paths inherited from dom0")
local none, flag = Dom.New("lookup", true)
check(none == nil and flag == false and Dom.FromID("lookup") == nil, "lookup-only New")
Dom.New("c"); Dom.New("a")
local ids = Dom.Enum()
check(#ids == 3 and ids[1] == "a" and ids[2] == "b" and ids[3] == "c", "Enum sorted")
Dom.Delete("c"); Dom.Delete("never")
check(#Dom.Enum() == 2 and Dom.FromID("c") == nil, "Delete")
raises("string expected", Dom.New)
raises("string expected", Dom.Delete)
-- An id holding a NUL byte names no domain (natively it would end at the NUL: "b").
for _, f in ipairs({ Dom.New, Dom.FromID, Dom.Delete }) do
  raises("without NUL bytes expected", f, "b\0x")
end
check(Dom.FromID("b") and #Dom.Enum() == 2, "a NUL id neither creates nor deletes")

-- Variables: a table of values that round-trip.
local d = Dom.FromID("a")
local values = { true, false, 0, -1.5, 2^53, "", "text", "a\0b" }
for i, v in ipairs(values) do
  d:Set("v" .. i, v)
  check(d:Get("v" .. i) == v, "round trip " .. tostring(v))
end
d:Set("v1", nil)
check(d:Get("v1") == nil, "Set nil removes")
d:Set(7, "seven")
check(d:Get(7) == "seven" and d:Get("7") == "seven", "numeric names")
check(d:SetNil("v2") == true and d:Get("v2") == nil, "SetNil")
check(d:TestAndSet("once", true) == false and d:TestAndSet("once", true) == true, "TestAndSet")

-- Compare and swap.
check(d:CompareAndSwap("cas", nil, 5) == true and d:Get("cas") == 5, "CAS creates")
check(d:CompareAndSwap("cas", 4, 6) == false and d:Get("cas") == 5, "CAS mismatch")
check(d:CompareAndSwap("cas", 5, "six") == true and d:Get("cas") == "six", "CAS swaps")
check(d:CompareAndSwap("cas", {}, 1) == false, "a table never equals")
check(d:CompareAndSwap("cas", "six") == true and d:Get("cas") == nil, "CAS to nothing")
check(d:CompareAndSwap("tbl", nil, { 1, { 2 } }) == true and d:Get("tbl") == nil, "tables are stored but not read")

-- Special names.
d:Set("app.trace", "Dom, HTTP;SSL")
d:Set("app.trace-", "HTTP")
check(d:Get("app.trace") == "Dom,SSL", "trace masks")
d:Set("app.trace", "")
check(d:Get("app.trace") == "", "trace masks cleared")
d:Set("app.heapDebug", Dom._CRTDBG_LEAK_CHECK_DF)
check(d:Get("app.heapDebug") == 0, "heapDebug ignored")

-- The dump.
local x = Dom.New("x")
for _, name in ipairs({ "app.lua.path", "app.lua.cpath", "app.path.bin" }) do x:SetNil(name) end
check(x:GetSettings() == '{\n\t["uuid"] = "x"\n}', "GetSettings: " .. x:GetSettings())

-- Operating system and constants.
check(d:IsProtectingLinux() and d:IsProtectingUnix() and not d:IsProtectingWindows(), "IsProtecting forms")
check(d:IsProtectingOS(64) and not d:IsProtectingOS(60), "IsProtectingOS")
check(Dom._CRTDBG_ALLOC_MEM_DF == 1 and Dom._CRTDBG_CHECK_EVERY_1024_DF == 67108864, "constants")

-- Callback modules: none without a module archive.
local callbacks = d:LoadCallback("agent.onStart")
check(type(callbacks) == "table" and next(callbacks) == nil, "LoadCallback without archives")
raises("Invalid symbol name", d.LoadCallback, d, "")
raises("Dom object expected", Dom.LoadCallback, nil, "x")

-- Argument errors.
raises("Dom object expected", Dom.Get, nil, "x")
raises("Dom object expected", Dom.Set, {}, "x", 1)
raises("Dom object expected", Dom.CompareAndSwap, "a", "x", 1, 2)
raises("Invalid setting name", d.Get, d, {})
raises("Invalid setting name", d.Set, d, nil, 1)
raises("Invalid setting name", d.Get, d, "nul\0x")
raises("Invalid setting name", d.Set, d, "nul\0x", 1)
raises("Invalid setting name", d.CompareAndSwap, d, "nul\0x", 1, 2)
raises("Unsupported value type", d.Set, d, "x", {})
raises("Unsupported value type", d.Set, d, "x", print)
raises("Expected non-null object(SLB.Dom) as first argument to method call", Dom.SetNil, 5, "x")
raises("Expected non-null object(SLB.Dom) as first argument to method call", Dom.IsProtectingLinux)

-- Collected objects release their handles; the registry's handle keeps the domain.
b, b2 = nil, nil
collectgarbage()
check(Dom.FromID("b"):Get("shared") == 1, "registry keeps the domain")
Dom.Delete("a"); Dom.Delete("b"); Dom.Delete("x")
check(#Dom.Enum() == 0, "all deleted")

-- The host's exit statuses.
local agent = dom0:Get("app.path.bin") .. "/vy_agent"
local tu = require "testutil"
local write = tu.write
local function read(path) return tu.read(path) or "" end
local function run(args)
  local _, how, code = os.execute(agent .. " --work " .. work .. "/sub " .. args .. " 2>" .. work .. "/err")
  check(how == "exit", "exited normally")
  return code, read(work .. "/err")
end

write(work .. "/ok.lua", "local f = io.open(arg[0] .. '.out', 'w') f:write(table.concat(arg, ',', 1), '|', select('#', ...)) f:close()")
check(run("--script " .. work .. "/ok.lua -- one two") == 0, "a good script exits 0")
check(read(work .. "/ok.lua.out") == "one,two|2", "arguments after --")

write(work .. "/bad.lua", "local function inner() error('boom') end\ninner()\n")
local code, err = run("--script " .. work .. "/bad.lua")
check(code == 1, "a script error exits 1")
check(err:find("boom", 1, true) and err:find("stack traceback", 1, true), "error with traceback: " .. err)

check(run("--script " .. work .. "/missing.lua") == 1, "a missing script exits 1")
local c2, usage = run("--bogus")
check(c2 == 2 and usage:find("usage:", 1, true), "bad option exits 2 with usage")
check(run("--script") == 2, "option without value")

-- Module archives named on the command line reach every domain's loader.
write(work .. "/hello.lua", "return 'hello from the archive'")
os.remove(work .. "/mods.zip")
check(os.execute("cd " .. work .. " && zip -q mods.zip hello.lua"), "zip made")
write(work .. "/zip.lua", [[
  local d = SLB.Dom.New("zipped")
  assert(d:Get("app.lua.zippath") == arg[1], "inherited zip path")
  for _, dm in ipairs({ dom0, d }) do
    local t = dm:LoadCallback("hello")
    assert(#t == 1 and t[1].fn() == "hello from the archive", "callback copy")
  end
]])
local testDir = package.path:match("^([^;]*)/%?%.lua")
local zipCode, zipErr = run("--lua-path " .. testDir .. "/agent/?.lua --zip-path " .. work .. "/mods.zip --script " ..
  work .. "/zip.lua -- " .. work .. "/mods.zip")
check(zipCode == 0 and not zipErr:find("Error"), "zip path option: " .. zipErr)

write(work .. "/loop.lua", "io.open(arg[1], 'w'):close() while true do end")
local ready = work .. "/ready"
os.remove(ready)
local _, _, rc = os.execute("(" .. agent .. " --work " .. work .. "/sub --script " .. work .. "/loop.lua -- " .. ready ..
  " 2>" .. work .. "/err & pid=$!; while [ ! -f " .. ready .. " ]; do sleep 0.02; done; kill -TERM $pid; wait $pid)")
check(rc == 0, "SIGTERM ends a running script in order")
check(read(work .. "/err"):find("stopped by signal 15", 1, true), "stop reported")

-- A script blocked without limit in a named domain's wait is woken by the stop signal too.
write(work .. "/wait.lua", "local d = SLB.Dom.New('waiting') io.open(arg[1], 'w'):close() d:ShouldExit(-1)")
os.remove(ready)
_, _, rc = os.execute("(" .. agent .. " --work " .. work .. "/sub --script " .. work .. "/wait.lua -- " .. ready ..
  " 2>" .. work .. "/err & pid=$!; while [ ! -f " .. ready .. " ]; do sleep 0.02; done; sleep 0.1; kill -TERM $pid; wait $pid)")
check(rc == 0, "SIGTERM ends a script waiting on a named domain")

test.done()
