-- SLB.http, SLB.http.Client and SLB.http.Server as scripts see them: the constants, URL
-- splitting, the argument rules and texts of the hand-written members, and real peers: the
-- client against openssl s_server -WWW (TLS, peer verified) and a Python server that sends gzip,
-- the server against curl (TLS, a POST body read with ReadContent). Runs under vy_agent and the
-- stock interpreter alike.
require "vyk_core"
local http, ssl, cred = SLB.http, SLB.ssl, SLB.cred
local Client, Server = http.Client, http.Server
local test = require "luacheck"
local check, raises = test.ok, test.fails

local tu = require "testutil"
local sh, read, write, trim = tu.sh, tu.read, tu.write, tu.trim
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"

local dir = tu.tempdir("vyk_http_lua")
tu.selfSigned(dir, "ca", "/CN=Vyk Test CA")
tu.issued(dir, "leaf", "/CN=localhost", "ca", "DNS:localhost,IP:127.0.0.1")
check(#read(dir .. "/leaf.pem") > 0, "openssl made the certificates")
local leafCert = ssl.Cert.DecodeFile(dir .. "/leaf.pem")
local leafKey = cred.GetPrivateKey(read(dir .. "/leaf.key"))
check(leafCert and leafKey, "certificate and key read")

local function freePort()
  return tonumber(tu.out("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); " ..
                          "print(s.getsockname()[1])'"))
end
local function verifyingContext()
  local ctx = ssl.Context(ssl.TLS_client_method())
  check(ctx:LoadVerifyLocations(dir .. "/ca.pem"), "CA loaded")
  ctx:SetVerify(ssl.Context.SSL_VERIFY.PEER)
  return ctx
end
-- Connects a fresh client until the peer listens (it was just started).
local function waitListening(port)
  for _ = 1, 200 do
    local c = Client(nil)
    if c:Connect("127.0.0.1", port) then c:Disconnect() return true end
    SLB.Sleep(50)
  end
  return false
end

-- ---- constants ----
local constants = {
  { http.Encoding, { Deflate = "deflate", Gzip = "gzip", Identity = "identity" } },
  { http.Header, { AcceptEncoding = "Accept-Encoding", Authorization = "Authorization", Connection = "Connection",
                   ContentEncoding = "Content-Encoding", ContentLength = "Content-Length",
                   ContentType = "Content-Type", VykUserdataPrefix = "X-VYK-Userdata-",
                   ProxyAuthorization = "Proxy-Authorization", TransferEncoding = "Transfer-Encoding",
                   UserAgent = "User-Agent" } },
  { http.ipMethod, { normal = 0, v4addr = 1, v6addr = 2, future = 3 } },
}
for _, c in ipairs(constants) do
  local n = 0
  for k, v in pairs(c[1]) do
    n = n + 1
    check(c[2][k] == v, "constant " .. k .. " = " .. tostring(v))
  end
  for _ in pairs(c[2]) do n = n - 1 end
  check(n == 0, "no other constants")
end
check(Client.ipMethod == http.ipMethod and Server.Header == http.Header, "the derived classes see them")
raises("", http) -- SLB.http cannot be constructed

-- ---- SplitURL ----
local urls = {
  { "https://example.com:8443/a/b?c", true, "https", 0, "example.com", 8443, "/a/b?c" },
  { "http://10.1.2.3/x", true, "http", 1, "10.1.2.3", 80, "/x" },
  { "https://[::1]/", true, "https", 2, "::1", 443, "/" },
  { "https://example.com", false },
  { "no url", false },
}
for _, u in ipairs(urls) do
  local r = { http.SplitURL(u[1]) }
  if u[2] then
    check(r[1] == true and r[2] == u[3] and r[3] == u[4] and r[4] == u[5] and r[5] == u[6] and r[6] == u[7],
          "SplitURL " .. u[1] .. ": " .. table.concat({ tostring(r[2]), tostring(r[3]), tostring(r[4]),
                                                         tostring(r[5]), tostring(r[6]) }, " "))
  else
    check(#r == 1 and r[1] == false, "SplitURL " .. u[1] .. " gives false alone")
  end
end
raises("string expected", http.SplitURL, {})
raises("string expected", http.SplitURL)
check(http.SplitURL(42) == false, "a number is read as its text")

-- ---- argument rules of the hand-written members ----
local client, server = Client(nil), Server(nil)
local out = SLB.wx.StringOutputStream()
local misuse = {
  { "Invalid object for this method - vyk.http expected", function() return http.GetReceivedHeaders({}) end },
  { "Invalid object for this method - vyk.http expected", function() return http.ReadContent(nil, out) end },
  { "Invalid object for this method - vyk.http expected", function() return http.GetOutgoingHeader(out, "x") end },
  { "Invalid object for this method - vyk.http expected", function() return http.IsCompressionDisabled() end },
  { "Invalid object for this method - vyk.http expected", function() return http.GetPeerCertificate(5) end },
  { "Invalid object for this method - vyk.http.Client expected", function() return Client.Connect(server, "h", 1) end },
  { "Invalid object for this method - vyk.http.Client expected", function() return Client.IsHostInfoAvailable(server, "h", 1) end },
  { "Invalid object for this method - vyk.http.Client expected", function() return Client.SetCleartextPreamble(server, "x") end },
  { "Invalid object for this method - vyk.http.Server expected", function() return Server.AcceptSSL(client, nil, nil, nil, nil) end },
  { "Invalid object for this method - vyk.http.Server expected", function() return Server.ConnectSSL(client, nil, nil, nil, nil) end },
  { "Invalid object for this method - vyk.http.Server expected", function() return Server.HandshakeSSL(client, false, nil, nil, nil, nil) end },
  { "Invalid object - wxOutputStream expected", function() return client.ReadContent(client) end },
  { "Invalid object - wxOutputStream expected", function() return client.ReadContent(client, SLB.LuaStringInputStream("x")) end },
  { "Invalid parameter for GetOutgoingHeader - string expected", function() return client.GetOutgoingHeader(client) end },
  { "Invalid parameter for GetOutgoingHeader - string expected", function() return client.GetOutgoingHeader(client, {}) end },
  { "string host name or IP address expected", function() return client.Connect(client, "", 80) end },
  { "string host name or IP address expected", function() return client.Connect(client, nil, 80) end },
  { "string host name or IP address expected", function() return client.Connect(client, 12, 80) end },
  { "non-zero integer port number expected", function() return client.Connect(client, "localhost", 0) end },
  { "non-zero integer port number expected", function() return client.Connect(client, "localhost", 443.5) end },
  { "non-zero integer port number expected", function() return client.Connect(client, "localhost", "443") end },
  { "string host name or IP address expected", function() return client.IsHostInfoAvailable(client, "", 0) end },
  { "non-zero integer port number expected", function() return client.IsHostInfoAvailable(client, "localhost") end },
  -- the handshakes: certificate, key, client CA, each present and nil or of its class
  { "Invalid object - ssl.Cert expected", function() return server.AcceptSSL(server, "name", leafCert, leafKey) end },
  { "Invalid object - ssl.Cert expected", function() return server.AcceptSSL(server, "name") end },
  { "Invalid object - ssl.EvpPkey expected", function() return server.AcceptSSL(server, "name", leafCert) end },
  { "Invalid object - ssl.EvpPkey expected", function() return server.AcceptSSL(server, "name", leafCert, leafCert, nil) end },
  { "Invalid object - ssl.Cert expected", function() return server.ConnectSSL(server, "name", leafKey, leafKey, nil) end },
  { "Invalid object - ssl.Cert expected", function() return server.HandshakeSSL(server, true, "name", nil, nil, leafKey) end },
  { "Invalid object - ssl.Cert expected", function() return server.HandshakeSSL(server, true, "name", nil, nil) end },
  -- kit members keep the kit's texts
  { "Expected non-null object(SLB.http) as first argument to method call", function() return http.Disconnect(5) end },
  { "Expected non-null object(SLB.http) as first argument to method call", function() return http.GetContext({}) end },
  { "Expected non-null object(SLB.http.Client) as first argument to method call", function() return Client.Get(server, "u", out, true) end },
  { "Expected non-null object(SLB.http.Server) as first argument to method call", function() return Server.ReadCommand(client) end },
}
for i, m in ipairs(misuse) do
  local ok, err = pcall(m[2])
  check(not ok and tostring(err):find(m[1], 1, true), "misuse " .. i .. ": " .. tostring(err))
end
-- an object that has been collected by hand is refused like a foreign one
local dead = Client(nil)
getmetatable(dead).__gc(dead)
raises("Invalid object for this method - vyk.http.Client expected", dead.Connect, dead, "localhost", 80)
raises("Expected non-null object", dead.IsConnected, dead)

-- a handshake with nil as fifth argument is performed (and fails at once: no connection)
local ok, timedOut, text = server:AcceptSSL(nil, leafCert, leafKey, nil)
check(ok == false and type(timedOut) == "boolean" and type(text) == "string", "handshake without connection")
-- ReadContent without connection: false, 0 and an empty text
local r = { client:ReadContent(out) }
check(#r == 3 and r[1] == false and r[2] == 0 and r[3] == "", "ReadContent unconnected: " .. tostring(r[2]))

-- ---- outgoing headers, user agent, flags ----
client:AddHTTPHeader("X-One", "1")
client:AddHTTPHeader("42", "forty-two")
local outgoing = {
  { "X-One", "1" }, { "x-one", nil }, { "X-Other", nil }, { 42, "forty-two" },
}
for _, o in ipairs(outgoing) do
  check(client:GetOutgoingHeader(o[1]) == o[2], "GetOutgoingHeader " .. tostring(o[1]))
end
check(client:RemoveHTTPHeader("X-One") == true and client:GetOutgoingHeader("X-One") == nil, "removed")
check(client:RemoveHTTPHeader("X-One") == false, "removed once")
client:SetUserAgent("vyk-test/1")
check(client:GetUserAgent() == "vyk-test/1", "user agent")
check(client:IsCompressionDisabled() == false and client:IsConnected() == false, "flags")
check(client:GetContext() == nil and client:GetPeerCertificate() == nil, "no context, no peer")
check(type(client:GetCipher()) == "userdata", "GetCipher without TLS: a null light userdata")
client:SetCleartextPreamble("PRE\0AMBLE")
client:SetCleartextPreamble(nil)
client:SetCleartextPreamble("")
client:SetSocketTimeout(30)
client:SetSocketTimeoutWithoutLimit(0)
check(client:IsHostInfoAvailable("localhost", 80) == true, "localhost resolves")

-- ---- the client against openssl s_server -WWW: TLS, peer verified ----
write(dir .. "/page.txt", "served by openssl\n")
local port = freePort()
sh("cd '" .. dir .. "' && (timeout 100 openssl s_server -accept " .. port .. " -WWW -cert leaf.pem -key leaf.key -naccept 3 " ..
   "</dev/null >s_server.log 2>&1 & echo $! > s_server.pid)")
check(waitListening(port), "openssl s_server listens")
do
  local ctx = verifyingContext()
  local c = Client(ctx)
  ctx = nil
  collectgarbage() -- the script's context object goes first; the client keeps its own
  local body = SLB.wx.StringOutputStream()
  check(c:Get("https://localhost:" .. port .. "/page.txt", body, false) == true, "GET over TLS")
  check(c:GetReceivedStatus() == 200, "status " .. c:GetReceivedStatus())
  check(body:GetString() == "served by openssl\n", "body: " .. body:GetString())
  check(getmetatable(c:GetContext()) == getmetatable(ssl.Context(ssl.TLS_client_method())), "GetContext")
  check(c:Disconnect() == true and c:IsConnected() == false, "disconnected")
end
do -- a client whose context trusts another CA refuses the peer
  tu.selfSigned(dir, "other", "/CN=Other")
  local ctx = ssl.Context(ssl.TLS_client_method())
  ctx:LoadVerifyLocations(dir .. "/other.pem")
  ctx:SetVerify(ssl.Context.SSL_VERIFY.PEER)
  local c = Client(ctx)
  check(c:Get("https://localhost:" .. port .. "/page.txt", SLB.wx.StringOutputStream(), true) == false,
        "an unverified peer is refused")
end
sh("kill $(cat '" .. dir .. "/s_server.pid')")

-- ---- the client against a Python server that sends gzip over TLS ----
write(dir .. "/gzip_server.py", [[
import gzip, http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = gzip.compress(("zipped " + self.path + " " + self.headers.get("Accept-Encoding", "")).encode())
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-VYK-Userdata-Color", "blue")
        self.send_header("X-VYK-Userdata-Size", "7")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = tls.wrap_socket(s.socket, server_side=True)
s.serve_forever()
]])
port = freePort()
sh("(timeout 100 python3 '" .. dir .. "/gzip_server.py' " .. port .. " '" .. dir .. "/leaf.pem' '" .. dir .. "/leaf.key' >/dev/null 2>&1 & echo $! > '" .. dir .. "/py.pid')")
check(waitListening(port), "the Python server listens")
do
  local c = Client(verifyingContext(), true)
  local body = SLB.wx.StringOutputStream()
  check(c:Get("https://localhost:" .. port .. "/z", body, false) == true, "GET from Python")
  check(c:IsConnected() == true, "the connection is kept")
  local peer = c:GetPeerCertificate()
  check(peer and peer:GetFingerprint() == leafCert:GetFingerprint(), "the peer certificate: " .. tostring(peer) .. " connected " .. tostring(c:IsConnected()))
  local cipher = c:GetCipher()
  check(type(cipher) == "userdata" and ssl.GetCipherName(cipher) ~= "", "cipher in use")

  check(c:GetReceivedStatus() == 200 and c:GetReceivedStatusString() == "OK", "status")
  check(body:GetString():find("^zipped /z ") ~= nil, "the gzip body decoded: " .. body:GetString())
  check(body:GetString():find("gzip", 1, true) ~= nil, "the client offered gzip")
  check(c:GetReceivedHeader("Content-Encoding") == "gzip" and c:GetReceivedHeader("X-None") == "", "one header")
  local all = c:GetReceivedHeaders()
  check(all["content-type"] == "text/plain" and all["content-encoding"] == "gzip" and all["Content-Type"] == nil,
        "lower-cased names")
  local mine = c:GetReceivedHeaders("^" .. http.Header.VykUserdataPrefix:lower():gsub("%-", "%%-") .. "(.*)$")
  local n = 0
  for _ in pairs(mine) do n = n + 1 end
  check(n == 2 and mine.color == "blue" and mine.size == "7", "captured user-data fields")
  check(next(c:GetReceivedHeaders("^nothing$")) == nil, "a pattern that matches nothing")
  check(c:GetReceivedContentLength() > 0, "content length")
  raises("malformed pattern", c.GetReceivedHeaders, c, "[")
  -- a string.match replaced by one that collects the client mid-call
  local match = string.match
  string.match = function(s, p)
    getmetatable(c).__gc(c)
    collectgarbage()
    return match(s, p)
  end
  local t = c:GetReceivedHeaders("^content%-(.*)")
  string.match = match
  check(t.type == "text/plain", "headers copied before the patterns ran")
  raises("Invalid object for this method - vyk.http expected", c.GetReceivedHeaders, c)
end
sh("kill $(cat '" .. dir .. "/py.pid')")

-- ---- the client's connect through a proxy, with the proxy-failed flag ----
write(dir .. "/proxy.py", [[
import http.server, sys
class P(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_CONNECT(self):
        auth = self.headers.get("Proxy-Authorization", "")
        self.send_response(407 if auth != "Basic dXNlcjpwYXNz" else 200, "Who")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), P).serve_forever()
]])
port = freePort()
sh("(timeout 100 python3 '" .. dir .. "/proxy.py' " .. port .. " >/dev/null 2>&1 & echo $! > '" .. dir .. "/proxy.pid')")
check(waitListening(port), "the proxy listens")
local closedPort = freePort()
local proxied = {
  -- proxy port, credentials, ignore-proxy-status, expected ok, expected proxy-failed
  { port, "", nil, false, true },
  { port, "", true, true, false },
  { port, "user:pass", false, true, false },
  { closedPort, "", true, false, true },
}
for i, p in ipairs(proxied) do
  local c = Client(nil)
  c:SetProxy("127.0.0.1", p[1], p[2])
  local ok, proxyFailed = c:Connect("example.invalid", 443, p[3])
  check(ok == p[4] and proxyFailed == p[5], "proxy case " .. i .. ": " .. tostring(ok) .. " " .. tostring(proxyFailed))
end
do -- without proxy the flag stays false
  local ok, proxyFailed = Client(nil):Connect("127.0.0.1", closedPort)
  check(ok == false and proxyFailed == false, "direct connect refused")
  check(Client(nil):Probe("127.0.0.1", closedPort) == false and Client(nil):Probe("127.0.0.1", port) == true, "Probe")
end
sh("kill $(cat '" .. dir .. "/proxy.pid')")

-- ---- the server against curl: TLS, a POST body read with ReadContent ----
do
  local relay = assert(io.popen("python3 '" .. here .. "tcp_pair.py'"))
  local outer, inner = relay:read("*l"):match("(%d+) (%d+)")
  outer, inner = tonumber(outer), tonumber(inner)
  -- curl reaches the relay's outer port; the server's socket is the relay's inner connection
  sh("(curl -s --http1.1 --cacert '" .. dir .. "/ca.pem' -H 'X-VYK-Userdata-Who: curl' --data-binary 'posted body' " ..
     "https://localhost:" .. outer .. "/submit?x=1 > '" .. dir .. "/curl.out' 2>'" .. dir .. "/curl.err'; " ..
     "echo $? > '" .. dir .. "/curl.rc') >/dev/null 2>&1 &")
  local dial = Client(nil)
  check(dial:Connect("127.0.0.1", inner) == true, "connected to the relay")
  local socket = dial:Detach()
  check(type(socket) == "number" and dial:IsConnected() == false, "socket handed over")
  local ctx = ssl.Context(ssl.TLS_server_method())
  local srv = Server(ctx)
  check(srv:Accept(socket) == true, "Accept")
  local ok, timedOut, text = srv:AcceptSSL(nil, leafCert, leafKey, nil)
  check(ok == true and timedOut == false and text == "", "TLS handshake as server: " .. tostring(text))
  check(srv:ReadCommand() == true, "request line")
  check(srv:GetReceivedCommand() == "POST" and srv:GetReceivedCommandURL() == "/submit?x=1", "command and URL")
  check(srv:ReadHeaders() == true, "headers")
  check(srv:GetReceivedHeaders("^x%-vyk%-userdata%-(.*)").who == "curl", "curl's own field")
  local body = SLB.wx.StringOutputStream()
  local r = { srv:ReadContent(body) }
  check(r[1] == true and r[2] == 200 and r[3] == "OK", "ReadContent: " .. tostring(r[2]) .. " " .. tostring(r[3]))
  check(body:GetString() == "posted body" and srv:GetReceivedContentLength() == 11, "the body")
  check(srv:GetCipher() ~= nil and srv:ShouldCloseConnection() == false, "TLS connection kept")
  check(srv:Respond(201, "Created", SLB.LuaStringInputStream("made it")) == true, "Respond")
  check(srv:Disconnect() == true, "disconnected")
  relay:close()
  for _ = 1, 200 do
    local f = io.open(dir .. "/curl.rc")
    if f then f:close() break end
    SLB.Sleep(50)
  end
  check(trim(read(dir .. "/curl.rc")) == "0", "curl succeeded: " .. read(dir .. "/curl.err"))
  check(read(dir .. "/curl.out") == "made it", "curl got the body")
end

sh("rm -rf '" .. dir .. "'")
test.done()
