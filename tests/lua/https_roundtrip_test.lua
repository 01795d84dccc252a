-- A page fetched over HTTPS from a server that this script starts itself: a worker thread
-- (SLB.LuaThread) serves one request with SLB.http.Server and a test certificate, and the
-- script's SLB.http.Client fetches it, verifying the server against the test CA.
-- Run it with: vy_agent --script tests/lua/https_roundtrip_test.lua
require "vyk_core"
local http, ssl = SLB.http, SLB.ssl

local function sh(cmd)
  local p = assert(io.popen("(" .. cmd .. ") 2>/dev/null"))
  local out = p:read("*a")
  p:close()
  return (out:gsub("%s+$", ""))
end
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"

-- A test CA and a certificate for localhost signed by it.
local dir = sh("mktemp -d /tmp/vyk_https_XXXXXX")
sh("cd " .. dir .. " && " ..
   "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test CA' -keyout ca.key -out ca.pem && " ..
   "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr && " ..
   "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && " ..
   "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem")

-- The server socket: a small relay listens on two loopback ports and joins the connection that
-- reaches the outer port to the one the server makes to the inner port.
local relay = assert(io.popen("python3 " .. here .. "tcp_pair.py"))
local outer, inner = relay:read("*l"):match("(%d+) (%d+)")

-- The server runs in a worker thread, because Accept and the handshake wait for the client.
local dom = SLB.Dom.New("https-roundtrip", false)
dom:Set("app.lua.path", package.path)
dom:Set("app.lua.cpath", package.cpath)
local worker = SLB.LuaThread("", "https-server", dom)
worker:startWithDefaults()
while not worker:isIdle() do SLB.Sleep(10) end
assert(worker:RunScript(string.format([[
  require "vyk_core"
  local function read(path) local f = io.open(path, "rb") local s = f:read("*a") f:close() return s end
  local cert = SLB.ssl.Cert.DecodeFile(%q)
  local key = SLB.cred.GetPrivateKey(read(%q))
  local dial = SLB.http.Client(nil)
  assert(dial:Connect("127.0.0.1", %d))
  local server = SLB.http.Server(SLB.ssl.Context(SLB.ssl.TLS_server_method()))
  assert(server:Accept(dial:Detach()))
  local ok, timedOut, err = server:AcceptSSL(nil, cert, key, nil)
  if ok and server:ReadCommand() and server:ReadHeaders() then
    server:Respond(200, "OK", SLB.LuaStringInputStream("Hello over HTTPS: " .. server:GetReceivedCommandURL()))
    dom:Set("server.result", "served")
  else
    dom:Set("server.result", "handshake failed: " .. err)
  end
  server:Disconnect()
]], dir .. "/server.pem", dir .. "/server.key", tonumber(inner)), 0))

-- The client verifies the server's certificate against the test CA.
local ctx = ssl.Context(ssl.TLS_client_method())
assert(ctx:LoadVerifyLocations(dir .. "/ca.pem"))
ctx:SetVerify(ssl.Context.SSL_VERIFY.PEER)
local client = http.Client(ctx)
local page = SLB.wx.StringOutputStream()
local fetched = client:Get("https://localhost:" .. outer .. "/index.html", page, true)

for _ = 1, 1000 do
  if dom:Get("server.result") then break end
  SLB.Sleep(10)
end
local served = dom:Get("server.result")
worker:StopThread()
relay:close()
sh("rm -rf " .. dir)
SLB.Dom.Delete("https-roundtrip")

assert(served == "served", tostring(served))
assert(fetched and client:GetReceivedStatus() == 200, "status " .. client:GetReceivedStatus())
assert(page:GetString() == "Hello over HTTPS: /index.html", page:GetString())
print("fetched: " .. page:GetString())
