-- "SLB.unzip" and "SLB.zip": archives we write are read by unzip and Python's zipfile, archives
-- Python writes are extracted with the entry callback, and hostile archives are refused.
local vyk = require "vyk_core"
local t = require "luacheck"
local lfs = require "lfs"
local Unzip, Zip = vyk.unzip.Unzip, vyk.zip.Zip

local tu = require "testutil"
local read, write = tu.read, tu.write
local dir = tu.tempdir("vyk_archive")

local function run(cmd)
  local p = assert(io.popen(cmd .. " 2>&1"))
  local out = p:read("*a")
  local ok = p:close()
  return out, ok
end
local function python(script)
  local f = assert(io.open(dir .. "/script.py", "w"))
  f:write("import sys, zipfile, os, stat\n", script)
  f:close()
  return run("python3 '" .. dir .. "/script.py'")
end

-- ---- Zip: a tree and a single file, read by the peers ----
local tree = dir .. "/tree"
lfs.mkdir(tree)
lfs.mkdir(tree .. "/sub")
lfs.mkdir(tree .. "/sub/deeper")
local files = {
  ["a.txt"] = "alpha\n",
  ["sub/b.bin"] = string.rep("\0\1\2\255", 5000),
  ["sub/deeper/c d.txt"] = string.rep("compressible ", 1000),
  ["sub/\195\169t\195\169.txt"] = "utf-8 name",
}
for name, text in pairs(files) do write(tree .. "/" .. name, text) end

t.ok(Zip(dir .. "/tree.zip", tree) == true, "zip of a folder")
local listing = run("unzip -l '" .. dir .. "/tree.zip'")
for name in pairs(files) do
  t.ok(listing:find(name, 1, true), "unzip -l lists " .. name .. ":\n" .. listing)
