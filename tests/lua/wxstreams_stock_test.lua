-- The framework's streams under SLB.wx: every class with its members, their main paths and
-- their error texts.
require "vyk_core"
local t = require "luacheck"
local wx = SLB.wx

local tmp = require("testutil").tempdir("vyk_wxstreams")
local function path(name) return tmp .. "/" .. name end

-- Bytes of a memory output stream, read back through a memory input stream.
local function bytes(out)
  local data = wx.MemoryInputStream(out):Read(16 * 1024 * 1024)
  return data or ""
end

t.check("every class and member is there", function()
  local members = {
    StreamBase = {"GetLastError", "IsOk", "Reset", "GetSize", "GetLength", "IsSeekable"},
    InputStream = {"CanRead", "Eof", "GetC", "LastRead", "Peek", "Read", "SeekI", "TellI", "Ungetch"},
    OutputStream = {"Close", "LastWrite", "PutC", "SeekO", "Sync", "TellO", "Write"},
    FileInputStream = {"Close", "SetDeleteOnClose"},
    CountingOutputStream = {"GetSize"},
    ZlibInputStream = {"CanHandleGZip"},
    ZlibOutputStream = {"CanHandleGZip"},
    ZipOutputStream = {"AddFromStream", "AddFromLocalFile", "AddFromString", "AddFromMemory",
                       "AddEncryptedString", "SetDefaultFolder", "Close"},
    FilterInputStream = {}, FilterOutputStream = {}, ArchiveOutputStream = {}, ZipOutputStreamBase = {},
    MemoryInputStream = {}, _MemoryOutputStream_ = {}, MemoryOutputStream = {}, FileOutputStream = {},
  }
  for class, names in pairs(members) do
    assert(type(wx[class]) == "table", "class " .. class)
    for _, name in ipairs(names) do
      assert(type(wx[class][name]) == "function", class .. "." .. name)
    end
  end
  local constants = {
    {wx.StreamBase, {NO_ERROR = 0, EOF = 1, WRITE_ERROR = 2, READ_ERROR = 3}},
    {wx.ZlibOutputStream, {ZLIB_NO_HEADER = 0, ZLIB_ZLIB = 1, ZLIB_GZIP = 2, ZLIB_AUTO = 3,
      Z_DEFAULT_COMPRESSION = -1, Z_NO_COMPRESSION = 0, Z_BEST_SPEED = 1, Z_BEST_COMPRESSION = 9}},
    {wx, {InvalidOffset = -1}},
  }
  for _, c in ipairs(constants) do
    for k, v in pairs(c[2]) do assert(c[1][k] == v, k) end
  end
  for _, mode in ipairs({"FromStart", "FromCurrent", "FromEnd"}) do
    assert(type(wx[mode]) == "userdata", mode .. " is an enumeration value")
  end
  assert(wx.ZlibInputStream.CanHandleGZip() == true and wx.ZlibOutputStream.CanHandleGZip() == true)
end)

t.check("classes without a constructor", function()
  for _, class in ipairs({"StreamBase", "InputStream", "OutputStream", "FilterInputStream", "FilterOutputStream",
                          "ArchiveOutputStream", "ZipOutputStreamBase", "_MemoryOutputStream_"}) do
    assert(not pcall(wx[class]), class .. " cannot be called")
  end
end)

