-- SLB.hmd: the thirteen host-metadata queries from a script, each result's hash checked with
-- Python's hashlib over the records' texts, and the arguments every function refuses. Under
-- vy_agent and, after the host's start-up, in lua5.2.
local vyk = require "vyk_core"
local t = require "luacheck"
-- The host's start-up (in lua5.2 too): the queries of services and of the registry need it.
require("testutil").host()

local hmd = SLB.hmd
t.ok(type(hmd) == "table", "SLB.hmd exists")
t.ok(hmd.MAX_ARGS == 16, "MAX_ARGS is 16")

-- The texts a result's hash covers, in order: each record's type and identifier, then each
-- attribute's name and values.
local function composition(result)
    local parts = {}
    local records = result[1]
    for _, rec in ipairs(records) do
        parts[#parts + 1] = rec.attr.type or ""
        parts[#parts + 1] = rec.attr.identifier or ""
        for _, a in ipairs(rec[1]) do
            parts[#parts + 1] = a.attr.name or ""
            local v = a.attr.value or ""
            -- "value" joins the values with ","; the hash has them without separators.
            parts[#parts + 1] = (v:gsub(",", ""))
        end
    end
    return table.concat(parts)
end

local function python_sha1(bytes)
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:write(bytes)
    f:close()
    local p = assert(io.popen("python3 -c \"import hashlib,sys; d=hashlib.sha1(open(sys.argv[1],'rb').read()).digest(); " ..
        "print(':'.join('%02X' % b for b in d), end='')\" " .. path))
    local out = p:read("*a")
    p:close()
    os.remove(path)
    return out
end

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local calls = {
    { "GetDirectoryListing", true, here, "hmd_stock_test" },
    { "GetEnvironment", true, "PATH", "HOME" },
    { "GetFileContents", true, here .. "/hmd_stock_test.lua", "MAX_ARGS" },
    { "GetFileInfo", true, here .. "/hmd_stock_test.lua" },
    { "GetGroups", true },
    { "GetInstalledSoftware", true },
    { "GetListenPorts", true },
    { "GetRegistryKey", false, "HKLM" },
    { "GetRegistryValue", false, "HKLM", "nothing" },
    { "GetRunningProcesses", true, "timeout=-1" },
    { "GetServices", true },
    { "GetUsers", true },
    { "GetWmiData", true, "ROOT\\CIMV2", "select * from Win32_OperatingSystem" },
}
local answered, hashed = 0, 0
for _, c in ipairs(calls) do
    local name, must = c[1], c[2]
    local ok, result = hmd[name](table.unpack(c, 3))
    t.ok(ok == true or ok == false, name .. " answers true or false")
    if must then t.ok(ok, name .. " answers") end
    if ok then
        answered = answered + 1
        t.ok(result.tag == "HostMetaDataQueryResult", name .. " result tag")
        t.ok(result.attr.hashAlg == "SHA1", name .. " hashAlg")
        t.ok(tonumber(result.attr.commandVersion) >= 1, name .. " commandVersion")
        t.ok(result[1].tag == "HostMetaDatas", name .. " record list")
        -- Values with a comma inside cannot be told apart from two values in the table; such
        -- results are checked as far as the table shows them.
        local comma = false
        for _, rec in ipairs(result[1]) do
            for _, a in ipairs(rec[1]) do
                if a.attr.value and a.attr.value:find(",") then comma = true end
            end
        end
        if not comma then
            t.ok(python_sha1(composition(result)) == result.attr.hash, name .. " hash against hashlib")
            hashed = hashed + 1
        end
    else
        t.ok(result == nil, name .. " refusal is false alone")
    end
end
t.ok(answered >= 10, "the queries that must answer did")
t.ok(hashed >= 6, "most answers checked against hashlib (" .. hashed .. ")")
print("answered " .. answered .. ", hashes checked " .. hashed)

-- An empty answer hashes the empty input.
local ok, empty = hmd.GetEnvironment("VYK_NO_SUCH_VARIABLE_SET")
t.ok(ok and #empty[1] == 0, "no records")
t.ok(empty.attr.hash == python_sha1(""), "the hash of nothing")

-- Numbers take their string form; arguments after MAX_ARGS are ignored.
local many = { "VYK_NO_SUCH_VARIABLE_SET" }
for i = 2, 16 do many[i] = "VYK_NONE_" .. i end
many[17] = {}   -- beyond MAX_ARGS: not even checked
ok = hmd.GetEnvironment(table.unpack(many, 1, 17))
t.ok(ok, "17 arguments behave as the first 16")
ok = hmd.GetRegistryValue("HKLM", 3)
t.ok(ok == true or ok == false, "a number argument")

-- Refused arguments raise the standard argument error; nothing native is made first.
for _, name in ipairs({ "GetDirectoryListing", "GetEnvironment", "GetFileContents", "GetFileInfo", "GetGroups",
    "GetInstalledSoftware", "GetListenPorts", "GetRegistryKey", "GetRegistryValue", "GetRunningProcesses",
    "GetServices", "GetUsers", "GetWmiData" }) do
    t.fails("bad argument #1", hmd[name], nil)
    t.fails("bad argument #2", hmd[name], "x", {})
    t.fails("bad argument #1", hmd[name], function() end)
end

-- Input the queries refuse: false, never a crash.
t.ok(hmd.GetRegistryValue("HKLM") == false, "a key alone")
t.ok(hmd.GetRegistryKey("HKLM\\No\\Such\\Key\\Here") == false, "a missing key")
t.ok(hmd.GetRegistryKey("not a hive") == false, "a path that does not parse")
ok = hmd.GetWmiData("ROOT\\CIMV2", "select from where")
t.ok(ok == true, "a WQL text that does not parse: a partial (empty) answer")
t.ok(hmd.GetWmiData("ROOT\\CIMV2", "select from where", "requiresAllSucceed") == false, "with requiresAllSucceed")
t.ok(hmd.GetWmiData("ROOT\\NOSUCH", "select * from X", "requiresAllSucceed") == false, "a namespace that does not exist")
local zero
ok, zero = hmd.GetRunningProcesses("timeout=0")
t.ok(ok and zero.attr.commandVersion == "2", "a deadline of zero still answers")
t.ok(hmd.GetInstalledSoftware("source=MSI") == false, "an unknown source")
-- Without a domain on the calling thread the owners cannot be named: said once per listing.
local u = require "testutil"
local bin = dom0:Get("app.path.bin")
if u.stockLoads(bin) then
  local out = u.sh(u.stockLua(bin, "require 'vyk_core'; assert(SLB.hmd.GetRunningProcesses()); assert(SLB.hmd.GetRunningProcesses())") .. " 2>&1")
  local _, n = out:gsub("failed to get current domain object", "")
  t.ok(n == 2, "one line per listing without a domain, got " .. n)
else
  print("skipped: lua5.2 cannot load this build's module")
end
t.done()
