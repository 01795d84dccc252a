-- The MQTT classes without a broker: class shapes, the process-wide credentials, every
-- member's misuse texts, failures returned (never raised) and objects finalised by the script.
local vyk = require "vyk_core"
local test = require "luacheck"
local ok, fails = test.ok, test.fails

local Client, Server = SLB.mqtt.Client, SLB.mqtt.Server

-- ---- classes ----
ok(vyk.mqtt == SLB.mqtt and vyk.mqtt.Client == Client and vyk.mqtt.Server == Server, "reached through vyk")
ok(not pcall(SLB.mqtt), "SLB.mqtt cannot be constructed")
ok(Client.GetLastError == SLB.mqtt.GetLastError and Client.SetToken == SLB.mqtt.SetToken, "the client inherits SLB.mqtt")
ok(Server.SetToken ~= SLB.mqtt.SetToken and Server.GetLastError == nil, "the server has no parent")
for _, name in ipairs({ "GetLastError", "SetToken", "ShouldCloseConnection", "Cancel", "SetAuth", "GetAuth",
                        "Connect", "Disconnect", "IsConnected", "Publish", "Serve", "Subscribe" }) do
  ok(type(Client[name]) == "function", "SLB.mqtt.Client." .. name)
end
for _, name in ipairs({ "AddHTTPHeader", "Disconnect", "GetPeerCertificate", "GetReceivedCommand",
                        "GetReceivedCommandURL", "GetReceivedContentLength", "GetReceivedHeader",
                        "GetReceivedHeaders", "HasToken", "IsCompressionDisabled", "IsConnected", "ReadCommand",
                        "ReadContent", "ReadHeaders", "RemoveHTTPHeader", "Respond", "RespondSimple", "SetToken",
                        "SetUserAgent", "ShouldCloseConnection" }) do
  ok(type(Server[name]) == "function", "SLB.mqtt.Server." .. name)
end

-- ---- process-wide credentials ----
ok(select("#", Client.GetAuth()) == 1 and Client.GetAuth() == false, "GetAuth before any SetAuth: false alone")
local setCases = {
  { args = { { Addr = "p", User = "u" } }, result = false, what = "a table without Pass" },
  { args = { "p", "u" }, result = false, what = "two arguments" },
  { args = { "p", {}, "w" }, result = false, what = "a table as user" },
  { args = { "p", "u", "\255" }, result = false, what = "a password that is not UTF-8" },
  { args = { "\\\\.\\pipe\\a", "u", "w" }, result = true, what = "three strings" },
  { args = { "\\\\.\\pipe\\a", "u", "w" }, result = false, what = "the same three again" },
  { args = { { Addr = "\\\\.\\pipe\\a", User = "u", Pass = "W" } }, result = true, what = "a table, case counts" },
  { args = { "\\\\.\\pipe\\a", "u", 42 }, result = true, what = "a number as password" },
}
for _, c in ipairs(setCases) do
  ok(Client.SetAuth(table.unpack(c.args)) == c.result, "SetAuth with " .. c.what)
