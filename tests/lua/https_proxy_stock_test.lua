-- HTTPS through the proxy that the OS resolution names: the saved static proxy (tinyproxy on
-- loopback) is what SLB.net.ResolveOSProxyByUrl answers, and SLB.http.Client fetches a page
-- from a local HTTPS server through it (CONNECT), verifying the server against a test CA.
-- Under vy_agent and, after the host's start-up, in lua5.2.
require "vyk_core"
local t = require "luacheck"
local tu = require "testutil"
local http, ssl = SLB.http, SLB.ssl

if tu.out("command -v tinyproxy") == "" then
  print("skipped: tinyproxy is not installed")
  return
end
tu.host()

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local dir = tu.tempdir("vyk_https_proxy")
tu.selfSigned(dir, "ca", "/CN=Test CA")
tu.issued(dir, "server", "/CN=localhost", "ca", "DNS:localhost")

-- The proxy on a port the system picked, ended by itself after a minute at the latest.
local port = tu.out("python3 -c \"import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])\"")
tu.write(dir .. "/tinyproxy.conf", "Port " .. port .. "\nListen 127.0.0.1\nTimeout 30\nMaxClients 5\nAllow 127.0.0.1\n" ..
         "LogLevel Connect\nLogFile \"" .. dir .. "/tinyproxy.log\"\n")
local proxyPid = tu.out("timeout 60 tinyproxy -d -c '" .. dir .. "/tinyproxy.conf' >/dev/null 2>&1 & echo $!")
tu.waitFor("the proxy", function()
  return tu.out("python3 -c \"import socket; socket.create_connection(('127.0.0.1', " .. port .. "), 1); print('up')\"") == "up"
end)

-- The saved settings: a static proxy and no exceptions.
local saved = SLB.wx.RegKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\vy_notifier\\OSProxy")
t.ok(saved:Create(false) or saved:Exists(), "the settings' key")
t.ok(saved:SetValue("osproxyStaticProxy", "127.0.0.1:" .. port), "the static proxy is saved")

-- The HTTPS server: a worker serves one request on the inner end of a loopback relay.
local relay = assert(io.popen("python3 " .. here .. "tcp_pair.py"))
local outer, inner = relay:read("*l"):match("(%d+) (%d+)")
local dom = SLB.Dom.New("https-proxy", false)
dom:Set("app.lua.path", here .. "agent/?.lua;" .. package.path)
dom:Set("app.lua.cpath", package.cpath)
local worker = SLB.LuaThread("", "https-proxy-server", dom)
worker:startWithDefaults()
tu.waitFor("the worker", function() return worker:isIdle() end)
assert(worker:RunScript(string.format([[
  require "vyk_core"
  local function read(path) local f = io.open(path, "rb") local s = f:read("*a") f:close() return s end
  local dial = SLB.http.Client(nil)
  assert(dial:Connect("127.0.0.1", %d))
  local server = SLB.http.Server(SLB.ssl.Context(SLB.ssl.TLS_server_method()))
  assert(server:Accept(dial:Detach()))
  local ok, _, err = server:AcceptSSL(nil, SLB.ssl.Cert.DecodeFile(%q), SLB.cred.GetPrivateKey(read(%q)), nil)
  if ok and server:ReadCommand() and server:ReadHeaders() then
    server:Respond(200, "OK", SLB.LuaStringInputStream("through the proxy: " .. server:GetReceivedCommandURL()))
    dom:Set("server.result", "served")
  else
    dom:Set("server.result", "handshake failed: " .. tostring(err))
  end
  server:Disconnect()
]], tonumber(inner), dir .. "/server.pem", dir .. "/server.key"), 0))

local url = "https://localhost:" .. outer .. "/page"
local proxy, err, access, scheme = SLB.net.ResolveOSProxyByUrl(url)
t.ok(proxy == "127.0.0.1:" .. port and err == nil and access == 3,
     "the OS resolution names the proxy: " .. tostring(proxy) .. " " .. tostring(err) .. " " .. tostring(access) ..
     " " .. tostring(scheme))
local host, hostPort = proxy:match("^(.*):(%d+)$")

local ctx = ssl.Context(ssl.TLS_client_method())
t.ok(ctx:LoadVerifyLocations(dir .. "/ca.pem"), "the test CA")
ctx:SetVerify(ssl.Context.SSL_VERIFY.PEER)
local client = http.Client(ctx)
client:SetProxy(host, tonumber(hostPort), "")
local page = SLB.wx.StringOutputStream()
local fetched = client:Get(url, page, true)
tu.waitFor("the server's end", function() return dom:Get("server.result") ~= nil end)
local served = dom:Get("server.result")
worker:StopThread()
relay:close()
local log = tu.read(dir .. "/tinyproxy.log") or ""
tu.sh("kill " .. proxyPid)
saved:DeleteValue("osproxyStaticProxy")
SLB.Dom.Delete("https-proxy")
tu.sh("rm -rf '" .. dir .. "'")

t.ok(served == "served", "the server: " .. tostring(served))
t.ok(fetched and client:GetReceivedStatus() == 200, "status " .. tostring(client:GetReceivedStatus()))
t.ok(page:GetString() == "through the proxy: /page", "the page: " .. page:GetString())
t.ok(log:find("CONNECT localhost:" .. outer, 1, true), "the proxy carried the connection: " .. log)
t.done()
