-- The settings database, agent events and the encrypted event store of a domain, through the
-- SLB.Dom members. vy_agent has created both databases in the work folder and set the key.
require "vyk_core"

local test = require "luacheck"
local check, raises = test.ok, test.fails

local d = dom0
local work = d:Get("app.path.work")
check(type(d:Get("app.db.key")) == "string", "the host set the database key")

-- Settings: text, binary, numbers as text, clearing several in one go.
check(d:SettingStore("a", "one") == true and d:SettingRetrieve("a") == "one", "text setting")
check(d:SettingStore("n", 42) and d:SettingRetrieve("n") == "42", "a number is stored as its text")
check(d:SettingRetrieveBinary("a") == nil, "a text setting has no bytes")
local blob = "\0\1\2\255binary\0"
check(d:SettingStoreBinary("b", blob) and d:SettingRetrieveBinary("b") == blob, "binary setting, byte for byte")
check(d:SettingRetrieve("b") == nil, "a binary setting has no text")
check(select("#", d:SettingRetrieve("never")) == 0, "unknown setting: no value")
-- SQL in names and values is data, never SQL.
local evil = "x'); DROP TABLE Settings; --"
check(d:SettingStore(evil, evil) and d:SettingRetrieve(evil) == evil, "SQL text in a name and a value")
check(d:SettingRetrieve("a") == "one", "the table is still there")
check(d:SettingClear("a", "n", evil) == true, "SettingClear of several")
check(d:SettingRetrieve("a") == nil and d:SettingRetrieve("n") == nil and d:SettingRetrieve(evil) == nil, "cleared")
check(d:SettingClear() == true, "SettingClear without names")
raises("Dom object expected", d.SettingStore, "x", "a", "b")
raises("without NUL bytes", d.SettingStore, d, "a\0b", "v")
raises("UTF-8 text expected", d.SettingStore, d, "a", "\255\254")
raises("string expected", d.SettingStoreBinary, d, "a", nil)

-- A domain without a work folder has no databases: failures, never success.
local lone = SLB.Dom.New("lonely")
check(lone:SettingStore("a", "b") == false, "no settings database: SettingStore fails")
check(lone:SettingRetrieve("a") == nil, "no settings database: nothing retrieved")
local ok, code, msg = lone:GetAgentEvents()
check(ok == false and code == 200 and msg == "", "GetAgentEvents without a database: false, 200, ''")
check(lone:EventWrite("x") == false and lone:EventFlush() == true, "no event store: EventWrite fails")
check(lone:GetEvents(function() end, 0, 0) == nil, "no event store: GetEvents gives nil")

-- Agent events: stored in the settings database and drained in jTime order.
d:AgentEventWrite(5001, "first %d", 1)
d:AgentEventWrite(5002, "second")
d:AgentEventWriteAndLog(0, 5003)
d:AgentEventWriteAndLog(3010, 0, "only the event log")
local events = d:GetAgentEvents()
check(type(events) == "table", "GetAgentEvents gives a table")
local codes = {}
for _, e in ipairs(events) do
  if type(e) == "table" and e.attr then codes[#codes + 1] = e.attr.code .. ":" .. (e.attr.data or "") end
end
check(table.concat(codes, ",") == "5001:first 1,5002:second,5003:", "stored events in order: " .. table.concat(codes, ","))
local again = d:GetAgentEvents()
local n = 0
for _, e in ipairs(again) do if type(e) == "table" and e.attr then n = n + 1 end end
check(n == 0, "the second GetAgentEvents is empty")
raises("integer Agent Event Id expected", d.AgentEventWrite, d, "x")
raises("string event data expected", d.AgentEventWrite, d, 1, {})
raises("integer Windows Event Id expected", d.AgentEventWriteAndLog, d, 1.5, 1)

-- The event store: appends, reads through the reader, stops, errors, deletes.
local before = d:EventStats()
local texts = { "plain", "with\0nul\0bytes", "\255\254 not utf-8", evil }
local first
for i, t in ipairs(texts) do check(d:EventWrite(t) == true, "EventWrite " .. i) end
check(#d:EventStats().guid == 32, "the opened store has its guid")
local got = {}
local all = d:GetEvents(function(rowid, text) got[#got + 1] = { rowid, text } end, 0, 0)
check(all == true and #got >= #texts, "GetEvents reads every row")
for i = 1, #texts do
  local row = got[#got - #texts + i]
  check(row[2] == texts[i], "event " .. i .. " byte for byte")
  if i == 1 then first = row[1] end
end
local calls = 0
check(d:GetEvents(function() calls = calls + 1 return true end, 0, 0) == false and calls == 1,
  "a reader that returns true stops after one row")
local r1, r2 = d:GetEvents(function() error("reader broke") end, 0, 0)
check(r1 == nil and tostring(r2):find("reader broke", 1, true), "a failing reader: nil and its message")
calls = 0
d:GetEvents(function(rowid) calls = calls + 1 d:EventWrite("written by the reader") end, first - 1, 2)
check(calls == 2, "the limit bounds the rows, and a reader may write")
check(d:EventDelete(first) == true, "EventDelete")
got = {}
d:GetEvents(function(rowid, text) got[#got + 1] = rowid end, 0, 0)
check(got[1] > first, "rows up to the rowid are gone")
raises("Expected event reader", d.GetEvents, d, 1)
local s = d:EventStats()
check(s.write >= before.write + #texts and s.read > before.read and s.limit == 10000 and s.check == 1023, "EventStats")

-- IoT routing switches.
d:SetIoTEventEnable(false)
check(d:IoTEventEnabled() == false and d:IsEventOverIoT("x") == false and d:IsEventOverHeartbeat("x"), "IoT off")
d:SetIoTEventEnable(true)
local cases = { { "x#,y", true, true }, { "x,y", true, false }, { "y", false, true }, { "", true, false } }
for _, c in ipairs(cases) do
  d:SetIoTEventModules(c[1])
  check(d:IsEventOverIoT("x") == c[2] and d:IsEventOverHeartbeat("x") == c[3], "routing with the list '" .. c[1] .. "'")
end
check(d:SettingRetrieve("vyk.iot.eventmodules") == "" and d:SettingRetrieve("vyk.iot.event") == "true", "switches persist")
-- Agent events over IoT only: JSON in IoTEvents, nothing in the settings database.
d:SetIoTEventModules("agentevent")
d:AgentEventWrite(6001, "over iot")
local iot = {}
check(d:GetIoTEvents(function(rowid, text) iot[#iot + 1] = text end, 0, 0) == true, "GetIoTEvents")
check(#iot >= 1 and iot[#iot]:find("6001") and iot[#iot]:find("over iot", 1, true), "agent event as JSON: " .. tostring(iot[#iot]))
n = 0
for _, e in ipairs(d:GetAgentEvents()) do if type(e) == "table" and e.attr then n = n + 1 end end
check(n == 0, "IoT only: nothing on the heartbeat")
check(d:IoTEventWrite("raw iot") == true and d:IoTEventDelete(1e12) == true, "IoTEventWrite and IoTEventDelete")
d:SetIoTEventEnable(false)

print(test.passed .. " passed, 0 failed")
