-- SLB.sys.windows: performance counters, service handles, events, privileges, delete at
-- reboot, elevation and the constants.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails
local win = SLB.sys.windows

local sh = require("testutil").out

-- Performance counters: one call, one pair of samples for every path.
local paths = { "\\Memory\\Pages/sec", "\\Processor(_Total)\\% Processor Time", "\\Memroy\\Pages/sec",
                "\\Process(*)\\ID Process", 42, true }
local r = win.GetPerformanceCounter(paths)
local pages = r["\\Memory\\Pages/sec"][""]
check(type(pages) == "number" and pages >= 0, "a rate counter is a number")
local cpu = r["\\Processor(_Total)\\% Processor Time"]._Total
check(cpu and cpu == math.floor(cpu) and cpu >= 0 and cpu <= 100, "a percentage read as an integer")
check(next(r["\\Memroy\\Pages/sec"]) == nil, "a misspelt path stands with an empty table")
check(next(r["42"]) == nil and next(r[""]) == nil, "a number becomes its text, other values an empty path")
local mypid = tonumber(io.open("/proc/self/stat"):read("*a"):match("^(%d+)"))
check(r["\\Process(*)\\ID Process"].vy_agent ~= nil, "this program is among the processes")
check(sh("ps -o comm= -p " .. mypid) == "vy_agent", "ps agrees on its name")
local empty = win.GetPerformanceCounter({})
check(next(empty) == nil, "an empty table gives an empty result")
raises("table expected", win.GetPerformanceCounter, "x")
raises("table expected", win.GetPerformanceCounter)

-- Constants.
check(win.SC_MANAGER_ALL_ACCESS == 983103 and win.SERVICE_ALL_ACCESS == 983551 and win.SERVICE_STATE_ALL == 3
      and win.SERVICE_CONTROL_NETBINDDISABLE == 10 and win.SERVICE_USER_DEFINED_CONTROL == 256, "numbers")
check(win.SERVICES_ACTIVE_DATABASE == "ServicesActive" and win.SERVICES_FAILED_DATABASE == "ServicesFailed", "texts")
check(win.VYK_REGISTRY_KEY == "HKLM\\SOFTWARE\\Kestrova\\Caldrin Agent"
      and win.SELF_PROTECT_REGISTRY_VALUE == "Self Protect", "registry names")

-- Services: the file-backed table below the platform root (systemd does not run here, or the
-- test would be using a table the machine really has).
local root = dom0:Get("app.path.work") .. ".platform"
local systemd = io.open("/run/systemd/system") ~= nil
if systemd then
  print("skipping the service-table checks: systemd runs here and owns the services")