t.check("memory streams: write, read, seek, single bytes", function()
  local out = wx.MemoryOutputStream()
  assert(out:Write("hello ") == out, "Write returns the stream")
  assert(out:Write(42) == out and out:LastWrite() == 2, "a number is written as its text")
  out:PutC(33)
  assert(out:TellO() == 9 and out:IsOk() and out:GetLastError() == wx.StreamBase.NO_ERROR)
  local inp = wx.MemoryInputStream(out)
  assert(inp:GetLength() == 9 and inp:GetSize() == 9 and inp:IsSeekable() and inp:CanRead())
  assert(inp:Peek() == string.byte("h") and inp:GetC() == string.byte("h"))
  assert(inp:Read(4) == "ello" and inp:LastRead() == 4 and inp:TellI() == 5)
  assert(inp:Ungetch(string.byte("o")) == true and inp:Read(1) == "o")
  assert(inp:Read(100) == " 42!", "a short last read gives what came")
  assert(inp:Read(1) == nil and inp:Eof() and inp:GetLastError() == wx.StreamBase.EOF, "at the end: nil")
  assert(inp:GetC() == -1)
  inp:Reset()
  assert(inp:SeekI(6, wx.FromStart) == 6 and inp:Read(2) == "42")
  assert(inp:SeekI(-1, wx.FromEnd) == 8 and inp:Read(5) == "!")
  assert(inp:SeekI(-3, wx.FromCurrent) == 6)
  for _, n in ipairs({0, -1, -1e300, 0 / 0}) do
    assert(inp:Read(n) == nil, "count " .. tostring(n) .. " gives nil")
  end
  -- Read into an output stream: the rest of the input, the input stream as the result
  local copy = wx.MemoryOutputStream()
  assert(inp:Read(copy) == inp and inp:Eof())
  assert(bytes(copy) == "42!")
  -- Write from an input stream: its whole contents
  local again = wx.MemoryOutputStream()
  assert(again:Write(wx.MemoryInputStream(out)) == again and bytes(again) == "hello 42!")
  -- a memory input stream takes a copy of the data
  local snap = wx.MemoryInputStream(out)
  out:Write("more")
  assert(snap:Read(100) == "hello 42!")
  assert(bytes(wx.MemoryOutputStream()) == "", "an empty stream reads nothing")
end)

