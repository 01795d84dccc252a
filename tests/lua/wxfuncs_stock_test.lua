-- SLB.wx outside the streams: the file functions, SLB.wx.Log, SLB.wx.Thread and
-- SLB.wx.Process, each member's main path and its error texts.
require "vyk_core"
local t = require "luacheck"
local wx = SLB.wx

local tmp = require("testutil").tempdir("vyk_wxfuncs")
local function path(name) return tmp .. "/" .. name end
local function write(name, data)
  local f = assert(io.open(name, "wb"))
  f:write(data)
  f:close()
end

t.check("file functions", function()
  local a, b = path("a.txt"), path("b.txt")
  write(a, "abc")
  assert(wx.FileExists(a) == true and wx.FileExists(path("none")) == false)
  assert(wx.DirExists(tmp) == true and wx.DirExists(a) == false)
  assert(wx.CopyFile(a, b, false) == true and wx.FileExists(b))
  assert(wx.CopyFile(a, b, false) == false, "no overwrite")
  assert(wx.CopyFile(a, b, true) == true)
  assert(wx.RenameFile(b, path("c.txt"), false) == true and not wx.FileExists(b))
  assert(wx.RenameFile(a, path("c.txt"), false) == false, "the target exists")
  assert(wx.RemoveFile(path("c.txt")) == true and not wx.FileExists(path("c.txt")))
  assert(wx.RemoveFile(path("c.txt")) == false)
  local total, free = wx.GetDiskSpace(tmp)
  assert(type(total) == "number" and total > 0 and free >= 0 and free <= total)
  -- an empty folder has no files: nil, not an empty table
  assert(os.execute("mkdir -p '" .. path("tree/sub/deeper") .. "' '" .. path("empty") .. "'"))
  assert(wx.GetAllDirFiles(path("empty")) == nil)
  assert(wx.GetAllDirFiles(path("no such")) == nil)
  write(path("tree/one"), "1")
  write(path("tree/.hidden"), "h")
  write(path("tree/sub/deeper/two"), "2")
  assert(os.execute("ln -s .. '" .. path("tree/sub/up") .. "'"), "a link back up")
  local files = wx.GetAllDirFiles(path("tree"))
  table.sort(files)
  local want = {path("tree/.hidden"), path("tree/one"), path("tree/sub/deeper/two"), path("tree/sub/up")}
  assert(#files == #want, "the link is listed, not followed: " .. table.concat(files, ","))
  for i = 1, #want do assert(files[i] == want[i], files[i]) end
  local cases = {
    {function() wx.GetDiskSpace() end, "Expected path for which to check disk space"},
    {function() wx.GetDiskSpace({}) end, "Expected path for which to check disk space"},
    {function() wx.GetDiskSpace(path("no such")) end, "Error checking disk space"},
    {function() wx.GetAllDirFiles(1) end, "Expected path for which to get files"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  assert(wx.FileExists() == false and wx.CopyFile() == false, "missing arguments are empty paths")
end)

t.check("SLB.wx.Log", function()
  local L = wx.Log
  for name, v in pairs({FatalError = 0, Error = 1, Warning = 2, Message = 3, Status = 4, Info = 5, Debug = 6, Trace = 7}) do
    assert(L[name] == v, name)
  end
  L.AddTraceMask("lua.test.mask")
  assert(L.IsAllowedTraceMask("lua.test.mask") == true and L.IsAllowedTraceMask("other") == false)
  assert(select("#", L.IsAllowedTraceMask("")) == 0 and select("#", L.IsAllowedTraceMask()) == 0, "no value at all")
  L.RemoveTraceMask("lua.test.mask")
  assert(L.IsAllowedTraceMask("lua.test.mask") == false)
  L.AddTraceMask("x"); L.ClearTraceMasks()
  assert(L.IsAllowedTraceMask("x") == false)
  local enabled = L.IsEnabled()
  assert(L.EnableLogging(false) == enabled and L.IsEnabled() == false)
  assert(L.EnableLogging(true) == false and L.IsEnabled() == true)
  L.SetVerbose(true); assert(L.GetVerbose() == true)
  L.SetVerbose(false); assert(L.GetVerbose() == false)
  L.SetRepetitionCounting(true); assert(L.GetRepetitionCounting() == true)
  L.SetRepetitionCounting(false); assert(L.GetRepetitionCounting() == false)
  L.SetTimestamp("%H"); L.SetTimestamp(nil); L.SetTimestamp("")
  L.DoCreateOnDemand()
  L.Suspend(); L.Resume()
  for _ = 1, 3 do L.Resume() end   -- more resumes than suspensions change nothing
  L.FlushActive()
  local target = L.GetActiveTarget()
  assert(type(target) == "userdata", "the active target")
  target:Flush()
  -- taking the target out and putting it back
  local former = L.SetActiveTarget(nil)
  assert(type(former) == "userdata", "the former target (a borrowed object)")
  assert(L.SetActiveTarget(former) == nil, "none was active")
  former:Flush()
  target:Flush()
  local cases = {
    {function() L.SetActiveTarget({}) end, "Expected Object SLB.wx.Log"},
    {function() L.SetActiveTarget(wx.MemoryOutputStream()) end, "Expected Object SLB.wx.Log"},
    {function() L.Flush(nil) end, "Expected non-null object(SLB.wx.Log) as first argument to method call"},
    {function() L.Flush(wx.MemoryOutputStream()) end, "Expected non-null object(SLB.wx.Log)"},
  }
  for i, c in ipairs(cases) do
    local ok, err = pcall(c[1])
    assert(not ok and tostring(err):find(c[2], 1, true), "case " .. i .. ": " .. tostring(err))
  end
  assert(not pcall(L), "no constructor")
end)

t.check("SLB.wx.Thread and SLB.wx.Process", function()
  local T = wx.Thread
  for _, name in ipairs({"GetCPUCount", "GetCurrentId", "GetId", "GetPriority", "IsMain", "IsPaused", "Kill",
                         "Pause", "Resume", "Sleep", "This"}) do
    assert(type(T[name]) == "function", name)
  end
  local e = T.ThreadError
  assert(e.NO_ERROR == 0 and e.NO_RESOURCE == 1 and e.RUNNING == 2 and e.NOT_RUNNING == 3 and e.KILLED == 4 and e.MISC_ERROR == 5)
  assert(T.GetCPUCount() >= 1 and type(T.GetCurrentId()) == "number" and T.IsMain() == true)
  assert(T.This() == nil, "the main thread")
  T.Sleep(1)
  for _, name in ipairs({"GetId", "GetPriority", "IsPaused", "Kill", "Pause", "Resume"}) do
    t.raises(function() T[name](nil) end, "Expected non-null object(SLB.wx.Thread) as first argument to method call")
  end
  t.raises(function() T.Sleep("x") end, "number expected")
  assert(not pcall(T), "no constructor")
  local P = wx.Process
  local p = assert(io.popen("echo $PPID"))
  local pid = tonumber(p:read("*l"))
  p:close()
  assert(P.Exists(pid) == true, "this process")
  for _, v in ipairs({0, -1, 2 ^ 31 - 2, "x"}) do
    assert(P.Exists(v) == false, "no process " .. tostring(v))
  end
end)

os.execute("rm -rf '" .. tmp .. "'")
t.done()