else
  local f = assert(io.open(root .. "/services.json", "wb"))
  f:write([[{ "services": [
    { "name": "base", "displayName": "Base service", "state": 1, "controlsAccepted": 3 },
    { "name": "mid", "displayName": "Middle", "state": 1, "dependencies": ["base"] },
    { "name": "top", "state": 1, "dependencies": ["mid"] },
    { "name": "off", "state": 1, "startType": 4 },
    { "name": "locked", "state": 4, "openError": 5 } ] }]])
  f:close()

  local scm = assert(win.OpenSCManager())
  check(getmetatable(scm).__index == getmetatable(scm), "metatable is its own index")
  local nope, code, text = scm:OpenService("no such service", win.SERVICE_ALL_ACCESS)
  check(nope == nil and code == 1060 and text:find("does not exist"), "missing service: 1060")
  nope, code = scm:OpenService("locked", win.SERVICE_ALL_ACCESS)
  check(nope == nil and code == 5, "a service that may not be opened")
  raises("string expected", scm.OpenService, scm)
  local base = assert(scm:OpenService("base", win.SERVICE_ALL_ACCESS))
  raises("SC_HANDLE_SCM", scm.OpenService, base, "x")

  local st = assert(base:QueryStatus())
  local n = 0
  for _ in pairs(st) do n = n + 1 end
  check(n == 9 and st.currentState == win.SERVICE_STOPPED and st.processId == 0, "nine fields, stopped")
  local top = assert(scm:OpenService("top", win.SERVICE_ALL_ACCESS))
  local args = {}
  for i = 1, 130 do args[i] = "arg" .. i end
  check(top:Start(table.unpack(args)) == true, "start with 130 arguments")
  check(base:QueryStatus().currentState == win.SERVICE_RUNNING, "its dependencies started first")
  nope, code = top:Start()
  check(nope == nil and code == 1056, "already running")

  local deps = assert(base:EnumDependentServices(win.SERVICE_STATE_ALL))
  check(#deps == 2 and deps[1].serviceName == "mid" and deps[1].displayName == "Middle"
        and deps[2].serviceName == "top" and deps[2].displayName == "top", "dependents in order")
  n = 0
  for _ in pairs(deps[1].status) do n = n + 1 end
  check(n == 7 and deps[1].status.currentState == win.SERVICE_RUNNING, "dependent status has seven fields")
  check(#assert(base:EnumDependentServices(win.SERVICE_INACTIVE)) == 0, "none inactive")
  check(#assert(top:EnumDependentServices(win.SERVICE_STATE_ALL)) == 0, "nothing depends on top")

  nope, code = base:Control(win.SERVICE_CONTROL_STOP)
  check(nope == nil and code == 1051, "dependents still run")
  local s2 = assert(base:Control(win.SERVICE_CONTROL_PAUSE))
  n = 0
  for _ in pairs(s2) do n = n + 1 end
  check(n == 7 and s2.currentState == win.SERVICE_PAUSED, "paused, seven fields")
  check(assert(base:Control(win.SERVICE_CONTROL_CONTINUE)).currentState == win.SERVICE_RUNNING, "continued")
  nope, code = top:Control(win.SERVICE_CONTROL_PAUSE)
  check(nope == nil and code == 1052, "top does not accept pause")
  for _, c in ipairs({ win.SERVICE_CONTROL_PARAMCHANGE, win.SERVICE_CONTROL_NETBINDADD, 200 }) do
    nope, code = top:Control(c)
    check(nope == nil and code == 1052, "control " .. c .. " cannot be passed on")
  end
  check(assert(top:Control(win.SERVICE_CONTROL_STOP)).currentState == win.SERVICE_STOPPED, "top stopped")
  nope, code = top:Control(win.SERVICE_CONTROL_INTERROGATE)
  check(nope == nil and code == 1062, "not active")
  local file = io.open(root .. "/services.json"):read("*a")
  check(file:find('"name":%s*"top",%s*"state":%s*1') ~= nil, "the table file holds the new state")

  local off = assert(scm:OpenService("off", win.SERVICE_ALL_ACCESS))
  nope, code = off:Start()
  check(nope == nil and code == 1058, "disabled")
  local ro = assert(scm:OpenService("mid", win.SERVICE_QUERY_STATUS))
  nope, code = ro:Control(win.SERVICE_CONTROL_STOP)
  check(nope == nil and code == 5, "no stop right")
  nope, code = ro:Start()
  check(nope == nil and code == 5, "no start right")
  check(ro:QueryStatus().currentState == win.SERVICE_RUNNING, "query right")

  check(base:Close() == nil and base:Close() == nil, "closing twice returns nothing")
  nope, code = base:QueryStatus()
  check(nope == nil and code == 6, "a closed handle")
  scm:Close()
  nope, code = win.OpenSCManager("some-other-host.invalid")
  check(nope == nil and code == 1722, "only this machine")
  nope, code = win.OpenSCManager(nil, "ServicesFailed")
  check(nope == nil and code == 1065, "only the active database")
  check(win.OpenSCManager("", "") ~= nil, "empty names mean the local manager")
end

-- Events by number.
nope, code = win.SetEvent(987654)
check(nope == nil and code == 6, "an unknown event number")
raises("number expected", win.SetEvent)
local stopEvent = dom0:Get("app.windows.service.stopEvent")
check(type(stopEvent) == "number", "the host's stop event number")

-- Privileges of the calling thread.
local ok, code2, text2 = win.PrivilegeEnable("SeNoSuchPrivilege")
check(ok == nil and code2 == 1313 and text2 == "A specified privilege does not exist.", "unknown privilege")
check(win.PrivilegeEnable("SeChangeNotifyPrivilege") == true, "always held")
if win.IsCurrentProcessElevated() then
  check(win.PrivilegeDisable("SeDebugPrivilege") == true and win.PrivilegeEnable("SeDebugPrivilege") == true,
        "root may drop and take back the debug privilege")
else
  ok, code2 = win.PrivilegeEnable("SeDebugPrivilege")
  check(ok == nil and code2 == 1300, "not held")
end
check(win.IsCurrentProcessElevated() == (sh("id -u") == "0"), "elevated exactly for root")
check(win.GetCurrentProcessId() == mypid, "own pid")

-- Deletion at the next restart, recorded in the registry.
local dir = dom0:Get("app.path.work") .. "/reboot"
os.execute("rm -rf '" .. dir .. "' && mkdir -p '" .. dir .. "/folder' && echo x > '" .. dir .. "/file'")
nope, code, text = win.DeleteOnReboot(dir .. "/missing", false)
check(nope == nil and code == 3 and text ~= "", "missing path: 3")
nope, code = win.DeleteOnReboot(dir .. "/file/", false)
check(nope == nil and code == 3, "a file named as a folder")
check(win.DeleteOnReboot(dir .. "/file", false) == true, "file scheduled")
check(win.DeleteOnReboot(dir .. "/folder/", true) == true, "folder renamed and scheduled")
check(sh("ls '" .. dir .. "'") == "file\nfolder.old", "the folder now has its .old name")
local reg = io.open(root .. "/registry.json"):read("*a")
check(reg:find('"PendingFileRenameOperations"', 1, true), "recorded")
check(reg:find('"' .. dir .. '/file", "", "' .. dir .. '/folder.old/", ""', 1, true) ~= nil,
      "pairs of path and empty text")
raises("string expected", win.DeleteOnReboot)

-- Last: the host's own stop event, set by its number (the script is done anyway).
check(win.SetEvent(stopEvent) == true, "a known event is set")

test.done()
