-- SLB.diag.CoreDiagnostics: the package written into a zip stream, listed by unzip and by
-- Python's zipfile; the codes choose the parts; a saved crash is carried and consumed.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails
local wx = SLB.wx

local u = require "testutil"
local sh, read = u.sh, u.read
local function set(lines)
  local s = {}
  for line in lines:gmatch("[^\n]+") do s[line] = true end
  return s
end
local function names(s)
  local out = {}
  for k in pairs(s) do out[#out + 1] = k end
  table.sort(out)
  return table.concat(out, " ")
end

local work = dom0:Get("app.path.work")
local diag = work .. "/diag"
local dump = work .. ".platform/crash/vy_agent.dmp"
local tmp = work .. "/pkg"
os.execute("rm -rf '" .. diag .. "' '" .. tmp .. "' && mkdir -p '" .. tmp .. "'")

-- A crash an hour ago, recorded with its snapshot.
os.execute("mkdir -p '" .. work .. ".platform/crash' && echo dump > '" .. dump .. "' && touch -d '1 hour ago' '" .. dump .. "'")
SLB.diag.CheckForCrashAndSaveSnapshot(dom0)
check((read(diag .. "/lastCrash.ini") or ""):find("[Files]", 1, true), "crash record with its files")

-- Writes a package with the codes and returns the entry names, by unzip and by zipfile.
local function package(codes, file)
  local path = tmp .. "/" .. file
  local zip = wx.ZipOutputStream(path, 1000000, 6)
  check(SLB.diag.CoreDiagnostics(codes, zip) == true, "CoreDiagnostics returns true for " .. tostring(codes))
  zip:Close()
  local listed = set(sh("unzip -Z1 '" .. path .. "'"))
  local py = set(sh("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); " ..
                    "assert z.testzip() is None; print('\\n'.join(z.namelist()))\" '" .. path .. "'"))
  check(names(listed) == names(py), "unzip and zipfile agree: " .. names(listed) .. " / " .. names(py))
  return listed, path
end

local base = {"Snapshot/vyrconfig.p7", "logs/vyk.trace", "AgentThreads.txt"}

-- Every part: processes, event logs, the crash dump; the system report fails (no tool).
local all, allPath = package("proc,Sysi,DUMP,IDFL,SAPI", "all.zip")
for _, n in ipairs(base) do check(all[n], n .. " in the package: " .. names(all)) end
for _, n in ipairs({"RunningProcesses.xml", "Windows/Application-Log.xml", "Windows/Security-Log.xml",
                    "Windows/System-Log.xml", "CrashDump/vy_agent.dmp"}) do
  check(all[n], n .. " in the package: " .. names(all))
end
check(not all["Windows/msinfo.nfo"], "no system report without the tool")
for n in pairs(all) do check(not n:find("app.db.key", 1, true), "no database key") end
local threads = sh("unzip -p '" .. allPath .. "' AgentThreads.txt")
check(threads:sub(1, 36) == "vy_agent threads:\n-----------------\n", "thread list header: " .. threads)
local procs = sh("unzip -p '" .. allPath .. "' RunningProcesses.xml")
check(procs:find("runningProcess", 1, true) and procs:find("vy_agent", 1, true), "the process list names this agent")
check(sh("unzip -p '" .. allPath .. "' CrashDump/vy_agent.dmp") == "dump\n", "the dump file")

-- The package consumed the crash record: "time" stays, the files and the snapshot go.
local record = read(diag .. "/lastCrash.ini") or ""
check(record:find("time=", 1, true) and not record:find("[Files]", 1, true), "record consumed: " .. record)
check(read(diag .. "/vyrconfig.p7") == nil, "snapshot deleted")

-- The codes: empty and " PROC" give the base entries and the threads only.
for _, codes in ipairs({"", " PROC", "IDFL", false}) do
  local got = package(codes or nil, "few.zip")
  check(names(got) == "AgentThreads.txt logs/vyk.trace",
        "codes " .. tostring(codes) .. " give the base and the threads: " .. names(got))
end

-- A stream that fails: the collection stops after the base content and still returns true.
local bad = wx.ZipOutputStream(tmp .. "/no/such/bad.zip", 1000, 1)
check(SLB.diag.CoreDiagnostics("PROC,SYSI", bad) == true, "a failing stream ends the collection")
check(not bad:Close(), "the failed package does not close well")

-- No stream, no collection.
for _, stream in ipairs({false, "zip", wx.MemoryOutputStream()}) do
  raises("Expected (non-const) Object SLB.wx.ZipOutputStream", SLB.diag.CoreDiagnostics, "PROC", stream or nil)
end

test.done()
