-- SLB.Dom member by member: every name is there, each member's main path, and the texts of
-- misuse (hand-written members: "Dom object expected"; wrapped ones: the kit's text).
require "vyk_core"
local t = require "luacheck"
local Dom = SLB.Dom

local functions = {
  "AgentEventWrite", "AgentEventWriteAndLog", "CompareAndSwap", "ConditionQuery", "ConditionRaise",
  "ConditionRegister", "ConditionUnregister", "ConfigGet", "ConfigIsEmpty", "ConfigSet", "Delete", "DumpAllLua",
  "Enum", "EnvGet", "EnvSet", "EventWrite", "EventDelete", "EventFlush", "EventStats", "FileGetSecurityInfo",
  "FromID", "Get", "GetAgentEvents", "GetEvents", "GetIoTEvents", "GetPluginFile", "GetPluginWorkdir",
  "GetSettings", "InitiateShutdown", "InitDbEncryptionKey", "StoreDbEncryptionKey", "IoTEventEnabled",
  "IsEventOverIoT", "IsEventOverHeartbeat", "IoTEventWrite", "IoTEventDelete", "IsProtectingLinux",
  "IsProtectingOS", "IsProtectingUnix", "IsProtectingWindows", "LoadCallback", "LookupGroupCacheSet",
  "LookupGroupId", "LookupUserCacheSet", "LookupUserId", "MsgBusDequeue", "MsgBusEnqueue", "MsgBusGetReply",
  "MsgBusQueueLen", "MsgBusReply", "MsgBusTerminate", "New", "Set", "SetNil", "SetIoTEventEnable",
  "SetIoTEventModules", "ServiceAwaken", "ServiceExists", "ServiceIsRunning", "ServiceStart", "ServiceStop",
  "SettingClear", "SettingRetrieve", "SettingRetrieveBinary", "SettingStore", "SettingStoreBinary", "StatAdd",
  "StatClear", "StatGet", "StatGetAll", "StatSet", "ShouldExit", "Shutdown", "TableIndex", "TableInit",
  "TableKeys", "TableLen", "TableNewindex", "TestAndSet", "WakeMainThread",
}
local constants = {
  _CRTDBG_ALLOC_MEM_DF = 1, _CRTDBG_DELAY_FREE_MEM_DF = 2, _CRTDBG_CHECK_ALWAYS_DF = 4, _CRTDBG_CHECK_CRT_DF = 16,
  _CRTDBG_LEAK_CHECK_DF = 32, _CRTDBG_CHECK_EVERY_16_DF = 0x100000, _CRTDBG_CHECK_EVERY_128_DF = 0x800000,
  _CRTDBG_CHECK_EVERY_1024_DF = 0x4000000,
}
-- wrapped by the kit: a missing object gets its text
local wrapped = {
  ConditionRaise = true, ConditionRegister = true, ConditionUnregister = true, ConfigGet = true,
  ConfigIsEmpty = true, ConfigSet = true, GetPluginFile = true, GetPluginWorkdir = true, GetSettings = true,
  InitiateShutdown = true, InitDbEncryptionKey = true, StoreDbEncryptionKey = true, IsProtectingLinux = true,
  IsProtectingOS = true, IsProtectingUnix = true, IsProtectingWindows = true, MsgBusReply = true,
  MsgBusTerminate = true, SetNil = true, ServiceAwaken = true, ServiceExists = true, ServiceIsRunning = true,
  ServiceStart = true, ServiceStop = true, Shutdown = true, TestAndSet = true, WakeMainThread = true,
}
-- static: no object
local static = { Delete = true, Enum = true, FromID = true, New = true }

t.check("all 88 names", function()
  assert(#functions == 80)
  for _, name in ipairs(functions) do assert(type(Dom[name]) == "function", name) end
  local n = 0
  for name, v in pairs(constants) do
    assert(Dom[name] == v, name)
    n = n + 1
  end
  assert(n == 8)
  assert(not pcall(Dom), "the class has no constructor")
end)

t.check("members refuse a missing or foreign object", function()
  local foreign = SLB.wx.MemoryOutputStream()
  for _, name in ipairs(functions) do
    if not static[name] then
      for _, self in ipairs({ nil, foreign, {} }) do
        local ok, err = pcall(Dom[name], self, "x", "y")
        local want = wrapped[name] and "Expected non-null object(SLB.Dom) as first argument to method call"
                     or "Dom object expected"
        assert(not ok and tostring(err):find(want, 1, true), name .. ": " .. tostring(err))
      end
    end
  end
end)

t.check("the main paths", function()
  local d, created = Dom.New("members", false)
  assert(d and created == true)
  assert(select(2, Dom.New("members", false)) == false, "found, not created")
  assert(Dom.New("no-such", true) == nil, "lookup only")
  assert(Dom.FromID("members"):Get("uuid") == "members" and Dom.FromID("nobody") == nil)
  local ids = Dom.Enum()
  assert(#ids >= 1)
  -- variables
  for _, v in ipairs({ true, false, 42, 2.5, "text", "\0bytes\255" }) do
    d:Set("v", v)
    assert(d:Get("v") == v, tostring(v))
  end
  d:Set("v", nil)
  assert(d:Get("v") == nil)
  assert(d:CompareAndSwap("c", nil, 1) == true and d:CompareAndSwap("c", 2, 3) == false and d:Get("c") == 1)
  assert(d:TestAndSet("flag", true) == false and d:TestAndSet("flag", true) == true)
  assert(d:SetNil("flag") == true and d:Get("flag") == nil)
  -- statistics
  assert(d:StatSet("s", 5) and d:StatAdd("s", 2) and d:StatGet("s") == 7)
  assert(d:StatGetAll().s == 7 and d:StatClear("s") and d:StatGet("s") == nil)
  -- conditions (their module is the agent's: without it the calls answer false and 0)
  assert(type(d:ConditionRegister("cond")) == "boolean")
  assert(type(d:ConditionRaise("cond")) == "number")
  assert(type(d:ConditionUnregister("cond")) == "boolean")
  -- shared tables
  d:TableInit("tab", { a = 1, [2] = "two" })
  d:TableNewindex("tab", "b", { nested = true })
  assert(d:TableIndex("tab", "a") == 1 and d:TableIndex("tab", "b").nested == true and d:TableLen("tab") == 0)
  assert(#d:TableKeys("tab") == 3 and d:TableLen("none") == nil)
  -- message bus
  -- message bus (the agent's module too: without it nothing is queued)
  local id = d:MsgBusEnqueue("q", "hello", false)
  assert(type(id) == "number")
  if id ~= 0 then
    assert(d:MsgBusQueueLen("q") == 1)
    local ok, msg, mid = d:MsgBusDequeue("q", 0, false)
    assert(ok == true and msg == "hello" and mid == id)
  end
  d:MsgBusTerminate("q")
  -- shutdown test, platform
  assert(d:ShouldExit() == nil and d:ShouldExit(1) == false)
  assert(d:IsProtectingLinux() == true and d:IsProtectingWindows() == false)
  assert(type(d:IsProtectingUnix()) == "boolean" and type(d:IsProtectingOS(0)) == "boolean")
  -- services that do not exist
  assert(d:ServiceExists("no.such.service") == false and d:ServiceIsRunning("no.such.service") == false)
  assert(d:ServiceStop("no.such.service") == false and d:ServiceAwaken("no.such.service") == false)
  d:WakeMainThread()
  d:DumpAllLua("dump.mask", true, true, true)
  assert(type(d:ConfigIsEmpty()) == "boolean")
  Dom.Delete("members")
end)

t.check("GetSettings hides the database key and secrets", function()
  local d = Dom.New("settings-mask", false)
  d:Set("app.db.key", "aes128:some-long-database-key")
  d:Set("app.proxy.password", "pw-0001")
  d:Set("app.token", "tk-0002")
  d:Set("app.copy", "aes128:some-long-database-key")
  d:Set("app.visible", "plain-0003")
  local text = d:GetSettings()
  for _, secret in ipairs({ "some-long-database-key", "pw-0001", "tk-0002" }) do
    assert(not text:find(secret, 1, true), secret .. " in " .. text)
  end
  assert(text:find('["app.db.key"] = "*****"', 1, true) and text:find("plain-0003", 1, true), text)
  Dom.Delete("settings-mask")
end)

t.check("argument errors", function()
  local d = Dom.New("errors", false)
  local cases = {
    { function() d:Get() end, "Invalid setting name" },
    { function() d:Set({}, 1) end, "Invalid setting name" },
    { function() d:Set("x", {}) end, "Unsupported value type" },
    { function() d:TableIndex(1 == 1, "k") end, "String table name expected" },
    { function() d:TableIndex("t", {}) end, "Lua primitive value expected for table key" },
    { function() d:TableInit("t", 5) end, "Lua table expected" },
    { function() d:TableNewindex("t", "k", print) end, "Lua primitive value or table expected for table value" },
    { function() d:EnvSet(1) end, "table expected" },
    { function() d:LookupUserCacheSet("x") end, "table expected" },
    { function() d:LookupGroupCacheSet(nil) end, "table expected" },
    { function() d:LoadCallback("") end, "Invalid symbol name" },
    { function() d:AgentEventWrite("x") end, "integer Agent Event Id expected" },
    { function() d:AgentEventWriteAndLog("x", 1) end, "integer Windows Event Id expected" },
    { function() d:GetEvents(1, 0, 1) end, "Expected event reader" },
    { function() Dom.New() end, "string expected" },
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  Dom.Delete("errors")
end)

t.done()
