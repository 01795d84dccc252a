-- The SLB.Dom members for statistics, plug-in folders and account names.
require "vyk_core"

local test = require "luacheck"
local check, raises = test.ok, test.fails

local d = SLB.Dom.New("accounts")

-- Statistics.
check(d:StatGet("n") == nil, "unknown counter is nil")
check(d:StatAdd("n") == true and d:StatGet("n") == 1, "StatAdd without a delta adds 1")
check(d:StatAdd("n", 4) and d:StatGet("n") == 5, "StatAdd adds")
check(d:StatAdd("n", -1) and d:StatGet("n") == 4, "a negative delta subtracts")
check(d:StatAdd("n", "2") and d:StatGet("n") == 6, "a numeric string is a delta")
check(d:StatAdd("n", {}) and d:StatGet("n") == 7, "anything else adds 1")
check(d:StatSet("m", 2 ^ 40) and d:StatGet("m") == 2 ^ 40, "StatSet")
check(d:StatSet("z", -1) and d:StatGet("z") == 2 ^ 64, "counters are unsigned")
local all = d:StatGetAll()
check(all.n == 7 and all.m == 2 ^ 40 and all.z == 2 ^ 64, "StatGetAll")
check(d:StatClear("n") == true and d:StatGet("n") == nil, "StatClear removes")
check(d:StatClear("never") == true, "StatClear of an unknown name")
check(SLB.Dom.New("other"):StatGet("m") == nil, "counters belong to their domain")
raises("Dom object expected", d.StatGet, "x", "n")
raises("string expected", d.StatGet, d, nil)
raises("number expected", d.StatSet, d, "n")
raises("without NUL bytes", d.StatAdd, d, "a\0b")
raises("UTF-8 text expected", d.StatAdd, d, "\255")

-- Plug-in folders.
local work = dom0:Get("app.path.work")
d:Set("app.path.work", work)
check(d:GetPluginWorkdir("diag") == work .. "/diag", "GetPluginWorkdir")
check(d:GetPluginFile("diag", "x.log") == work .. "/diag/x.log", "GetPluginFile")
for _, bad in ipairs({ "..", ".", "", "a/b", "/etc", "..\\x", "a\0b" }) do
  raises("bad argument #2", d.GetPluginWorkdir, d, bad)
  raises("bad argument #3", d.GetPluginFile, d, "diag", bad)
end
d:SetNil("app.path.work")
raises("\"app.path.work\" is not set", d.GetPluginWorkdir, d, "diag")
raises("\"app.path.work\" is not set", d.GetPluginFile, d, "diag", "x.log")

-- Account names, compared with getent.
local function getent(db, id)
  local p = io.popen("getent " .. db .. " " .. id)
  local line = p:read("*l")
  p:close()
  return line and line:match("^([^:]*)")
end
local uid = tonumber(io.popen("id -u"):read("*l"))
local gid = tonumber(io.popen("id -g"):read("*l"))
local user = d:LookupUserId("/tmp", "S-1-22-1-" .. uid)
check(user and user:match("\\(.*)$") == getent("passwd", uid), "LookupUserId agrees with getent")
local group = d:LookupGroupId("/tmp", "S-1-22-2-" .. gid)
check(group and group:match("\\(.*)$") == getent("group", gid), "LookupGroupId agrees with getent")
check(select("#", d:LookupUserId("/tmp", "S-1-22-1-3999999999")) == 0, "unknown id: no value")
check(select("#", d:LookupUserId("/tmp", "no sid")) == 0, "not a SID: no value")
check(select("#", d:LookupUserId("/tmp")) == 0, "nil is the empty id")
check(select("#", d:LookupGroupId("\\\\server\\share\\f", "S-1-22-2-3999999999")) == 0, "no remote lookup")
raises("bad argument #2", d.LookupUserId, d, nil, "S-1-22-1-0")
raises("without NUL bytes", d.LookupUserId, d, "/tmp", "S-1-22-1-0\0")
raises("UTF-8 text expected", d.LookupGroupId, d, "\200", "S-1-22-2-0")

-- Seeding.
d:LookupUserCacheSet({ ["S-1-5-21-9-1001"] = "CORP\\ann", ["S-1-22-1-" .. uid] = "not me", [7] = 8 })
check(d:LookupUserId("/tmp", "S-1-5-21-9-1001") == "CORP\\ann", "seeded id")
check(d:LookupUserId("/tmp", "S-1-22-1-" .. uid) == user, "an id with an entry stays unchanged")
check(d:LookupUserId("/tmp", 7) == "8", "numbers as text")
d:LookupGroupCacheSet({ ["S-1-5-32-545"] = "BUILTIN\\Users" })
check(d:LookupGroupId("/tmp", "S-1-5-32-545") == "BUILTIN\\Users", "seeded group")
check(d:LookupUserId("/tmp", "S-1-5-32-545") == nil, "the caches are separate")
raises("table expected", d.LookupUserCacheSet, d, "x")
raises("without NUL bytes", d.LookupUserCacheSet, d, { ["S-1-5-21-9-1002"] = "a\0b" })
raises("UTF-8 ids and names expected", d.LookupGroupCacheSet, d, { ["\255"] = "x" })
check(d:LookupUserId("/tmp", "S-1-5-21-9-1002") == nil, "a refused table adds nothing")

-- File security.
local path = os.tmpname()
os.execute("chmod 640 " .. path)
local r = { d:FileGetSecurityInfo(path) }
check(#r == 6, "six results")
check(r[1] == "S-1-22-1-" .. uid and r[2] == user, "owner")
check(r[3] == "S-1-22-2-" .. gid and r[4] == group, "group")
check(r[5] == "D:(A;;FRFW;;;S-1-22-1-" .. uid .. ")(A;;FR;;;S-1-22-2-" .. gid .. ")", "descriptor text")
check(r[6] == "", "sixth result empty")
os.remove(path)
check(select("#", d:FileGetSecurityInfo(path)) == 0, "missing file: no value")
raises("string expected", d.FileGetSecurityInfo, d)
raises("without NUL bytes", d.FileGetSecurityInfo, d, "/tmp\0/x")

SLB.Dom.Delete("accounts")
SLB.Dom.Delete("other")
test.done()