end
local got = { Client.GetAuth() }
ok(#got == 4 and got[1] == true and got[2] == "\\\\.\\pipe\\a" and got[3] == "u" and got[4] == "42", "GetAuth reads them back")
ok(Client.SetAuth("", "u", "w") == true and select("#", Client.GetAuth()) == 1, "an empty value: GetAuth false alone")

-- ---- misuse of the own members ----
local c = Client("stock-client", 1000)
local s = Server("stock-server")
local fn = function() end
local objectCases = {
  { Client.Publish, kind = "vyk.mqtt.Client" }, { Client.Serve, kind = "vyk.mqtt.Client" },
  { Client.Subscribe, kind = "vyk.mqtt.Client" }, { Client.SetToken, kind = "vyk.mqtt" },
  { Server.GetReceivedHeaders, kind = "vyk.mqtt.Server" }, { Server.IsCompressionDisabled, kind = "vyk.mqtt.Server" },
  { Server.ReadContent, kind = "vyk.mqtt.Server" },
}
for _, case in ipairs(objectCases) do
  local text = "Invalid object for this method - " .. case.kind .. " expected"
  fails(text, case[1])
  fails(text, case[1], "x")
  fails(text, case[1], {})
  fails(text, case[1], case.kind == "vyk.mqtt.Server" and c or s)
end
local argCases = {
  { Client.Publish, { c, "x", "a/b", "p" }, "Invalid object - integer expected" },
  { Client.Publish, { c, 0.5, "a/b", "p" }, "Invalid object - integer expected" },
  { Client.Publish, { c, 0 / 0, "a/b", "p" }, "Invalid object - integer expected" },
  { Client.Publish, { c, 0 }, "Invalid object - string expected" },
  { Client.Publish, { c, 0, "a/b" }, "Invalid object - string expected" },
  { Client.Publish, { c, 0, {}, "p" }, "Invalid object - string expected" },
  { Client.Subscribe, { c }, "Invalid object - string expected" },
  { Client.Subscribe, { c, {}, fn }, "Invalid object - string expected" },
  { Client.Subscribe, { c, "a/#" }, "Invalid object - function expected" },
  { Client.Subscribe, { c, "a/#", "fn" }, "Invalid object - function expected" },
  { Server.ReadContent, { s }, "Invalid object - wxOutputStream expected" },
  { Server.ReadContent, { s, c }, "Invalid object - wxOutputStream expected" },
  { Server.ReadContent, { s, SLB.LuaStringInputStream("x") }, "Invalid object - wxOutputStream expected" },
}
for i, case in ipairs(argCases) do
  fails(case[3], case[1], table.unpack(case[2]))
  local okCall, err = pcall(case[1], table.unpack(case[2]))
  ok(not okCall and tostring(err):find("bad argument", 1, true), "argument error " .. i .. ": " .. tostring(err))
end
-- the kit members' own texts
fails("Expected non-null object(SLB.mqtt.Client) as first argument to method call", Client.Connect)
fails("Expected non-null object(SLB.mqtt.Client) as first argument to method call", Client.IsConnected, s)
fails("Expected non-null object(SLB.mqtt) as first argument to method call", Client.GetLastError, {})
fails("Expected non-null object(SLB.mqtt.Server) as first argument to method call", Server.ReadCommand, c)
fails("Expected non-null object(SLB.mqtt.Server) as first argument to method call", Server.GetPeerCertificate)
fails("Expected (non-const) Object SLB.wx.InputStream", Server.Respond, s, 200, "OK", "body")

-- ---- failures are returned ----
local r = { c:Connect() }
ok(#r == 1 and r[1] == false and c:GetLastError() == "Global auth is not set for Connect", "Connect without credentials")
local failCases = {
  { "Publish", { 0, "a/b", "x" }, "Global auth is not set for Connect" },
  { "Publish", { 2, "a/b", "x" }, "Unsupported QoS 2 [publish]" },
  { "Publish", { 2 ^ 40, "a/b", "x" }, "Unsupported QoS 2147483647 [publish]" },
  { "Publish", { 0, "a/+", "x" }, "Invalid topic [publish]" },
  { "Publish", { 1, "", "x" }, "Invalid topic [publish]" },
  { "Subscribe", { "", fn }, "Invalid topic filter [subscribe]" },
  { "Subscribe", { "a/#", fn }, "Global auth is not set for Connect" },
  { "Serve", { 10 }, "Global auth is not set for Connect" },
  { "Serve", {}, "Global auth is not set for Connect" },
}
for _, case in ipairs(failCases) do
  local res = { c[case[1]](c, table.unpack(case[2])) }
  ok(#res == 2 and res[1] == false and res[2] == case[3], case[1] .. " -> " .. tostring(res[2]))
end
ok(debug.getuservalue(c) == nil, "a failed Subscribe leaves the user value alone")
Client.SetAuth("\\\\.\\pipe\\nobody-serves-this", "vyk", "secret")
r = { c:Publish(0, "a/b", "x") }
ok(r[1] == false and type(r[2]) == "string" and r[2] ~= "", "no broker: " .. tostring(r[2]))
ok(c:IsConnected() == false and c:Disconnect() == true, "not connected")
ok(c:ShouldCloseConnection() == false, "not cancelled")
c:Cancel()
ok(c:ShouldCloseConnection() == true, "cancelled")
r = { c:Serve(-1) }
ok(#r == 2 and r[1] == false and r[2]:find("isdone", 1, true), "a cancelled client does not connect: " .. tostring(r[2]))
c:SetToken("\\\\.\\pipe\\x", "u", "w")
c:SetToken({ Addr = "\\\\.\\pipe\\x", User = "u" })
ok(select("#", c:SetToken()) == 0, "SetToken returns nothing")
local noTimeout = Client("stock-no-timeout")
ok(noTimeout:Publish(0, "a", "x") == false, "a client without time-out")

-- ---- the server's surface ----
ok(s:GetPeerCertificate() == 0, "GetPeerCertificate: 0")
ok(s:IsCompressionDisabled() == false and s:ReadHeaders() == true and Server.HasToken() == false, "fixed answers")
ok(next(s:GetReceivedHeaders()) == nil and next(s:GetReceivedHeaders("^x%-vyk%-userdata%-(.*)")) == nil, "no headers yet")
ok(s:GetReceivedCommand() == "" and s:GetReceivedCommandURL() == "" and s:GetReceivedContentLength() == 0, "no command yet")
ok(s:GetReceivedHeader("Content-Type") == "", "no header")
s:AddHTTPHeader("X-A", "1")
ok(s:RemoveHTTPHeader("X-A") == true and s:RemoveHTTPHeader("X-A") == false, "outgoing headers")
s:SetUserAgent("stock")
s:SetToken("\\\\.\\pipe\\nobody-serves-this", "vyk", "secret")
ok(s:ReadCommand() == false and s:IsConnected() == false, "ReadCommand without a broker")
local out = SLB.LuaStringOutputStream()
r = { s:ReadContent(out) }
ok(#r == 3 and r[1] == true and r[2] == 200 and r[3] == "OK" and out:GetString() == "", "ReadContent without a command")
ok(s:RespondSimple(200, "OK") == true, "a response without reply topic is dropped")
ok(s:ShouldCloseConnection() == false, "not closed")

-- ---- objects whose finaliser the script ran ----
local dead = Client("dead", 10)
getmetatable(dead).__gc(dead)
fails("Invalid object for this method - vyk.mqtt.Client expected", dead.Publish, dead, 0, "a", "b")
fails("Invalid object for this method - vyk.mqtt expected", dead.SetToken, dead, "a", "b", "c")
fails("Expected non-null object(SLB.mqtt.Client) as first argument to method call", dead.Connect, dead)
getmetatable(dead).__gc(dead) -- twice: nothing more happens
local deadServer = Server("dead")
getmetatable(deadServer).__gc(deadServer)
fails("Invalid object for this method - vyk.mqtt.Server expected", deadServer.GetReceivedHeaders, deadServer)
fails("Expected non-null object(SLB.mqtt.Server) as first argument to method call", deadServer.ReadCommand, deadServer)

Client.SetAuth("", "", "")
c, s, noTimeout = nil, nil, nil
collectgarbage()
test.done()
