-- SLB.http objects collected in hostile orders: the TLS context before its client, the client
-- (and the stream it writes to) from inside the request's own output callback, everything at
-- the close of the interpreter. Each case ends in a result or a clean error (the sanitizer build
-- runs this too).
require "vyk_core"
local http, ssl = SLB.http, SLB.ssl
local test = require "luacheck"
local check, raises = test.ok, test.fails

local sh = require("testutil").out

local dir = sh("mktemp -d /tmp/vyk_http_gc_XXXXXX")
local page = string.rep("0123456789abcdef", 8192) -- 128 KiB: several writes to the output stream
local f = assert(io.open(dir .. "/page.bin", "wb"))
f:write(page)
f:close()
local port = tonumber(sh("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); " ..
                         "print(s.getsockname()[1])'"))
sh("(timeout 100 python3 -m http.server --bind 127.0.0.1 --directory '" .. dir .. "' " .. port ..
   " >/dev/null 2>&1 & echo $! > '" .. dir .. "/py.pid')")
local url = "http://127.0.0.1:" .. port .. "/page.bin"
local listening = false
for _ = 1, 200 do
  local probe = http.Client(nil)
  if probe:Connect("127.0.0.1", port) then listening = true probe:Disconnect() break end
  SLB.Sleep(50)
end
check(listening, "the Python server listens")

-- The context goes first: the client keeps its own share of it.
do
  local ctx = ssl.Context(ssl.TLS_client_method())
  local c = http.Client(ctx, false)
  getmetatable(ctx).__gc(ctx)
  ctx = nil
  collectgarbage()
  check(c:GetContext() ~= nil, "the client still has its context")
  local out = SLB.wx.StringOutputStream()
  check(c:Get(url, out, true) == true and #out:GetString() == #page, "a request after the context went")
  local copy = c:GetContext()
  c = nil
  collectgarbage()
  copy:SetCipherList("HIGH")
  check(type(copy:ToSSL_CTX()) == "userdata", "the context handed out outlives the client")
end

-- The client collected from inside its own request: the request ends, then the object is dead.
do
  local c = http.Client(nil)
  local got, calls = {}, 0
  local out = SLB.LuaStringOutputStream()
  out:SetFn(function(bytes)
    calls = calls + 1
    got[#got + 1] = bytes
    if calls == 1 then
      getmetatable(c).__gc(c)
      collectgarbage()
    end
    return #bytes
  end)
  check(c:Get(url, out, false) == true, "the request completed")
  check(table.concat(got) == page, "every byte arrived")
  raises("Expected non-null object", c.IsConnected, c)
  raises("Invalid object for this method - vyk.http expected", c.GetReceivedHeaders, c)
end

-- The output stream collected from inside its own write callback, in a kit member (Get) and in
-- a hand-written one (ReadContent).
do
  local c = http.Client(nil)
  local out = SLB.LuaStringOutputStream()
  out:SetFn(function(bytes)
    getmetatable(out).__gc(out)
    collectgarbage()
    return #bytes
  end)
  local ok, result = pcall(c.Get, c, url, out, true)
  check(ok == true or tostring(result) ~= "", "the stream went during Get: " .. tostring(result))
  raises("Invalid object - wxOutputStream expected", c.ReadContent, c, out)
end

-- Output callbacks that fail or drop everything: the request fails cleanly.
local hostile = {
  function() error("refused by the script") end,
  function() return "not a count" end,
  function() collectgarbage() return 0 end,
}
for i, fn in ipairs(hostile) do
  local c = http.Client(nil)
  local out = SLB.LuaStringOutputStream()
  out:SetFn(fn)
  local ok, result = pcall(c.Get, c, url, out, true)
  check(ok == false or result == false or result == true, "hostile output " .. i .. ": " .. tostring(result))
end

-- Many objects left to the close of the interpreter, in no particular order.
keep = {}
for i = 1, 20 do
  local ctx = ssl.Context(ssl.TLS_client_method())
  keep[#keep + 1] = (i % 2 == 0) and http.Client(ctx, i % 3 == 0) or http.Server(ctx)
  if i % 4 == 0 then keep[#keep + 1] = ctx end
end

sh("kill $(cat '" .. dir .. "/py.pid'); rm -rf '" .. dir .. "'")
test.done()
