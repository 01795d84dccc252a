-- SLB.wx configuration files, registry keys and regular expressions (beside Python's re), and
-- the free functions.
require "vyk_core"
local t = require "luacheck"
local wx = SLB.wx

local sh = require("testutil").sh

t.check("file configuration: reads, defaults, enumeration", function()
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write("top=1\n[g]\na=text\nn=42\nx=2.5\nb=1\n[g/sub]\nc=3\n")
  f:close()
  local c = wx.FileConfig("app", "vendor", path, "", wx.ConfigBase.USE_LOCAL_FILE)
  assert(c:GetAppName() == "app" and c:GetVendorName() == "vendor")
  assert(c:HasGroup("g") and c:HasEntry("top") and not c:HasEntry("none"))
  assert(c:Read("g/a") == "text" and c:ReadInt("g/n") == 42 and c:ReadNumber("g/x") == 2.5 and c:ReadBool("g/b") == true)
  assert(c:ReadNumber("none", 2.7) == 2, "default cut toward zero")
  assert(c:ReadInt("none") == nil and c:Read("none") == nil and c:Read("none", "d") == "d" and c:ReadBool("none", false) == false)
  assert(c:GetNumberOfGroups(true) == 2 and c:GetNumberOfEntries(false) == 1)
  c:SetPath("/g")
  assert(c:GetPath() == "/g")
  local names = {}
  for name in c:EnumEntries() do names[#names + 1] = name end
  table.sort(names)
  assert(table.concat(names, ",") == "a,b,n,x", table.concat(names, ","))
  local groups = {}
  for name in c:EnumGroups() do groups[#groups + 1] = name end
  assert(table.concat(groups, ",") == "sub")
  c:SetPath("/g/sub")
  local none = 0
  for _ in c:EnumGroups() do none = none + 1 end
  assert(none == 0, "no subgroups: the loop ends at once")
  c:SetPath("/")
  assert(c:Write("new/k", "v") and c:RenameGroup("new", "renamed") and c:Read("renamed/k") == "v")
  assert(c:Flush(false))
  assert(io.open(path):read("*a"):find("[renamed]", 1, true), "written")
  t.raises(function() return wx.ConfigBase.EnumEntries(5) end, "Invalid object for this method")
  os.remove(path)
  assert(wx.ConfigBase.USE_LOCAL_FILE == 1 and wx.ConfigBase.USE_SUBDIR == 16)
end)

t.check("the global configuration", function()
  local g = wx.ConfigBase.Get(true)
  assert(g and g:Write("vyk/test", "1") and wx.ConfigBase.Get(false):Read("vyk/test") == "1")
end)

t.check("registry keys", function()
  local k = wx.RegKey("HKLM\\SOFTWARE\\VykTest\\Key")
  assert(not k:Exists() and k:QueryValue("x") == nil and not k:SetValue("x", "y"), "a missing key")
  assert(k:Create(true) and k:Exists() and not k:Create(false) and k:IsOpened())
  assert(k:SetValue("s", "text") and k:SetValueInt("n", -5) and k:QueryValue("s") == "text" and k:QueryValueInt("n") == -5)
  assert(k:QueryValue("none") == nil and k:QueryValueInt("s") == nil and k:QueryValue("n") == nil)
  assert(k:HasValue("s") and k:HasValues() and not k:IsEmpty() and not k:HasSubKey("c"))
  assert(k:RenameValue("s", "t") and k:QueryValue("t") == "text" and not k:HasValue("s"))
  assert(k:GetName(true) == "HKLM\\SOFTWARE\\VykTest\\Key" and k:GetName(false) == "HKEY_LOCAL_MACHINE\\SOFTWARE\\VykTest\\Key")
  assert(wx.RegKey("HKLM\\SOFTWARE\\VykTest\\Key\\c"):Create(true) and k:HasSubKey("c"))
  assert(k:Rename("Moved") and k:GetName(true) == "HKLM\\SOFTWARE\\VykTest\\Moved" and k:QueryValue("t") == "text" and k:HasSubKey("c"))
  assert(not wx.RegKey("HKLM\\SOFTWARE\\VykTest\\Key"):Exists())
  assert(k:DeleteKey("c") and not k:HasSubKey("c") and k:DeleteValue("t") and not k:DeleteValue("t"))
  assert(k:Close() and not k:IsOpened())
  assert(not wx.RegKey("HKLM\\SOFTWARE"):DeleteSelf() and wx.RegKey("HKLM\\SOFTWARE"):Exists(), "keys below a root stay")
  assert(wx.RegKey("HKLM\\SOFTWARE\\VykTest"):DeleteSelf() and not k:Exists())
  assert(wx.RegKey("NOPE\\x"):Create(true) == false and wx.RegKey("NOPE\\x"):QueryValue("a") == nil)
  k:SetName("HKCU\\Software")
  assert(k:GetName(false) == "HKEY_CURRENT_USER\\Software")
  t.raises(function() return k:QueryValue() end, "String query name expected")
  t.raises(function() return k:QueryValueInt({}) end, "String query name expected")
  t.raises(function() return wx.RegKey.QueryValue(5, "x") end, "Invalid object for this method, wxRegKey expected")
end)

t.check("regular expressions beside Python's re", function()
  local E = wx.RegEx.RegEx
  -- pattern, flags, python pattern (POSIX classes spelt out), texts
  local cases = {
    { "^([[:digit:]]{1,3})[.]([[:digit:]]{1,3})[.]([[:digit:]]{1,3})[.]([[:digit:]]{1,3})$", 0,
      [[^([0-9]{1,3})[.]([0-9]{1,3})[.]([0-9]{1,3})[.]([0-9]{1,3})$]], { "10.0.0.1", "010.1.1.1", "1.2.3", "1000.1.1.1", "a.b.c.d" } },
    { "password[:=] *([^\n\r\t]*)", E.ICASE, [[(?i)password[:=] *([^\n\r\t]*)]], { "PassWord= x", "password:y", "pass: z", "token=1" } },
    { "(ab|cd)+e?$", 0, "(ab|cd)+e?$", { "xabcd", "abce", "ab\n", "zz" } },
    { "^b", E.NEWLINE, "(?m)^b", { "a\nb", "ab" } },
  }
  for _, c in ipairs(cases) do
    local re = wx.RegEx(c[1], c[2])
    assert(re:IsValid(), c[1])
    for _, text in ipairs(c[4]) do
      local py = sh(string.format("python3 -c 'import re,sys; print(bool(re.search(sys.argv[1], sys.argv[2])))' '%s' '%s'",
        c[3], text)):gsub("\n", "")
      t.ok(tostring(re:Matches(text, 0)) == py:lower(), c[1] .. " / " .. text .. ": " .. py)
    end
  end
  assert(not wx.RegEx("(", 0):IsValid() and not wx.RegEx("(", 0):Matches("(", 0), "a pattern that does not compile")
  assert(wx.RegEx("^a", 0):Matches("ab", 0) and not wx.RegEx("^a", 0):Matches("ab", E.NOTBOL))
  assert(wx.RegEx("b$", 0):Matches("ab", 0) and not wx.RegEx("b$", 0):Matches("ab", E.NOTEOL))
  assert(wx.RegEx("a+b", E.BASIC):Matches("a+b", 0) and not wx.RegEx("a+b", E.BASIC):Matches("aab", 0))
  assert(E.EXTENDED == 0 and E.BASIC == 2 and E.ICASE == 4 and E.NOSUB == 8 and E.NEWLINE == 16 and E.NOTBOL == 32 and E.NOTEOL == 64)
end)

t.check("free functions and os", function()
  assert(wx.GetProcessId() == tonumber(sh("echo $PPID")), "the process id")
  assert(type(wx.GetFullHostName()) == "string" and #wx.GetFullHostName() > 0)
  assert(wx.SetEnv("VYK_WX_TEST", "v1") and os.getenv("VYK_WX_TEST") == "v1")
  assert(not wx.SetEnv("A=B", "x") and not wx.SetEnv("", "x"))
  assert(wx.SysErrorMsg(2) == "No such file or directory" and type(wx.SysErrorMsg(0)) == "string" and type(wx.SysErrorCode()) == "number")
  assert(type(wx.os.UNIX_LINUX) == "userdata" and wx.os.UNIX_LINUX ~= wx.os.WINDOWS_NT)
  local n = 0
  for _ in pairs(wx.os) do n = n + 1 end
  assert(n == 18)
end)

t.done()