t.check("stream errors", function()
  local out = wx.MemoryOutputStream()
  local inp = wx.MemoryInputStream(out)
  local cases = {
    {function() inp:SeekI(0, 0) end, "wxSeekMode expected, got number"},
    {function() out:SeekO(0, "FromStart") end, "wxSeekMode expected, got string"},
    {function() inp:Read() end, "Integer value or wxOutputStream object expected"},
    {function() inp:Read("x") end, "Integer value or wxOutputStream object expected"},
    {function() inp:Read(inp) end, "Integer value or wxOutputStream object expected"},
    {function() inp.Read(out, 1) end, "Invalid object for this method"},
    {function() inp.Read(nil, 1) end, "Invalid object for this method"},
    {function() out:Write() end, "String or wxInputStream object expected"},
    {function() out:Write({}) end, "String or wxInputStream object expected"},
    {function() out:Write(out) end, "String or wxInputStream object expected"},
    {function() out.Write(inp, "x") end, "Invalid object for this method"},
    {function() inp:Reset(0) end, "wxStreamError expected"},
    {function() wx.MemoryInputStream() end, "Expected (const) Object SLB.wx._MemoryOutputStream_"},
    {function() wx.MemoryInputStream(inp) end, "Expected (const) Object SLB.wx._MemoryOutputStream_"},
    {function() wx.ZlibInputStream() end, "Expected (non-const) Object SLB.wx.InputStream"},
    {function() wx.ZlibInputStream(out) end, "Expected (non-const) Object SLB.wx.InputStream"},
    {function() wx.ZlibOutputStream(inp) end, "Expected (non-const) Object SLB.wx.OutputStream"},
    {function() wx.ZlibOutputStream(out, 12) end, "compression level -1 to 9 expected"},
    {function() wx.ZlibInputStream(inp, 7) end, "zlib flags 0 to 3 expected"},
    {function() wx.ZipOutputStream() end, "Expected (non-const) Object SLB.wx.OutputStream"},
    {function() wx.ZipOutputStream(inp, 10) end, "Expected (non-const) Object SLB.wx.OutputStream"},
    {function() wx.FileInputStream() end, "string expected"},
    {function() wx.FileOutputStream({}) end, "string expected"},
    {function() wx.StreamBase.IsOk(nil) end, "Expected non-null object(SLB.wx.StreamBase) as first argument to method call"},
    {function() wx.InputStream.TellI({}) end, "Expected non-null object(SLB.wx.InputStream)"},
    {function() wx.CountingOutputStream.GetSize(inp) end, "Expected non-null object(SLB.wx.CountingOutputStream)"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
end)

t.check("file streams", function()
  local name = path("data.bin")
  local out = wx.FileOutputStream(name)
  assert(out:IsOk() and out:Write("line\0one") == out and out:TellO() == 8)
  out:Sync()
  assert(out:Close() == true and wx.FileExists(name))
  assert(out:Write("more") == nil, "a closed file takes no more")
  local inp = wx.FileInputStream(name)
  assert(inp:IsOk() and inp:GetLength() == 8 and inp:Read(100) == "line\0one")
  inp:Close()
  assert(inp:Read(1) == nil and not inp:IsOk() and inp:GetLength() == -1, "a closed file reads nothing")
  assert(wx.FileExists(name), "Close alone keeps the file")
  inp:SetDeleteOnClose(true)
  inp = nil
  collectgarbage()
  assert(not wx.FileExists(name), "collected with the delete flag: the file is gone")
  local missing = wx.FileInputStream(path("none"))
  assert(not missing:IsOk() and missing:Read(4) == nil and missing:GetLength() == -1)
  local bad = wx.FileOutputStream(path("no/such/folder"))
  assert(not bad:IsOk() and bad:Write("x") == nil)
end)

t.check("counting stream", function()
  local c = wx.CountingOutputStream()
  c:Write("12345"):Write("678")
  c:PutC(0)
  assert(c:GetSize() == 9 and c:TellO() == 9)
end)

t.check("zlib streams, each format", function()
  local text = ("zlib text "):rep(500)
  for _, flags in ipairs({wx.ZlibOutputStream.ZLIB_NO_HEADER, wx.ZlibOutputStream.ZLIB_ZLIB, wx.ZlibOutputStream.ZLIB_GZIP}) do
    local packed = wx.MemoryOutputStream()
    local z = wx.ZlibOutputStream(packed, wx.ZlibOutputStream.Z_BEST_COMPRESSION, flags)
    assert(z:Write(text) == z and z:Close())
    local data = bytes(packed)
    assert(#data > 0 and #data < #text / 10, "compressed")
    if flags == wx.ZlibOutputStream.ZLIB_GZIP then assert(data:sub(1, 2) == "\31\139", "gzip magic") end
    local readFlags = flags == wx.ZlibOutputStream.ZLIB_NO_HEADER and flags or wx.ZlibOutputStream.ZLIB_AUTO
    local back = wx.ZlibInputStream(wx.MemoryInputStream(packed), readFlags)
    assert(back:Read(#text + 10) == text, "round trip with flags " .. flags)
  end
end)

t.check("gzip output read by the system's gzip", function()
  local name = path("t.gz")
  local file = wx.FileOutputStream(name)
  local z = wx.ZlibOutputStream(file, -1, wx.ZlibOutputStream.ZLIB_GZIP)
  z:Write("for the peer\n")
  z:Close()
  file:Close()
  local p = assert(io.popen("gzip -dc '" .. name .. "'"))
  assert(p:read("*a") == "for the peer\n")
  p:close()
end)

t.check("zip streams over a file and over a stream, read by unzip", function()
  local src = path("local.txt")
  local f = assert(io.open(src, "wb"))
  f:write("from disk")
  f:close()
  local name = path("a.zip")
  local zip = wx.ZipOutputStream(name, 1000, 6)
  zip:SetDefaultFolder("top")
  assert(zip:AddFromString("text entry", "s.txt", "sub") == true)
  assert(zip:AddFromMemory("\0\1\2", "m.bin", "bin") == true)
  assert(zip:AddFromStream(wx.MemoryInputStream(wx.MemoryOutputStream():Write("streamed")), false, "st.txt", "sub") == true)
  assert(zip:AddFromLocalFile(src, true, "disk", false) == true)
  assert(zip:AddFromLocalFile(path("missing"), true, "disk", true) == true, "missing-ok gives its result")
  -- the container pass phrase is provisioned by the host; under the stock interpreter there is none
  local encrypted = zip:AddEncryptedString("secret", "e.bin", "enc")
  assert(encrypted == (dom0 ~= nil), "encrypted entry: " .. tostring(encrypted))
  assert(zip:Close() == true)
  local p = assert(io.popen("unzip -Z1 '" .. name .. "' | sort"))
  local listing = p:read("*a")
  p:close()
  for _, entry in ipairs({"top/sub/s.txt", "top/bin/m.bin", "top/sub/st.txt", "top/disk/local.txt", dom0 and "top/enc/e.bin" or nil}) do
    assert(listing:find(entry, 1, true), entry .. " in " .. listing)
  end
  p = assert(io.popen("unzip -p '" .. name .. "' top/sub/s.txt"))
  assert(p:read("*a") == "text entry")
  p:close()
  -- over a stream that the script keeps, with the close-target flag
  local file = wx.FileOutputStream(path("b.zip"))
  local z2 = wx.ZipOutputStream(file, 1000, -1, true)
  assert(z2:AddFromString("x", "x.txt", "d") and z2:Close())
  assert(file:Write("late") == nil, "closing the zip closed its target")
  p = assert(io.popen("unzip -p '" .. path("b.zip") .. "' d/x.txt"))
  assert(p:read("*a") == "x")
  p:close()
  -- errors of AddFromMemory
  local z3 = wx.ZipOutputStream(wx.MemoryOutputStream(), 10, 0, false)
  local cases = {
    {function() z3:AddFromMemory("d", "n", "") end, "Expected wxString"},
    {function() z3:AddFromMemory("d", "", "f") end, "Expected wxString"},
    {function() z3:AddFromMemory({}, "n", "f") end, "string expected"},
    {function() z3.AddFromMemory(wx.MemoryOutputStream(), "d", "n", "f") end, "Invalid object for this method"},
    {function() z3:AddFromStream(nil, false, "n", "f") end, "Expected (non-const) Object SLB.wx.InputStream"},
    {function() wx.ZipOutputStream.Close(nil) end, "Expected non-null object(SLB.wx.ZipOutputStream)"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  assert(z3:Close())
end)

t.check("a finalised stream refuses every method", function()
  local out = wx.MemoryOutputStream()
  getmetatable(out).__gc(out)
  t.raises(function() out:Write("x") end, "Invalid object for this method")
  t.raises(function() out:TellO() end, "Expected non-null object(SLB.wx.OutputStream)")
  t.raises(function() wx.MemoryInputStream(out) end, "Expected (const) Object SLB.wx._MemoryOutputStream_")
end)

t.check("closed, failed and empty streams never trip the framework's assertions", function()
  -- run in a child interpreter whose error output is read: an assertion prints there
  local code = [[
    require "vyk_core"
    local wx = SLB.wx
    local dir = ...
    assert(wx.MemoryInputStream(wx.MemoryOutputStream()):Read(10) == nil)
    local f = wx.FileInputStream(dir .. "/absent")
    assert(f:Read(4) == nil and f:GetLength() == -1 and f:TellI() == -1 and f:SeekI(0, wx.FromStart) == -1)
    local o = wx.FileOutputStream(dir .. "/no/such/file")
    assert(o:Write("x") == nil and o:TellO() == -1) o:Sync() o:Close()
    local zip = wx.ZipOutputStream(dir .. "/z.zip", 100, 1)
    assert(zip:AddFromString("a", "a.txt", "d") and zip:Close())
    assert(zip:AddFromString("b", "b.txt", "d") == false, "closed: nothing more")
    local bad = wx.ZipOutputStream(dir .. "/no/such/z.zip", 100, 1)
    assert(bad:AddFromString("a", "a.txt", "d") == false)
    bad:Close()
    print("child done")
  ]]
  local script = path("child.lua")
  local f = assert(io.open(script, "w"))
  f:write(code)
  f:close()
  local cmd = ("lua5.2 -e %q %q %q 2>&1"):format("package.cpath=" .. ("%q"):format(package.cpath), script, tmp)
  local p = assert(io.popen(cmd))
  local out = p:read("*a")
  p:close()
  if out:find("ASan runtime", 1, true) or out:find("AddressSanitizer", 1, true) then
    print("skipped: a sanitized library does not load into the stock interpreter")
    return
  end
  assert(out:find("child done", 1, true), out)
  assert(not out:lower():find("assert", 1, true), out)
end)

os.execute("rm -rf '" .. tmp .. "'")
t.done()
