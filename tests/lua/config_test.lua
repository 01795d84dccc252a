-- The Lua face of a domain's security configuration, environment and shared tables
-- (SLB.Dom), with the agent's vyk.Config.Base of tests/lua/agent.
require "vyk_core"
local here = debug.getinfo(1, "S").source:match("^@(.-)[^/]*$")
local t = dofile(here .. "luacheck.lua")
local check, raises = t.ok, t.fails
local Dom, LuaThread = SLB.Dom, SLB.LuaThread

local d = Dom.New("config-test")
d:Set("app.lua.path", here .. "agent/?.lua")

local waitFor = require("testutil").waitFor

local doc = [[<SecurityConfiguration>
  <AgentConfiguration>
    <LogConfiguration><Syslogs><Syslog appliesTo="audit" host="10.0.0.1"/></Syslogs></LogConfiguration>
    <NotificationConfiguration suppressNotifications="true">on</NotificationConfiguration>
  </AgentConfiguration>
</SecurityConfiguration>]]
local notification = "/SecurityConfiguration/AgentConfiguration/NotificationConfiguration"

t.check("configuration: set, get, empty, app.configUpdated", function()
  check(d:ConfigIsEmpty() == true and d:ConfigGet(notification) == "", "a new domain is empty")
  local before = d:ConditionQuery("app.configUpdated") or 0
  check(d:ConfigSet(doc) == true, "stored")
  check(d:ConditionQuery("app.configUpdated") ~= before, "the store raised app.configUpdated")
  check(d:ConfigIsEmpty() == false, "not empty")
  check(d:ConfigGet(notification) == "on", "the element's text")
  check(d:ConfigGet(notification .. "/@suppressNotifications") == "true", "an attribute by path")
  check(d:ConfigGet("") == doc, "the empty path: the document")
  local count = d:ConditionQuery("app.configUpdated")
  check(d:ConfigSet("<NotAConfiguration/>") == false, "refused")
  check(d:ConditionQuery("app.configUpdated") == count, "no raise for a refused document")
  check(d:ConfigGet(notification) == "on", "the old document stays")
  -- Quotes are data: they end a value where the grammar says, and nothing else.
  check(d:ConfigGet("/SecurityConfiguration/AgentConfiguration/LogConfiguration/Syslogs/Syslog[@appliesTo='audit']/@host")
        == "10.0.0.1", "a predicate")
  check(d:ConfigGet("/SecurityConfiguration/AgentConfiguration/LogConfiguration/Syslogs/Syslog[@appliesTo='x' or '1'='1']/@host")
        == "", "no injection through a predicate")
  check(d:ConfigGet("') os.exit(3) --") == "", "no code in a path")
  check(d:ConfigSet("") == true and d:ConfigIsEmpty() == true, "cleared")
  check(d:ConditionQuery("app.configUpdated") ~= count, "the clear raised app.configUpdated")
  check(dom0:ConfigIsEmpty() == true, "configurations belong to their domain")
  raises("Expected non-null object", Dom.ConfigGet, nil, "/")
end)

t.check("environment: replaced whole, process fallback", function()
  local home = os.getenv("HOME")
  check(home ~= nil and d:EnvGet("HOME") == home, "falls back to the process")
  check(d:EnvGet("VYK_NO_SUCH_VARIABLE_X") == nil, "absent from both")
  d:EnvSet({ HOME = "/domain/home", n = 5, flag = true, [7] = "seven",
             obj = setmetatable({}, { __tostring = function() return "as text" end }) })
  check(d:EnvGet("HOME") == "/domain/home" and d:EnvGet("n") == "5" and d:EnvGet("flag") == "true", "texts")
  check(d:EnvGet("7") == "seven" and d:EnvGet("obj") == "as text", "keys and values as tostring gives them")
  d:EnvSet({ other = "x" })
  check(d:EnvGet("HOME") == home and d:EnvGet("flag") == nil, "the second set replaced the first")
  d:EnvSet({ bytes = "\255a\0b" })
  check(d:EnvGet("bytes") == "\255a\0b", "a value that is not UTF-8 keeps every byte")
  d:EnvSet({ other = "x" })
  raises("table expected", d.EnvSet, d, "x")
  raises("Dom object expected", Dom.EnvSet, {}, {})
  raises("string expected", d.EnvGet, d)
  check(d:EnvGet("other") == "x", "a refused set changes nothing")
end)

t.check("a failing __tostring: a Lua error, and the domain still works from another thread", function()
  local bad = setmetatable({}, { __tostring = function() error("no text for you") end })
  raises("no text for you", d.EnvSet, d, { key = bad })
  raises("no text for you", d.EnvSet, d, { [bad] = "value" })
  check(d:EnvGet("other") == "x", "the environment is the old one")
  local w = LuaThread("", "config-worker", d)
  w:start(50, true, 0)
  waitFor("the worker", function() return w:isIdle() end)
  check(w:RunScript("dom:EnvSet({ from = 'worker' }); dom:TableNewindex('w', 1, dom:EnvGet('from')); " ..
                    "dom:Set('worker.done', true)", 0) == true, "handed over")
  waitFor("the worker's script", function() return d:Get("worker.done") == true end)
  check(d:EnvGet("from") == "worker" and d:TableIndex("w", 1) == "worker", "the worker's writes")
  w:StopThread()
end)

