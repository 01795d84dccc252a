-- Calls that take a socket number, given descriptors that are no sockets (an open file, a
-- pipe): each fails and the descriptor stays open and usable; a real socket still works.
require "vyk_core"
local lfs = require "lfs"
local t = require "luacheck"
local u = require "testutil"
local N = SLB.net

-- The descriptor number of a file this process holds open, found by its path.
local function descriptorOf(path)
  for name in lfs.dir("/proc/self/fd") do
    local target = lfs.symlinkattributes("/proc/self/fd/" .. name, "target")
    if target == path then return tonumber(name) end
  end
end

local dir = u.tempdir("vyk_netfd")
local path = dir .. "/store"
local file = assert(io.open(path, "w"))
assert(file:write("before\n"))
assert(file:flush())
local fd = assert(descriptorOf(path), "the file's descriptor")

local pipe = assert(io.popen("cat >/dev/null", "w"))
local pipeFd
for name in lfs.dir("/proc/self/fd") do
  local target = lfs.symlinkattributes("/proc/self/fd/" .. name, "target") or ""
  if target:find("^pipe:") then pipeFd = tonumber(name) end
end
assert(pipeFd, "the pipe's descriptor")

-- Each call with the descriptor; true when the result is a failure.
local calls = {
  { "closesocket", function(d) return type(N.closesocket(d)) == "string" end },
  { "accept", function(d) local s, _, _, m = N.accept(d); return s == nil and type(m) == "string" end },
  { "bind", function(d) return N.bind(d, 0, false) ~= 0 end },
  { "getsockname", function(d) return N.getsockname(d) == nil end },
  { "getpeername", function(d) return N.getpeername(d) == nil end },
  { "recv", function(d) local data, m = N.recv(d, 10, 100); return data == nil and type(m) == "string" end },
  { "sendto", function(d) return N.sendto(d, "x", "") == nil end },
  { "PeerIsLoopback", function(d) return N.PeerIsLoopback(d) == false end },
  { "PeerConnection", function(d) return N.PeerConnection(d) == nil end },
  { "MakeWakeable", function(d) local e = N.MakeWakeable({ [d] = {} }); return e[1] == -1 end },
  { "http.Server:Accept", function(d) return SLB.http.Server(nil):Accept(d) == false end },
}

local function stillOpen(d, what)
  local target = lfs.symlinkattributes("/proc/self/fd/" .. d, "target")
  assert(target, what .. " closed the descriptor")
end

t.check("descriptors that are no sockets are refused and left open", function()
  for i, c in ipairs(calls) do
    for _, d in ipairs({ fd, pipeFd }) do
      assert(c[2](d), c[1] .. " did not fail on descriptor " .. d)
      stillOpen(d, c[1])
    end
    assert(file:write("after " .. c[1] .. "\n"), "write after " .. c[1])
    assert(file:flush(), "flush after " .. c[1] .. " (" .. i .. ")")
  end
  file:close()
  local text = u.read(path)
  assert(text:find("after http.Server:Accept", 1, true), "every write reached the file: " .. text)
  assert(pipe:write("still a pipe\n") and pipe:close(), "the pipe stayed usable")
end)

t.check("a socket is still taken and closed", function()
  local s = assert(N.CreateListenIpv4Socket(false, 0, 5))
  local server = SLB.http.Server(nil)
  assert(server:Accept(s) == true, "Accept of a socket")
  server:Disconnect()
  local again = N.CreateListenIpv4Socket(false, 0, 5)
  assert(N.closesocket(again) == nil, "closesocket of a socket")
  assert(type(N.closesocket(again)) == "string", "a closed socket is reported")
end)

u.sh("rm -rf '" .. dir .. "'")
t.done()
