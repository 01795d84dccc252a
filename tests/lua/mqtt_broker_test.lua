-- The MQTT classes against a mosquitto broker on the local pipe's Unix socket (under the host's
-- platform root), with mosquitto_pub and mosquitto_sub on the other side: publishing, serving
-- with callbacks that raise, yield, publish and collect objects, and the command server.
require "vyk_core"
local test = require "luacheck"
local ok = test.ok

local function sh(cmd)
  local r = os.execute(cmd)
  return r == true or r == 0
end
if not sh("command -v mosquitto && command -v mosquitto_passwd && command -v mosquitto_pub && command -v mosquitto_sub") then
  print("skipped: mosquitto is not installed")
  test.done()
  return
end

local work = dom0:Get("app.path.work")
local root = work .. ".platform"
local pipe = "\\\\.\\pipe\\mqtt-lua"
local socket = root .. "/pipe/mqtt-lua"
local dir = work .. "/mqtt"
local log = dir .. "/broker.log"

local tu = require "testutil"
local write = tu.write
local function read(path) return tu.read(path) or "" end
local function count(text, what)
  local n, at = 0, 1
  while true do
    local s, e = text:find(what, at, true)
    if not s then return n end
    n, at = n + 1, e + 1
  end
end
-- Waits (20 s at most, so that a broken peer cannot hang the test) until cond() holds.
local function waitFor(cond)
  for _ = 1, 1000 do
    if cond() then return true end
    SLB.Sleep(20)
  end
  return false
end
-- A shell command in the background that first waits until the broker logged the text.
local function after(logText, cmd)
  os.execute("( i=0; while ! grep -q '" .. logText .. "' " .. log .. "; do i=$((i+1)); [ $i -gt 400 ] && exit 1;" ..
             " sleep 0.05; done; " .. cmd .. " ) >/dev/null 2>&1 &")
end
local peer = "--unix " .. socket .. " -u vyk -P secret"

-- ---- the broker ----
-- a broker left by an earlier run that did not end (a crash) goes first
local stale = read(dir .. "/broker.pid"):match("%d+")
if stale then os.execute("kill " .. stale .. " 2>/dev/null") end
assert(sh("rm -rf " .. dir .. " && mkdir -p " .. dir .. " && mkdir -p -m 0700 " .. root .. "/pipe"))
assert(sh("mosquitto_passwd -b -c " .. dir .. "/passwords vyk secret >/dev/null 2>&1"))
sh("chmod 0600 " .. dir .. "/passwords")
write(dir .. "/acl", "user vyk\ntopic readwrite #\n")
sh("chmod 0600 " .. dir .. "/acl")
local user = io.popen("id -un"):read("*l")
write(dir .. "/mosquitto.conf", table.concat({
  "user " .. user, "listener 0 " .. socket, "allow_anonymous false", "persistence false",
  "log_dest file " .. log, "log_type all", "password_file " .. dir .. "/passwords", "acl_file " .. dir .. "/acl", "",
}, "\n"))
local started = io.popen("mosquitto -c " .. dir .. "/mosquitto.conf >" .. dir .. "/broker.out 2>&1 & echo $!")
local brokerPid = started:read("*l")
started:close()
write(dir .. "/broker.pid", brokerPid .. "\n")
local function stopBroker() os.execute("kill " .. brokerPid .. " 2>/dev/null") end
if not waitFor(function() return read(log):find(" running", 1, true) end) then
  stopBroker()
  error("mosquitto did not start: " .. read(dir .. "/broker.out") .. read(log))
end

local Client, Server = SLB.mqtt.Client, SLB.mqtt.Server
local results = {}
local function check(name, fn)
  local fine, err = pcall(fn)
  if not fine then
    stopBroker()
    error(name .. ": " .. tostring(err), 0)
  end
end