t.check("shared tables: copies both ways, nested and cyclic", function()
  check(d:TableIndex("missing", 1) == nil and d:TableLen("missing") == nil, "a missing table")
  local keys = d:TableKeys("missing")
  check(type(keys) == "table" and #keys == 0, "no keys")
  local shared = { leaf = "x" }
  local src = { 1, 2, 3, a = shared, b = shared, nested = { deeper = { value = 42 } } }
  src.self = src
  d:TableInit("t", src)
  src.nested.deeper.value = 0
  check(d:TableLen("t") == 3, "raw length")
  local copy = d:TableIndex("t", "nested")
  check(copy.deeper.value == 42, "copied in: a later change of the source is not seen")
  copy.deeper.value = 1
  check(d:TableIndex("t", "nested").deeper.value == 42, "copied out: a change of the copy is not seen")
  -- A value stored with TableNewindex that contains itself keeps its cycle both ways.
  local cyc = { name = "c" }
  cyc.me = cyc
  cyc.pair = { a = shared, b = shared }
  d:TableNewindex("t", "cyc", cyc)
  local back = d:TableIndex("t", "cyc")
  check(back ~= cyc and back.me == back and back.name == "c", "a new table that contains itself")
  check(back.pair.a == back.pair.b and back.pair.a.leaf == "x", "sharing is kept")
  local n = 0
  for _, k in ipairs(d:TableKeys("t")) do n = n + 1 end
  check(n == 8, "keys: 1, 2, 3, a, b, nested, self, cyc")
  d:TableNewindex("t", "cyc", nil)
  check(d:TableIndex("t", "cyc") == nil, "nil removes the key")
  d:TableNewindex("new", true, false)
  check(d:TableIndex("new", true) == false, "TableNewindex creates the table; booleans as keys and values")
  d:TableNewindex(1, "k", "number name")
  d:TableNewindex("1", "k", "string name")
  check(d:TableIndex(1, "k") == "number name" and d:TableIndex("1", "k") == "string name", "1 and '1' differ")
  d:TableNewindex("bytes", "k", "a\0b")
  check(d:TableIndex("bytes", "k") == "a\0b", "strings keep every byte")
  d:TableInit("t", { "only" })
  check(d:TableLen("t") == 1 and d:TableIndex("t", "a") == nil, "TableInit replaces the table")
  check(d:TableIndex("t", 1) == "only", "value")
  check(Dom.FromID("config-test"):TableIndex("t", 1) == "only", "another handle sees the same tables")
end)

t.check("shared tables: argument errors", function()
  raises("Dom object expected", Dom.TableIndex, nil, "t", 1)
  raises("String table name expected", d.TableIndex, d, {}, 1)
  raises("String table name expected", d.TableInit, d, nil, {})
  raises("Lua primitive value expected for table key", d.TableIndex, d, "t", {})
  raises("Lua primitive value expected for table key", d.TableNewindex, d, "t", nil, 1)
  raises("Lua primitive value or table expected for table value", d.TableNewindex, d, "t", 1, print)
  raises("Lua table expected", d.TableInit, d, "t", "x")
  raises("table index is NaN", d.TableNewindex, d, "t", 0 / 0, 1)
  check(d:TableIndex("t", 1) == "only", "unchanged")
end)

t.check("shared tables: a finaliser that writes while a table is copied out", function()
  for i = 1, 300 do d:TableNewindex("walked", "k" .. i, { i }) end
  local outcomes, n = {}, 0
  local meta = { __gc = function()
    n = n + 1
    local ok, err = pcall(d.TableNewindex, d, "walked", "new" .. n, n)
    outcomes[#outcomes + 1] = ok and "done" or tostring(err)
  end }
  local function arm() setmetatable({}, meta) end
  -- A collector that runs whole cycles at every allocation: finalisers run inside the copies.
  local pause, stepmul = collectgarbage("setpause", 0), collectgarbage("setstepmul", 100000)
  local keys = {}
  for i = 1, 30 do
    arm()
    keys[i] = #d:TableKeys("walked")
  end
  collectgarbage("setpause", pause)
  collectgarbage("setstepmul", stepmul)
  collectgarbage()
  for _, o in ipairs(outcomes) do
    check(o == "done" or o:find("being copied out of the domain", 1, true), "written or refused: " .. o)
  end
  for i = 1, 30 do check(keys[i] >= 300, "every copy is whole") end
  check(d:TableIndex("walked", "k7")[1] == 7, "the table is intact")
end)

t.check("shared tables: two workers at once", function()
  local rounds = 300
  d:TableInit("counter", {})
  local script = [[
    local id, rounds = ...
    for i = 1, %d do
      dom:TableNewindex("counter", "%s" .. i, { i = i, t = { "x" } })
      local v = dom:TableIndex("counter", "%s" .. i)
      if not v or v.i ~= i or v.t[1] ~= "x" then dom:Set("worker.bad", true) end
    end
    dom:Set("worker.%s", true)
  ]]
  local workers = {}
  for _, name in ipairs({ "one", "two" }) do
    local w = LuaThread("", "config-" .. name, d)
    w:start(50, true, 0)
    waitFor("worker " .. name, function() return w:isIdle() end)
    workers[#workers + 1] = w
    check(w:RunScript(script:format(rounds, name, name, name), 0) == true, "handed over")
  end
  waitFor("both workers", function() return d:Get("worker.one") and d:Get("worker.two") end)
  check(d:Get("worker.bad") == nil, "every read saw its own write")
  check(#d:TableKeys("counter") == 2 * rounds, "every write arrived")
  for _, w in ipairs(workers) do w:StopThread() end
end)

t.done()
