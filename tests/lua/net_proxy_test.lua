-- "SLB.net" proxy functions over the saved settings of a fresh platform root: nothing saved
-- means a direct connection, a PAC URL of an unsupported scheme is refused, and the argument
-- errors.
require "vyk_core"
local net = SLB.net
local t = require "luacheck"

t.check("nothing saved", function()
  local auto, pac, static, exceptions = net.QueryOSProxyMetrics()
  t.ok(auto == false and pac == false and static == false and exceptions == false,
       "metrics " .. tostring(auto) .. tostring(pac) .. tostring(static) .. tostring(exceptions))
  local proxy, err, access, scheme, source = net.ResolveOSProxyByUrl("http://example.com/x")
  t.ok(proxy == "" and err == nil and access == 1 and scheme == "http" and source == 4,
       "direct: " .. tostring(proxy) .. " " .. tostring(err) .. " " .. tostring(access) .. " " ..
       tostring(scheme) .. " " .. tostring(source))
end)

t.check("a PAC URL that is not http or https", function()
  local proxy, code = net.GetProxyByUrl("http://example.com/", "ftp://127.0.0.1/proxy.pac")
  t.ok(proxy == nil and code == 12006, "refused: " .. tostring(proxy) .. " " .. tostring(code))
end)

t.check("argument errors", function()
  for _, case in ipairs({
    { net.ResolveOSProxyByUrl },
    { net.GetProxyByUrl, "http://a/" },
    { net.GetProxyByUrl, nil, "http://a/pac" },
  }) do
    local ok, e = pcall(table.unpack(case))
    t.ok(not ok and tostring(e):find("bad argument", 1, true), tostring(e))
  end
end)

t.done()