end
local out = python([[
z = zipfile.ZipFile(sys.argv[0].replace("script.py", "tree.zip"))
assert z.testzip() is None
for n in sorted(z.namelist()): print(n, len(z.read(n)))
]])
for name, text in pairs(files) do
  t.ok(out:find(name .. " " .. #text, 1, true), "python reads " .. name .. ":\n" .. out)
end

t.ok(Zip(dir .. "/one.zip", tree .. "/sub/b.bin") == true, "zip of one file")
out = python([[
z = zipfile.ZipFile(sys.argv[0].replace("script.py", "one.zip"))
print(z.namelist(), len(z.read("b.bin")))
]])
t.ok(out:find("['b.bin'] 20000", 1, true), "the one file alone: " .. out)

-- Failures are false, never a crash: a source that is not there, an empty source, a zip that
-- cannot be written or fails mid-write.
for _, case in ipairs({
  { dir .. "/missing.zip", dir .. "/no-such-source" },
  { dir .. "/empty.zip", "" },
  { dir .. "/no/such/folder/x.zip", tree },
  { "/dev/full", tree },
  { dir .. "/nul.zip", tree .. "\0/sub" },
}) do
  t.ok(Zip(case[1], case[2]) == false, "Zip fails for " .. case[1] .. " <- " .. case[2])
end
-- A write that fails part way (the file-size limit of a child process): false, the archive
-- that was there stays as it was, nothing partial is left.
-- (Only where the stock interpreter can load the library: not in the sanitizer build.)
local so = package.searchpath("vyk_core", package.cpath)
local probe = so and run(string.format("lua5.2 -e \"package.cpath = '%s'; require 'vyk_core' print('loaded')\"",
  (so:gsub("vyk_core%.so$", "?.so"))))
if probe and probe:find("^loaded") then
  write(dir .. "/big.bin", assert(io.open("/dev/urandom", "rb")):read(400000))
  write(dir .. "/limited.zip", "previous archive")
  write(dir .. "/child.lua", string.format(
    "package.cpath = %q; local v = require 'vyk_core'; print('result', v.zip.Zip(%q, %q))",
    (so:gsub("vyk_core%.so$", "?.so")), dir .. "/limited.zip", dir .. "/big.bin"))
  out = run("sh -c \"trap '' XFSZ; ulimit -f 100; exec lua5.2 '" .. dir .. "/child.lua'\"")
  t.ok(out:find("result\tfalse", 1, true), "a failing write gives false: " .. out)
  t.ok(read(dir .. "/limited.zip") == "previous archive", "the previous archive is kept")
  t.ok(not run("ls '" .. dir .. "'"):find("limited.zip.new", 1, true), "no partial archive")
else
  print("skipped: the failing write in a child interpreter (the library does not load in lua5.2 here)")
end
t.fails("bad argument #1", Zip, nil, tree)
t.fails("bad argument #2", Zip, dir .. "/x.zip", {})

-- ---- Unzip without and with the callback ----
local dest = dir .. "/out"
t.ok(Unzip(dir .. "/tree.zip", dest) == true, "unzip without callback")
for name, text in pairs(files) do t.ok(read(dest .. "/" .. name) == text, "extracted " .. name) end

-- Python's archive with an entry comment, an extra field and a text flag.
out = python([[
path = sys.argv[0].replace("script.py", "py.zip")
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    i = zipfile.ZipInfo("dir/first.txt", (2020, 5, 17, 10, 20, 30))
    i.comment = b"first comment"
    i.extra = b"\x99\x99\x03\x00abc"
    i.internal_attr = 1
    i.external_attr = 0o640 << 16
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, "first text\n" * 50)
    z.writestr("second.bin", bytes(range(256)) * 4, compress_type=zipfile.ZIP_STORED)
    z.writestr("third.txt", "third")
    for i in z.infolist(): print(i.filename, i.CRC, i.compress_size)
]])
local crcs = {}
for name, crc, csize in out:gmatch("(%S+) (%d+) (%d+)") do crcs[name] = { tonumber(crc), tonumber(csize) } end
t.ok(crcs["second.bin"], "python wrote the archive: " .. out)

local calls, user = {}, { "the user value" }
local dest2 = dir .. "/out2"
t.ok(Unzip(dir .. "/py.zip", dest2, function(entry, u)
  calls[#calls + 1] = entry or "none"
  t.ok(u == user, "the user value reaches the callback")
  return true
end, user) == true, "unzip with callback")
t.ok(#calls == 4 and calls[1] == "none", "asked before the archive, then per entry: " .. #calls)
local first, second = calls[2], calls[3]
t.ok(first.internalName == "dir/first.txt" and first.name == "dir/first.txt", "names " .. first.internalName)
t.ok(first.target == dest2 .. "/dir/first.txt", "target " .. first.target)
t.ok(first.size == 550 and first.compressedSize == crcs["dir/first.txt"][2], "sizes")
t.ok(first.crc == crcs["dir/first.txt"][1] and second.crc == crcs["second.bin"][1], "crc")
t.ok(first.method == 8 and second.method == 0, "methods")
t.ok(first.isText == true and second.isText == false, "text flag")
t.ok(first.comment == "first comment" and second.comment == "", "comment '" .. first.comment .. "'")
t.ok(first.extra == "\x99\x99\x03\x00abc" and second.extra == nil, "central extra field")
t.ok(first.localExtra == "\x99\x99\x03\x00abc" and second.localExtra == nil, "local extra field")
t.ok(first.systemMadeBy == 3 and first.externalAttributes == (0x1A0 * 65536) and first.mode == 416,
  "made by, attributes, mode " .. first.mode)
local expected = os.time({ year = 2020, month = 5, day = 17, hour = 10, min = 20, sec = 30 }) * 1000
t.ok(first.lastModified == expected, "lastModified " .. first.lastModified .. " vs " .. expected)
t.ok(type(first.flags) == "number", "flags")
t.ok(read(dest2 .. "/dir/first.txt") == string.rep("first text\n", 50), "first extracted")

-- false for the archive: nothing extracted, false
local n = 0
local dest4 = dir .. "/out4"
t.ok(Unzip(dir .. "/py.zip", dest4, function() n = n + 1; return false end) == false and n == 1,
  "refusing the archive")
t.ok(lfs.attributes(dest4) == nil, "nothing extracted")

-- an error for one entry skips it; the others go on; nil and false skip too
local dest5 = dir .. "/out5"
t.ok(Unzip(dir .. "/py.zip", dest5, function(entry)
  if entry and entry.internalName == "second.bin" then error("no second") end
  if entry and entry.internalName == "third.txt" then return nil end
  return 1
end) == true, "errors skip the entry")
t.ok(read(dest5 .. "/dir/first.txt") and not read(dest5 .. "/second.bin") and not read(dest5 .. "/third.txt"),
  "only the first entry")

-- a file already there with the same size and CRC-32 is not written again; still asked
local before = lfs.attributes(dest5 .. "/dir/first.txt", "ino")
local asked = 0
t.ok(Unzip(dir .. "/py.zip", dest5, function(entry) if entry then asked = asked + 1 end return true end) == true, "")
t.ok(asked == 3 and lfs.attributes(dest5 .. "/dir/first.txt", "ino") == before, "left alone, asked " .. asked)
write(dest5 .. "/dir/first.txt", "changed")
t.ok(Unzip(dir .. "/py.zip", dest5) == true and read(dest5 .. "/dir/first.txt") == string.rep("first text\n", 50),
  "a changed file is replaced")

-- a callback that collects, raises tables and makes finalisers raise: entries skipped, no crash
local armed = true
local boom = { __gc = function() if armed then error("gc boom") end end }
local dest7 = dir .. "/out7"
local k = 0
local reached = {}
local okStress, result = pcall(Unzip, dir .. "/py.zip", dest7, function(entry, u)
  k = k + 1
  for _ = 1, 50 do setmetatable({}, boom) end
  pcall(collectgarbage)
  if entry and entry.internalName == "third.txt" then error(setmetatable({}, boom)) end
  local answer = coroutine.running() and true
  if entry then reached[entry.internalName] = true end
  return answer
end, setmetatable({}, boom))
armed = false
-- (A finaliser may raise from any allocation of the callback, outside its pcall: that call then
-- fails like any failing callback, and the archive is abandoned there.)
local whole = okStress and result == true
t.ok(not okStress or result == false or (k == 4 and result == true), "stressed callback: " .. k .. " " .. tostring(result))
t.ok(not whole or not reached["second.bin"] or read(dest7 .. "/second.bin"), "stressed entries")
t.ok(not read(dest7 .. "/third.txt"), "the entry whose call raised is not written")
-- an error in the call before the archive abandons it
k = 0
t.ok(Unzip(dir .. "/py.zip", dir .. "/out8", function() k = k + 1; error("no") end) == false and k == 1, "error first")
collectgarbage()

-- argument checks
t.fails("bad argument #3", Unzip, dir .. "/py.zip", dest, 42)
t.fails("bad argument #3", Unzip, dir .. "/py.zip", dest, {})
t.fails("bad argument #1", Unzip, nil, dest)
t.fails("bad argument #2", Unzip, dir .. "/py.zip", {})
t.ok(Unzip(dir .. "/py.zip", dir .. "/out6", nil, "ignored") == true, "nil callback extracts all")

-- ---- hostile and damaged archives ----
out = python([[
path = sys.argv[0].replace("script.py", "")
with zipfile.ZipFile(path + "hostile.zip", "w") as z:
    z.writestr("../escaped.txt", "out")
    z.writestr("a/../../escaped2.txt", "out")
    z.writestr("/tmp/vyk_archive_absolute.txt", "abs")
    i = zipfile.ZipInfo("link")
    i.create_system = 3
    i.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(i, "/etc/passwd")
    i = zipfile.ZipInfo("setid.sh")
    i.create_system = 3
    i.external_attr = (stat.S_IFREG | 0o6755) << 16
    z.writestr(i, "#!/bin/sh\n")
    z.writestr("good.txt", "good")
data = open(path + "py.zip", "rb").read()
open(path + "truncated.zip", "wb").write(data[: len(data) // 2])
open(path + "garbage.zip", "wb").write(os.urandom(3000))
open(path + "empty.zip", "wb").write(b"")
print("made")
]])
t.ok(out:find("made"), out)
local hostile = dir .. "/hostile/inner"
local seen = {}
t.ok(Unzip(dir .. "/hostile.zip", hostile, function(entry)
  if entry then seen[#seen + 1] = entry.internalName end
  return true
end) == false, "hostile archive: false")
t.ok(read(dir .. "/hostile/escaped.txt") == nil and read(dir .. "/escaped2.txt") == nil and read(dir .. "/escaped.txt") == nil,
  "nothing outside the folder")
t.ok(read("/tmp/vyk_archive_absolute.txt") == nil, "no absolute name written")
t.ok(lfs.symlinkattributes(hostile .. "/link") == nil, "no link made")
t.ok(read(hostile .. "/good.txt") == "good", "the good entry is extracted")
local mode = run("stat -c %a '" .. hostile .. "/setid.sh'")
t.ok(mode:match("^%d+") and not mode:match("^[1-7]%d%d%d"), "no set-id bits: " .. mode)
for _, name in ipairs(seen) do
  t.ok(not name:find("escaped", 1, true) and name ~= "link", "refused entries are not offered: " .. name)
end

for _, name in ipairs({ "truncated.zip", "garbage.zip", "empty.zip", "missing.zip" }) do
  t.ok(Unzip(dir .. "/" .. name, dir .. "/bad", function() return true end) == false, "refused: " .. name)
end
t.ok(Unzip(dir .. "/py.zip\0.x", dir .. "/nul") == false, "a NUL in the path")
t.ok(Unzip(dir .. "/tree.zip", "/dev/null/x") == false, "a destination that cannot be made")

os.execute("rm -rf '" .. dir .. "'")
t.done()