check("publish to mosquitto_sub", function()
  ok(Client.SetAuth({ Addr = pipe, User = "vyk", Pass = "secret" }) == true, "SetAuth")
  local got = { Client.GetAuth() }
  ok(got[1] == true and got[2] == pipe and got[3] == "vyk" and got[4] == "secret", "GetAuth")
  os.execute("mosquitto_sub " .. peer .. " -i lua-sub1 -t 'lua/pub/#' -C 3 -W 30 -F '%t %x' >" .. dir .. "/sub1 2>&1 &")
  ok(waitFor(function() return read(log):find("Received SUBSCRIBE from lua-sub1", 1, true) end), "mosquitto_sub subscribed")
  -- no time-out given: every wait is without limit
  local c = Client("lua-pub")
  ok(c:Connect() == true and c:IsConnected(), "Connect: " .. c:GetLastError())
  local r = { c:Publish(1, "lua/pub/bin", "\255\0") }
  ok(#r == 1 and r[1] == true, "QoS 1 publish of two bytes")
  ok(c:Publish(0, "lua/pub/text", "hello") == true, "QoS 0 publish")
  ok(c:Publish(1, "lua/pub/empty", "") == true, "empty payload")
  ok(waitFor(function() return count(read(dir .. "/sub1"), "\n") >= 3 end), "three messages: " .. read(dir .. "/sub1"))
  ok(read(dir .. "/sub1") == "lua/pub/bin ff00\nlua/pub/text 68656c6c6f\nlua/pub/empty \n", "as sent: " .. read(dir .. "/sub1"))
  ok(c:Disconnect() == true and not c:IsConnected(), "Disconnect")
end)

check("serve with callbacks", function()
  local c = Client("lua-client", 20000)
  local data, echoes, temporaries, stops = {}, {}, {}, 0
  local yieldError
  local function frameSize()
    local n = 0
    while debug.getlocal(3, n + 1) do n = n + 1 end
    return n
  end
  local function onIn(m)
    if m.topic == "lua/in/data" then
      data[#data + 1] = m
      temporaries[#temporaries + 1] = frameSize()
    elseif m.topic == "lua/in/raise" then
      error("boom")
    elseif m.topic == "lua/in/errobj" then
      error(setmetatable({}, { __tostring = function() error("tostring raised") end }))
    elseif m.topic == "lua/in/yield" then
      local fine, err = pcall(coroutine.yield)
      yieldError = err
      coroutine.yield()
    elseif m.topic == "lua/in/handler" then
      xpcall(function() error("first") end, function() error("in the handler") end)
      error("after")
    elseif m.topic == "lua/in/publish" then
      results.nested = { c:Publish(1, "lua/echo", m.payload .. "-back") }
    elseif m.topic == "lua/in/stop" then
      stops = stops + 1
      c:Cancel()
    end
  end
  ok(c:Subscribe("lua/in/#", onIn) == true, "Subscribe: " .. c:GetLastError())
  ok(c:Subscribe("lua/echo", function(m) echoes[#echoes + 1] = m end) == true, "second Subscribe")
  local uv = debug.getuservalue(c)
  ok(type(uv) == "table" and uv["lua/in/#"] == onIn and type(uv["lua/echo"]) == "function", "functions in the user value")
  -- the peer publishes (QoS 1, in order) while the script serves
  write(dir .. "/bin", "\255\0\1")
  local lines = {}
  for i = 1, 200 do lines[i] = "line " .. i end
  write(dir .. "/lines", table.concat(lines, "\n") .. "\n")
  local pub = "mosquitto_pub " .. peer .. " -q 1 -t "
  os.execute("( " .. table.concat({
    pub .. "lua/in/data -f " .. dir .. "/bin", pub .. "lua/in/raise -m x", pub .. "lua/in/errobj -m x",
    pub .. "lua/in/yield -m x", pub .. "lua/in/handler -m x", pub .. "lua/in/publish -m ping",
    pub .. "lua/in/data -l <" .. dir .. "/lines", pub .. "lua/in/stop -m x" }, " && ") .. " ) >/dev/null 2>&1 &")
  -- served inside a coroutine, so that a yield in a callback meets a C boundary
  local co = coroutine.create(function() return c:Serve(30000) end)
  local r = { coroutine.resume(co) }
  ok(r[1] == true and r[2] == true and #r == 2, "Serve ends cancelled: " .. tostring(r[2]) .. " " .. tostring(r[3]))
  ok(coroutine.status(co) == "dead", "the coroutine ran to its end")
  ok(stops == 1, "stop seen")
  ok(#data == 201, "every data message: " .. #data)
  ok(data[1].payload == "\255\0\1" and data[1].qos == 1 and data[1].filter == "lua/in/#" and data[1].topic == "lua/in/data",
     "the binary message")
  ok(data[2].payload == "line 1" and data[201].payload == "line 200", "the lines in order")
  for i = 2, #temporaries do
    if temporaries[i] ~= temporaries[1] then ok(false, "stack height changed at message " .. i) end
  end
  ok(tostring(yieldError):find("yield across", 1, true), "a yield in a callback: " .. tostring(yieldError))
  ok(results.nested and results.nested[1] == true, "Publish from a callback")
  ok(#echoes == 1 and echoes[1].payload == "ping-back" and echoes[1].filter == "lua/echo" and echoes[1].qos == 1,
     "the echo reached its own callback")
  ok(c:ShouldCloseConnection() == true, "cancelled")
  c:Disconnect()
end)

local server
check("command server", function()
  local s = Server("lua-server")
  server = s
  s:SetToken(pipe, "vyk", "secret")
  s:SetUserAgent("lua-test")
  s:AddHTTPHeader("X-Test", "1")
  os.execute("mosquitto_sub " .. peer .. " -i lua-reply -t reply/lua -C 1 -W 30 -F '%x' >" .. dir .. "/reply 2>&1 &")
  ok(waitFor(function() return read(log):find("Received SUBSCRIBE from lua-reply", 1, true) end), "reply subscriber")
  after("Received SUBSCRIBE from lua-server",
        "mosquitto_pub " .. peer .. " -q 1 -t 'vyk/POST/api/x@reply/lua' -m request-body")
  ok(s:ReadCommand() == true and s:IsConnected(), "ReadCommand")
  ok(s:GetReceivedCommand() == "POST" and s:GetReceivedCommandURL() == "/api/x", "command and URL")
  ok(s:GetReceivedContentLength() == 12 and s:ReadHeaders() == true, "content length")
  local h = s:GetReceivedHeaders()
  ok(h["accept-encoding"] == "deflate" and h["content-encoding"] == "identity", "received headers")
  local captured = s:GetReceivedHeaders("^accept%-(.*)")
  ok(captured.encoding == "deflate" and next(captured, "encoding") == nil, "a capture is the key")
  ok(next(s:GetReceivedHeaders("nothing matches")) == nil, "no match: empty")
  ok(not pcall(s.GetReceivedHeaders, s, "[x"), "a bad pattern raises")
  ok(s:GetReceivedHeader("Accept-Encoding") == "deflate", "one header")
  -- a routed stream that runs its own finaliser while the content is written to it
  local routed, written = SLB.LuaStringOutputStream(), {}
  routed:SetFn(function(bytes)
    written[#written + 1] = bytes
    getmetatable(routed).__gc(routed)
    return #bytes
  end)
  local r = { s:ReadContent(routed) }
  ok(r[1] == true and r[2] == 200 and r[3] == "OK" and table.concat(written) == "request-body", "ReadContent")
  ok(not pcall(routed.GetString, routed), "the stream is gone after the call")
  local out = SLB.LuaStringOutputStream()
  r = { s:ReadContent(out) }
  ok(r[1] == true and r[2] == 200 and out:GetString() == "", "the content is handed out once")
  ok(s:Respond(200, "OK", SLB.LuaStringInputStream("hello")) == true, "Respond")
  ok(waitFor(function() return read(dir .. "/reply"):find("\n", 1, true) end), "reply received")
  local hex = read(dir .. "/reply")
  -- [200, "OK", {...}, []] then the body as a byte string
  ok(hex:sub(1, 12) == "8418c8624f4b" and hex:find("4568656c6c6f\n$") and hex:find("6c75612d74657374", 1, true),
     "CBOR reply: " .. hex)
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t vyk/HBDONE -m '' >/dev/null 2>&1")
  s:ReadCommand()
  ok(s:ShouldCloseConnection() == true, "HBDONE ends the exchange")
end)

check("objects collected during Serve", function()
  local c = Client("lua-gc", 20000)
  local other = Client("lua-other", 20000)
  ok(other:Connect() == true, "second client")
  local killed = false
  ok(c:Subscribe("lua/gc/#", function(m)
    if m.topic ~= "lua/gc/kill" then return end
    getmetatable(other).__gc(other)
    getmetatable(server).__gc(server)
    getmetatable(c).__gc(c)
    killed = true
    -- the object is dead to every method from now on
    local fine, err = pcall(c.Publish, c, 0, "lua/gc/x", "x")
    results.deadError = err
  end) == true, "Subscribe")
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t lua/gc/kill -m x >/dev/null 2>&1")
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t lua/gc/after -m x >/dev/null 2>&1")
  local r = { c:Serve(30000) }
  ok(killed and r[1] == true, "Serve ends once its object is gone: " .. tostring(r[2]))
  ok(tostring(results.deadError):find("Invalid object for this method - vyk.mqtt.Client expected", 1, true),
     "dead inside the callback: " .. tostring(results.deadError))
  local fine, err = pcall(c.Serve, c)
  ok(not fine and tostring(err):find("vyk.mqtt.Client expected", 1, true), "dead afterwards")
  fine = pcall(server.ReadCommand, server)
  ok(not fine, "the server is gone")
  server, c, other = nil, nil, nil
  collectgarbage()
  collectgarbage()
end)

check("a callback whose user value was replaced", function()
  local c = Client("lua-uv", 20000)
  local called = 0
  ok(c:Subscribe("lua/uv/#", function(m)
    called = called + 1
    if m.topic == "lua/uv/stop" then c:Cancel() end
  end) == true, "Subscribe")
  -- first a user value without the filter, then none at all: the messages are logged and dropped
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t lua/uv/a -m x >/dev/null 2>&1")
  local saved = debug.getuservalue(c)
  debug.setuservalue(c, {})
  ok(c:Serve(1500) == false and called == 0, "no function: dropped")
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t lua/uv/b -m x >/dev/null 2>&1")
  debug.setuservalue(c, nil)
  ok(c:Serve(1500) == false and called == 0, "no table: dropped")
  debug.setuservalue(c, saved)
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t lua/uv/stop -m x >/dev/null 2>&1")
  ok(c:Serve(30000) == true and called == 1, "restored")
end)

check("subscribed in a coroutine that is gone, served in the main thread", function()
  local c = Client("lua-co", 20000)
  local seen
  local subscribe = coroutine.wrap(function()
    return c:Subscribe("lua/co/#", function(m)
      seen = m.payload
      c:Cancel()
    end)
  end)
  ok(subscribe() == true, "Subscribe in a coroutine")
  subscribe = nil
  collectgarbage()
  collectgarbage()
  os.execute("mosquitto_pub " .. peer .. " -q 1 -t lua/co/x -m hi >/dev/null 2>&1")
  ok(c:Serve(30000) == true and seen == "hi", "the callback ran in the serving thread")
end)

Client.SetAuth("", "", "")
stopBroker()
test.done()
