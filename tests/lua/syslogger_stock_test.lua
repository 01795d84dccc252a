-- SLB.Syslogger: construction, every member, the Format table, and a datagram that a real
-- UDP receiver (python3) gets.
require "vyk_core"
local t = require "luacheck"
local S = SLB.Syslogger

t.check("members and the Format table", function()
  for _, name in ipairs({"ClearDom", "Close", "EscapeCEF", "EscapeCEFExtension", "EscapeCEFPrefix", "GetHeaderCEF",
                         "GetHostIdentityCEF", "GetSyslogEnabled", "GetSyslogFacility", "GetSyslogFormat",
                         "GetSyslogFormatCEF", "GetSyslogHost", "GetSyslogPort", "Open", "Send", "SetDom",
                         "SetSyslogEnabled", "SetSyslogFacility", "SetSyslogFormat", "SetSyslogHost",
                         "SetSyslogPort", "UpdateConfig"}) do
    assert(type(S[name]) == "function", name)
  end
  assert(S.Format.Morvint == 0 and S.Format.CEF == 1 and S.Format.CEF_FULL == 2 and S.Format.LEEF == 3)
end)

t.check("settings and escaping", function()
  for _, key in ipairs({"siem", nil, 42, {}}) do
    local s = S(key)
    assert(s:GetSyslogEnabled() == false and s:GetSyslogPort() == 514 and s:GetSyslogFacility() == 16)
    assert(s:GetSyslogFormat() == S.Format.Morvint and s:GetSyslogFormatCEF() == false and s:GetSyslogHost() == "")
  end
  local s = S("siem")
  s:SetSyslogHost("127.0.0.1"); s:SetSyslogPort(5514); s:SetSyslogFacility(3); s:SetSyslogFormat(S.Format.CEF)
  s:SetSyslogEnabled(true)
  assert(s:GetSyslogHost() == "127.0.0.1" and s:GetSyslogPort() == 5514 and s:GetSyslogFacility() == 3)
  assert(s:GetSyslogFormat() == 1 and s:GetSyslogFormatCEF() == true and s:GetSyslogEnabled() == true)
  assert(type(s:GetHeaderCEF()) == "string" and type(s:GetHostIdentityCEF()) == "string")
  local cases = {
    {S.EscapeCEF, {"a|b\\c=d", true}, "a\\|b\\\\c=d"},
    {S.EscapeCEF, {"a|b=c", false}, "a|b\\=c"},
    {S.EscapeCEFPrefix, {"p|q"}, "p\\|q"},
    {S.EscapeCEFExtension, {"k=v"}, "k\\=v"},
  }
  for i, c in ipairs(cases) do
    local got = c[1](table.unpack(c[2]))
    assert(got == c[3], "escape case " .. i .. ": " .. tostring(got))
  end
  s:UpdateConfig()
  s:ClearDom()
  assert(s:GetSyslogEnabled() == false, "ClearDom resets the settings")
  s:Close()
end)

t.check("errors", function()
  local cases = {
    {function() S.GetSyslogPort(nil) end, "Expected non-null object(SLB.Syslogger) as first argument to method call"},
    {function() S.Send({}, "x", 0) end, "Expected non-null object(SLB.Syslogger)"},
    {function() S("k"):SetDom(nil) end, "Expected (non-const) Object SLB.Dom"},
    {function() S("k"):SetDom(S("k")) end, "Expected (non-const) Object SLB.Dom"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  local s = S("k")
  getmetatable(s).__gc(s)
  t.raises(function() s:Open() end, "Expected non-null object(SLB.Syslogger)")
end)

t.check("a datagram reaches a real receiver", function()
  local py = [[
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(20)
print(s.getsockname()[1], flush=True)
data, _ = s.recvfrom(65536)
sys.stdout.write(data.decode("utf-8", "replace") + "\n")
]]
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write(py)
  f:close()
  local p = assert(io.popen("python3 '" .. script .. "'"))
  local port = tonumber(p:read("*l"))
  assert(port, "the receiver's port")
  local s = S("siem")
  s:SetSyslogHost("127.0.0.1")
  s:SetSyslogPort(port)
  s:SetSyslogEnabled(true)
  assert(s:Open() == true, "open")
  assert(s:Send("hello from lua", os.time()) == true, "send")
  local line = p:read("*l")
  p:close()
  os.remove(script)
  assert(line and line:match("^<%d+>%a%a%a [ %d]%d %d%d:%d%d:%d%d %S+ hello from lua$"), tostring(line))
  s:Close()
  assert(s:Send("after close", os.time()) == false, "a closed sender sends nothing")
end)

t.check("a domain for the settings", function()
  local d = dom or SLB.Dom.New("syslog-test", false)
  local s = S("siem")
  s:SetDom(d)
  s:UpdateConfig()
  assert(s:GetSyslogEnabled() == false, "no Syslog element in the configuration")
  s:ClearDom()
  if not dom then SLB.Dom.Delete("syslog-test") end
end)

t.done()
