-- SLB.net as scripts see it: the constants, listening and datagram sockets with python3 as the
-- peer, the wakeable select (woken by a connection, by Awaken, by its timeout), the connection
-- tables naming the peer process, the host's network facts, the bypass matcher and the
-- argument errors.
require "vyk_core"
local t = require "luacheck"
local N = SLB.net

local function tmpname(suffix)
  local p = assert(io.popen("mktemp /tmp/vyk_net_XXXXXX" .. suffix))
  local name = p:read("*l")
  p:close()
  return name
end

-- Starts a python3 peer with the script and arguments; returns the pipe of its output.
local function python(source, ...)
  local script = tmpname(".py")
  local f = assert(io.open(script, "w"))
  f:write(source)
  f:close()
  local args = {}
  for _, a in ipairs({ ... }) do args[#args + 1] = "'" .. tostring(a) .. "'" end
  return assert(io.popen("python3 '" .. script .. "' " .. table.concat(args, " ")))
end

local v4, v6 = N.IpVersionsSupported()

t.check("constants and members", function()
  local constants = { INVALID_SOCKET = -1, IPPROTO_TCP = 6, IPPROTO_UDP = 17, SOCKET_ERROR = -1, SOCK_STREAM = 1,
                      SOCK_DGRAM = 2 }
  for name, value in pairs(constants) do
    assert(N[name] == value, name)
  end
  for _, name in ipairs({ "accept", "bind", "closeevent", "closesocket", "CreateDualStackSocket",
                          "CreateListenSocket", "CreateListenIpv4Socket", "GetPlatformInterfaces",
                          "IpVersionsSupported", "getsockname", "getpeername", "MakeWakeable", "PeerIsLoopback",
                          "PeerConnection", "select", "recv", "ResolveAddr", "sendto", "GetAdapters", "GetDcName",
                          "GetMultiDcName", "BestRouteAddr", "PingAddr", "MatchProxyExclusionList" }) do
    assert(type(N[name]) == "function", name)
  end
  assert(type(v4) == "boolean" and type(v6) == "boolean" and v4, "IpVersionsSupported")
end)

local tcpPeer = [[
import os, socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
print(os.getpid(), flush=True)
c = socket.socket(family, socket.SOCK_STREAM)
c.connect((sys.argv[1], int(sys.argv[2])))
c.sendall(b"hello")
data = b""
while len(data) < 5:
    more = c.recv(100)
    if not more:
        break
    data += more
print(data.decode(), flush=True)
c.close()
]]

t.check("a listener accepts a python3 client; recv, sendto, the peer process", function()
  local s = N.CreateListenSocket(false, 0, 5)
  assert(type(s) == "number" and s >= 0, "listening socket")
  local host, port = N.getsockname(s)
  assert(host == "::1" or host == "127.0.0.1", "loopback listener: " .. tostring(host))
  assert(type(port) == "number" and port > 0, "port")
  -- the same port again is refused with the code and its text
  local none, code, text = N.CreateListenSocket(false, port, 5)
  assert(none == nil and code == 10048 and type(text) == "string" and #text > 0, "port in use: " .. tostring(code))

  local value = {}
  local events = N.MakeWakeable({ [s] = value })
  assert(#events == 1 and events[1] ~= N.INVALID_SOCKET, "one event")
  assert(type(value.events) == "table" and value.events[1] == events[1], "events stored in the value")

  local peer = python(tcpPeer, host, port)
  local pid = tonumber(peer:read("*l"))
  -- woken by the pending connection
  local r, w, e, err = N.select(events, { s }, nil, 10000)
  assert(err == nil and #r == 1 and r[1] == s and #w == 0 and #e == 0, "select: " .. tostring(err))
  local c, chost, cport, aerr = N.accept(s)
  assert(type(c) == "number" and c >= 0 and aerr == nil, "accept: " .. tostring(aerr))
  assert(chost == host and type(cport) == "number" and cport > 0, "peer address " .. tostring(chost))
  local phost, pport = N.getpeername(c)
  assert(phost == chost and pport == cport, "getpeername")
  assert(N.PeerIsLoopback(c) == true, "loopback peer")
  -- the listener and the accepted socket stay out of child processes
  for _, fd in ipairs({ s, c }) do
    local sh = assert(io.popen("[ -e /dev/fd/" .. fd .. " ] && echo open || echo closed"))
    local seen = sh:read("*l")
    sh:close()
    assert(seen == "closed", "socket " .. fd .. " is close-on-exec: " .. tostring(seen))
  end

  -- the connection tables name the python3 process at the other end
  local info = N.PeerConnection(c)
  assert(type(info) == "table", "PeerConnection")
  assert(info.processId == pid, "peer pid " .. tostring(info.processId) .. " vs " .. tostring(pid))
  assert(type(info.created) == "number", "created")
  if info.path then assert(info.path:find("python", 1, true), "path " .. info.path) end
  if info.user then assert(type(info.userId) == "number", "userId beside user") end
  assert(N.PeerConnection(s) == nil, "a listener has no peer")

  -- sizes: 102400 is refused without touching the socket, 102399 receives
  local d1, d2, d3 = N.recv(c, 102400, 5000)
  assert(d1 == nil and d2 == nil and d3 == nil, "size 102400")
  local data, rerr, from = N.recv(c, 102399, 10000)
  assert(rerr == nil and type(from) == "string", "recv: " .. tostring(rerr))
  while #data < 5 do data = data .. assert(N.recv(c, 100, 10000)) end
  assert(data == "hello", "data " .. data)
  assert(N.sendto(c, "world", from) == 5, "sendto the received address")
  assert(peer:read("*l") == "world", "the peer got the reply")
  local tail, terr, taddr = N.recv(c, 100, 10000)
  assert(tail == "" and terr == nil and type(taddr) == "string", "orderly close: " .. tostring(terr))
  peer:close()

  assert(N.closesocket(c) == nil, "close")
  local again = N.closesocket(c)
  assert(type(again) == "string" and #again > 0, "second close fails with a message")
  local m1, m2, m3, m4 = N.accept(c)
  assert(m1 == nil and m2 == nil and m3 == nil and type(m4) == "string", "accept on a closed socket")
  local gn, gmsg = N.getsockname(c)
  assert(gn == nil and type(gmsg) == "string", "getsockname on a closed socket")
  N.closeevent(events[1])
  assert(N.closesocket(s) == nil)
end)

t.check("select: Awaken, timeout, count mismatch, results without their array", function()
  local s = N.CreateListenIpv4Socket(false, 0, 5)
  assert(type(s) == "number" and s >= 0)
  local host, port = N.getsockname(s)
  assert(host == "127.0.0.1", "IPv4 listener " .. tostring(host))
  local events = N.MakeWakeable({ [s] = {} })

  local r, w, e, err = N.select(events, { s }, nil, 10)
  assert(#r == 0 and #w == 0 and #e == 0 and err == "timeout", "timeout: " .. tostring(err))
  r, w, e, err = N.select(events, { s, s }, nil, 10)
  assert(#r == 0 and #w == 0 and #e == 0 and err == "number of sockets to check for read != number of event objects",
    "count mismatch: " .. tostring(err))

  -- a thread's Awaken sets the events registered as its awaken events
  local worker = SLB.LuaThread("", "net-wake")
  worker:SetAwakenEvents(events)
  worker:Awaken()
  r, w, e, err = N.select(events, { s }, nil, 10000)
  assert(#r == 0 and #w == 0 and #e == 0 and err == nil, "woken: " .. tostring(err))
  worker = nil
  N.closeevent(events[1])

  -- only the write sockets: a pending connection has no place in the first table
  events = N.MakeWakeable({ [s] = {} })
  local peer = python(tcpPeer, host, port)
  peer:read("*l")
  r, w, e, err = N.select(events, nil, { s }, 200)
  assert(#r == 0, "first table stays empty")
  local c = N.accept(s)
  assert(type(c) == "number" and c >= 0, "accept")
  assert(N.sendto(c, "hello", "") == 5)
  assert(peer:read("*l") == "hello")
  peer:close()
  N.closesocket(c)
  N.closeevent(events[1])
  N.closesocket(s)

  assert(#N.MakeWakeable({}) == 0, "empty table, empty array")
end)

local udpPeer = [[
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
u = socket.socket(family, socket.SOCK_DGRAM)
u.settimeout(20)
u.sendto(b"ping", (sys.argv[1], int(sys.argv[2])))
data, _ = u.recvfrom(100)
print(data.decode(), flush=True)
]]

t.check("datagrams: bind, recv with the sender address, sendto, address checks", function()
  local family = v6 and "::1" or "127.0.0.1"
  local u = N.CreateDualStackSocket(N.SOCK_DGRAM, N.IPPROTO_UDP)
  if not v6 then
    assert(u == N.INVALID_SOCKET, "no dual stack without IPv6")
    return
  end
  assert(type(u) == "number" and u >= 0, "datagram socket")
  assert(N.bind(u, 0) == 0, "bind")
  local host, port = N.getsockname(u)
  assert(host == family and port > 0, "an IPv6 socket binds to ::1 by default: " .. tostring(host))
  -- the same port again: the code and the text naming the port
  local u2 = N.CreateDualStackSocket(N.SOCK_DGRAM, N.IPPROTO_UDP)
  local code, text = N.bind(u2, port)
  assert(code == 10048 and text:find("bind() to port " .. port, 1, true), "bind conflict: " .. tostring(text))
  -- a port outside 0..65535 is refused with the same kind of result
  for _, bad in ipairs({ 65536, -2, 0 / 0, 2 ^ 40 }) do
    local bc, bt = N.bind(u2, bad)
    assert(type(bc) == "number" and bc ~= 0 and bt:find("bind() to port", 1, true), "port " .. tostring(bad))
  end
  N.closesocket(u2)

  local e1, e2, e3 = N.recv(u, 10, 1)
  assert(e1 == nil and type(e2) == "string" and e3 == 10060, "receive time-out: " .. tostring(e3))

  local peer = python(udpPeer, host, port)
  local data, err, from = N.recv(u, 100, 20000)
  assert(data == "ping" and err == nil and #from == 28, "datagram and its sender: " .. tostring(err))
  local bad = {
    { "abc", "too short" },
    { from .. "x", "too long" },
    { "\1\0" .. from:sub(3), "another family" },
    { string.rep("\0", 200), "oversized" },
  }
  for _, case in ipairs(bad) do
    local n, msg = N.sendto(u, "x", case[1])
    assert(n == nil and type(msg) == "string" and #msg > 0, "refused: " .. case[2])
  end
  assert(N.sendto(u, "pong", from) == 4, "sendto")
  assert(peer:read("*l") == "pong", "the peer got it")
  peer:close()
  assert(N.closesocket(u) == nil)
  local n, msg = N.sendto(u, "x", from)
  assert(n == nil and type(msg) == "string", "sendto on a closed socket")
  local b1, b2 = N.bind(u, 0)
  assert(type(b1) == "number" and b1 ~= 0 and type(b2) == "string", "bind on a closed socket")
end)

t.check("names, adapters, routes, ping, domain controllers", function()
  local cases = {
    { "127.0.0.1", false, { "127.0.0.1" } },
    { "::1", false, v6 and { "::1" } or nil },
  }
  for _, c in ipairs(cases) do
    local got = { N.ResolveAddr(c[1], c[2]) }
    if c[3] then assert(#got == #c[3] and got[1] == c[3][1], "ResolveAddr " .. c[1] .. ": " .. tostring(got[1])) end
  end
  local all = { N.ResolveAddr("localhost", true) }
  assert(#all >= 1, "localhost resolves")
  for _, a in ipairs(all) do assert(a:match("^%d+%.%d+%.%d+%.%d+$"), "IPv4 only: " .. a) end
  assert(N.ResolveAddr("") == nil, "an empty name fails")

  local adapters, virtual = N.GetAdapters()
  assert(type(adapters) == "table" and type(virtual) == "table", "GetAdapters")
  for _, a in ipairs(adapters) do
    assert(type(a.friendly_name) == "string" and type(a.adapter_name) == "string" and type(a.mac) == "string")
    assert(type(a.isup) == "boolean" and type(a.is_virtual) == "boolean")
    assert(type(a.if_type) == "number" and type(a.if_index) == "number" and type(a.if_index_ipv6) == "number")
  end
  for k, v in pairs(virtual) do assert(type(k) == "string" and v == true) end

  local list = N.GetPlatformInterfaces(false)
  assert(type(list) == "table", "GetPlatformInterfaces")
  for _, child in ipairs(list) do
    local mac = child.attr and child.attr.mac
    assert(mac and mac ~= "" and not mac:match("^[0:%-]*$"), "every interface has a hardware address")
  end
  assert(type(N.GetPlatformInterfaces(true)) == "table", "detailed")

  local ok, index, ipv6 = N.BestRouteAddr("127.0.0.1")
  assert(ok == true and type(index) == "number" and ipv6 == false, "route to 127.0.0.1")
  assert(N.BestRouteAddr("not an address") == false, "no route to a bad address")
  assert(N.PingAddr("not an address") == -1, "ping of a bad address")
  local p = N.PingAddr("127.0.0.1")
  assert(p == 0 or p == 1 or p == -1, "ping result")
  assert(type(N.GetDcName()) == "string" and type(N.GetMultiDcName()) == "string", "domain controllers")
end)

t.check("listeners with odd ports and backlogs read them as 0", function()
  local odd = { {}, { nil, nil }, { "x", "y" }, { 0 / 0, 1 / 0 }, { 2 ^ 64, -2 ^ 64 }, { {}, true }, { 1.5, -1 } }
  for _, f in ipairs({ N.CreateListenSocket, N.CreateListenIpv4Socket }) do
    for i, args in ipairs(odd) do
      local s, code, text = f(false, args[1], args[2])
      if s then
        local _, port = N.getsockname(s)
        assert(port > 0, "case " .. i .. ": a free port")
        assert(N.closesocket(s) == nil)
      else
        assert(type(code) == "number" and type(text) == "string", "case " .. i .. ": " .. tostring(text))
      end
    end
  end
end)

t.check("MatchProxyExclusionList", function()
  local cases = {
    { "http://www.example.com/x", "*.example.com", true },
    { "http://example.org/", "*.example.com", false },
    { "http://10.1.2.3/", "10.0.0.0/8", true },
    { "http://11.1.2.3/", "10.0.0.0/8", false },
    { "http://intranet/", "<local>", true },
    { "https://a.test:8443/", "foo.test;a.test:8443", true },
    { "http://a.test/", "", false },
  }
  for _, c in ipairs(cases) do
    assert(N.MatchProxyExclusionList(c[1], c[2]) == c[3], c[1] .. " against " .. c[2])
  end
end)

t.check("argument errors", function()
  local cases = {
    { function() N.accept() end, "bad argument #1 to 'accept' (number expected, got no value)" },
    { function() N.bind(1) end, "bad argument #2 to 'bind' (number expected, got no value)" },
    { function() N.closesocket("x") end, "bad argument #1 to 'closesocket' (number expected, got string)" },
    { function() N.recv(1, 2) end, "bad argument #3 to 'recv' (number expected, got no value)" },
    { function() N.sendto(1, "x") end, "bad argument #3 to 'sendto' (string expected, got no value)" },
    { function() N.select("x") end, "bad argument #1 to 'select' (table expected, got string)" },
    { function() N.select(nil, nil, 5) end, "bad argument #3 to 'select' (table expected, got number)" },
    { function() N.MakeWakeable(5) end, "bad argument #1 to 'MakeWakeable' (table expected, got number)" },
    { function() N.MakeWakeable({ x = {} }) end, "the keys must be sockets (numbers)" },
    { function() N.ResolveAddr() end, "bad argument #1 to 'ResolveAddr' (string expected, got no value)" },
    { function() N.MatchProxyExclusionList("x") end, "bad argument #2 to 'MatchProxyExclusionList'" },
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  -- failures are returned: sockets that do not exist
  assert(N.closesocket(-1) ~= nil and N.PeerIsLoopback(-1) == false and N.PeerConnection(-1) == nil)
  local r, w, e, err = N.select()
  assert(#r == 0 and #w == 0 and #e == 0 and type(err) == "string", "select without sockets")
end)

t.done()
