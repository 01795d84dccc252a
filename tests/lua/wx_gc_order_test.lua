-- Streams built on streams and threads, collected in hostile orders: the filter first, the
-- stream under it first, finalisers that the script runs itself, chains, the state's close;
-- a worker collected or killed while it runs.
require "vyk_core"
local t = require "luacheck"
local wx = SLB.wx

local text = ("collected in any order "):rep(200)

-- A memory stream holding the text deflated.
local function packed()
  local out = wx.MemoryOutputStream()
  local z = wx.ZlibOutputStream(out, 9, wx.ZlibOutputStream.ZLIB_ZLIB)
  z:Write(text)
  z:Close()
  return out
end

local function gc()
  collectgarbage()
  collectgarbage()
end

local function finalise(o)
  getmetatable(o).__gc(o)
end

t.check("filter collected before its source", function()
  local src = wx.MemoryInputStream(packed())
  local z = wx.ZlibInputStream(src)
  assert(z:Read(10) == text:sub(1, 10))
  z = nil
  gc()
  assert(src:TellI() > 0 and src:IsOk(), "the source lives on")
end)

t.check("source dropped before its filter", function()
  local z = wx.ZlibInputStream(wx.MemoryInputStream(packed()))
  gc()
  assert(z:Read(#text + 1) == text, "the filter keeps its source")
end)

t.check("source finalised by the script while the filter lives", function()
  local cases = {
    function(src, z) finalise(src); return z end,                   -- source first
    function(src, z) finalise(src); finalise(z); return nil end,    -- source, then filter
    function(src, z) finalise(z); finalise(src); return nil end,    -- filter, then source
  }
  for i, order in ipairs(cases) do
    local src = wx.MemoryInputStream(packed())
    local z = wx.ZlibInputStream(src)
    local live = order(src, z)
    t.raises(function() src:TellI() end, "Expected non-null object")
    if live then
      assert(live:Read(#text + 1) == text, "case " .. i .. ": the filter still reads its source")
      finalise(live)
    end
    t.raises(function() z:Read(1) end, "Invalid object for this method")
    src, z, live = nil, nil, nil
    gc()
  end
end)

t.check("an output filter writes into a finalised target when it closes", function()
  local target = wx.MemoryOutputStream()
  local z = wx.ZlibOutputStream(target, 9, wx.ZlibOutputStream.ZLIB_GZIP)
  z:Write(text)
  finalise(target)
  z = nil
  target = nil
  gc()   -- the filter's destructor flushes into the target before the target goes
end)

t.check("chains collected in every order", function()
  for round = 1, 6 do
    local objects = {}
    objects[1] = wx.MemoryInputStream(packed())
    objects[2] = wx.ZlibInputStream(objects[1])
    local out = wx.MemoryOutputStream()
    objects[3] = wx.ZlibOutputStream(out, 1, 0)
    objects[4] = wx.ZipOutputStream(objects[3], 100, 1, false)
    objects[5] = out
    assert(objects[4]:AddFromStream(objects[2], true, "e.txt", "d"))
    -- drop or finalise in an order that changes each round
    for k = 1, #objects do
      local i = (k * round) % #objects + 1
      if objects[i] then
        if (i + round) % 2 == 0 then finalise(objects[i]) end
        objects[i] = nil
        gc()
      end
    end
  end
end)

t.check("a dead or foreign stream is refused as a source", function()
  local src = wx.MemoryInputStream(packed())
  finalise(src)
  t.raises(function() wx.ZlibInputStream(src) end, "Expected (non-const) Object SLB.wx.InputStream")
  t.raises(function() wx.ZlibOutputStream(wx.MemoryOutputStream():Write("x") and {}) end,
           "Expected (non-const) Object SLB.wx.OutputStream")
end)

t.check("a routed source that finalises itself while a filter or zip reads it", function()
  -- the zip reads the routed stream directly
  local src = SLB.LuaStringInputStream("")
  local served = 0
  src:SetFn(function(n)
    served = served + 1
    if served == 2 then finalise(src) end   -- pinned by the read: only marked dead
    if served > 4 then return nil end
    return ("r"):rep(math.min(n, 100))
  end)
  local zip = wx.ZipOutputStream(wx.MemoryOutputStream(), 1000, 1, false)
  assert(type(zip:AddFromStream(src, true, "r.txt", "d")) == "boolean")
  t.raises(function() src:Read(1) end, "Invalid object for this method")
  assert(zip:Close())
  -- a zlib filter over a routed stream that finalises itself and the filter
  local packedText = wx.MemoryInputStream(packed()):Read(1e6)
  local routed = SLB.LuaStringInputStream("")
  local z
  local calls = 0
  routed:SetFn(function(n)
    calls = calls + 1
    if calls == 1 then finalise(routed) finalise(z) end
    local piece = packedText:sub(1, n)
    packedText = packedText:sub(n + 1)
    return #piece > 0 and piece or nil
  end)
  z = wx.ZlibInputStream(routed)
  local got = z:Read(#text + 1)
  assert(got == nil or got == text:sub(1, #got), "what came is the text")
  t.raises(function() z:Read(1) end, "Invalid object for this method")
  src, zip, routed, z = nil, nil, nil, nil
  gc()
end)

-- Streams still alive at the end: the state's close finalises them in its own order.
keepSource = wx.MemoryInputStream(packed())
keepFilter = wx.ZlibInputStream(keepSource)
keepTarget = wx.MemoryOutputStream()
keepZip = wx.ZipOutputStream(wx.ZlibOutputStream(keepTarget, 1, 1), 10, 1, true)
keepZip:AddFromString("left open", "open.txt", "d")

local waitFor = require("testutil").waitFor

t.check("a worker collected while it runs ends first", function()
  local d = dom or SLB.Dom.New("gc-order", false)
  local w = SLB.LuaThread("", "gc-order-worker", d)
  w:startWithDefaults()
  waitFor("idle", function() return w:isIdle() end)
  assert(w:RunScript("require 'vyk_core' while true do SLB.Sleep(5) end", 0) == true)
  waitFor("busy", function() return not w:isIdle() end)
  local handle = w:GetHandle()
  local borrowed = SLB.Runnable.ThreadGet(handle)
  assert(borrowed and borrowed:GetHandle() == handle, "a borrowed object of the running thread")
  w = nil
  gc()   -- the finaliser asks the thread to exit and waits for it
  assert(SLB.Runnable.ThreadGet(handle) == nil, "the thread is gone")
  t.raises(function() borrowed:GetHandle() end, "Expected non-null object(SLB.Runnable)")
  t.raises(function() borrowed:Kill() end, "Expected non-null object(SLB.wx.Thread)")
end)

t.check("Kill asks a library thread to exit and waits; Pause and Resume give enumeration values", function()
  local d = dom or SLB.Dom.New("gc-order", false)
  local w = SLB.LuaThread("", "gc-order-killed", d)
  assert(w:Kill() == SLB.wx.Thread.ThreadError.NOT_RUNNING, "not started")
  w:startWithDefaults()
  waitFor("idle", function() return w:isIdle() end)
  assert(w:RunScript("while true do end", 0) == true)
  waitFor("busy", function() return not w:isIdle() end)
  local paused = w:Pause()
  assert(type(paused) == "userdata", "Pause gives a wxThreadError value")
  assert(type(w:Resume()) == "userdata", "Resume gives a wxThreadError value")
  assert(w:Kill() == SLB.wx.Thread.ThreadError.NO_ERROR, "the exit request ended the thread")
  assert(not w:isRunning())
  assert(w:Kill() == SLB.wx.Thread.ThreadError.NOT_RUNNING, "an ended thread")
end)

t.check("a worker's own log target never becomes the process's", function()
  local d = dom or SLB.Dom.New("gc-order", false)
  local w = SLB.LuaThread("", "gc-order-logger", d)
  w:startWithDefaults()
  waitFor("idle", function() return w:isIdle() end)
  d:Set("log.result", nil)
  assert(w:RunScript([[
    require "vyk_core"
    local own = SLB.wx.Log.GetActiveTarget()
    own:Flush()
    local ok, err = pcall(SLB.wx.Log.SetActiveTarget, own)
    dom:Set("log.result", ok and "accepted" or tostring(err))
  ]], 0) == true)
  waitFor("the script", function() return d:Get("log.result") ~= nil end)
  assert(d:Get("log.result"):find("A thread's own log target cannot be the active target", 1, true), d:Get("log.result"))
  w:StopThread()
end)

t.done()
