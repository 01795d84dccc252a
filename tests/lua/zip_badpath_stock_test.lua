-- A zip stream for a path that cannot be created: every entry is refused, Close is false, and
-- the stream is closed and collected without a crash (the framework's zip stream crashed when
-- destroyed after writes into a failed file).
require "vyk_core"
local wx = SLB.wx
local t = require "luacheck"

t.check("zip stream over a path that cannot be created", function()
  local z = wx.ZipOutputStream("/no/such/folder/z.zip", 100000, 6)
  t.ok(z:IsOk() == false, "the stream is not ok")
  local src = wx.MemoryInputStream(wx.MemoryOutputStream():Write(string.rep("x", 5000)))
  t.ok(z:AddFromStream(src, true, "b.txt") == false, "an entry from a stream is refused")
  t.ok(z:AddFromString("a", "a.txt") == false, "an entry from a string is refused")
  t.ok(z:Close() == false, "Close reports the failure")
  z = nil
  collectgarbage()
  collectgarbage()
  t.ok(true, "collected")
end)

t.done()
