-- SLB.sys program execution and process lookups, SLB.sys.windows process counts, and the boot and
-- install times: arguments reach the program unchanged (no shell), exit codes, a program that
-- never ends killed by id, lookups by image path checked against ps and /proc.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails
local sys, win = SLB.sys, SLB.sys.windows

local tu = require "testutil"
local sh, exists = tu.out, tu.exists
local function gone(pid)
  for _ = 1, 500 do
    if not exists("/proc/" .. pid .. "/stat") then return true end
    os.execute("sleep 0.02")
  end
  return false
end

local dir = sh("mktemp -d")
check(dir ~= "" and exists(dir), "a work folder")
local mypid = tonumber(io.open("/proc/self/stat"):read("*a"):match("^(%d+)"))
local python = sh("command -v python3")
local marker = dir .. "/marker"

-- Execute: program, argument text -> ok, output, error code, error text.
local argsEcho = '-c "import sys,json; print(json.dumps(sys.argv[1:]))" '
local cases = {
  { name = "shell characters arrive as they are", program = python,
    args = argsEcho .. '"a;b" "c|d" "$(touch ' .. marker .. ')" `touch ' .. marker .. '` "x && y" > ' .. marker,
    ok = true, out = '["a;b", "c|d", "$(touch ' .. marker .. ')", "`touch", "' .. marker .. '`", "x && y", ">", "' .. marker .. '"]\n' },
  { name = "quotes by the command-line rules", program = python,
    args = argsEcho .. [["say \"hi\"" 'single' "" a\\b "tab	in" \\"x"]],
    ok = true, out = [=[["say \"hi\"", "'single'", "", "a\\\\b", "tab\tin", "\\x"]]=] .. "\n" },
  { name = "no arguments at all", program = "/bin/echo", args = "", ok = true, out = "\n" },
  { name = "standard output and error both captured", program = "/bin/sh",
    args = '-c "echo out; echo err 1>&2"', ok = true, out = "out\nerr\n" },
  { name = "a non-zero exit is false without an error", program = "/bin/sh",
    args = '-c "echo three; exit 3"', ok = false, out = "three\n", code = 0, text = "" },
  { name = "ended by a signal", program = "/bin/sh", args = '-c "kill -9 $$"', ok = false, out = "", code = 0, text = "" },
  { name = "a character split across two writes stays whole", program = python,
    args = [[-c "import sys,time; o=sys.stdout.buffer; o.write(b'\xc3'); o.flush(); time.sleep(0.2); o.write(b'\xa9!'); o.flush()"]],
    ok = true, out = "\195\169!" },
  { name = "a missing program", program = dir .. "/no such program", args = "x", ok = false, out = "", code = 2,
    text = "CreateProcess('" .. dir .. "/no such program') failed" },
}
for _, c in ipairs(cases) do
  local ok, out, code, text = sys.Execute(c.program, c.args)
  check(ok == c.ok, c.name .. ": ok " .. tostring(ok) .. " " .. tostring(text))
  check(out == c.out, c.name .. ": output " .. string.format("%q", tostring(out)))
  check(type(code) == "number" and code == (c.code or 0), c.name .. ": code " .. tostring(code))
  check(type(text) == "string" and text:sub(1, #(c.text or "")) == (c.text or ""), c.name .. ": text " .. tostring(text))
end
check(not exists(marker), "no shell ran the arguments")
check(select("#", sys.Execute("/bin/true", "")) == 4, "four results")
check(sys.LWExecute == sys.Execute, "LWExecute is Execute")
local ok, out = sys.Execute("/bin/sh", '-c "echo $0 $1" "one two" three', "ignored", 4)
check(ok and out == "one two three\n", "further arguments are ignored: " .. out)
for _, c in ipairs({ { {}, "x", "#1" }, { "/bin/true", nil, "#2" }, { nil, "", "#1" }, { "/bin/true", true, "#2" } }) do
  raises("bad argument " .. c[3], sys.Execute, c[1], c[2])
end
raises("bad argument #1", sys.Execute)

-- A program that never ends, run under a name of its own (this run's alone): found by path,
-- counted, killed. Whatever fails, the sleepers do not outlive the test.
local name = "vyks" .. mypid
local sleeper = dir .. "/" .. name
os.execute("cp /bin/sleep '" .. sleeper .. "'")
local pids = { sys.AsyncExecute('"' .. sleeper .. '" 100000'), sys.AsyncExecute(sleeper .. " 100001") }
local function sleepers()
check(pids[1] > 0 and pids[2] > 0 and pids[1] ~= pids[2], "two sleepers started")
for _, pid in ipairs(pids) do
  for _ = 1, 500 do
    if sys.GetProcessPath(pid) == sleeper then break end
    os.execute("sleep 0.02")
  end
  check(sh("ps -o args= -p " .. pid):find(sleeper, 1, true) == 1, "ps shows the sleeper " .. pid)
end
table.sort(pids)

local all = sys.GetProcesses(sleeper)
check(type(all) == "table" and #all == 2, "both found")
local psPairs = {}
for line in sh("ps -eo pid=,ppid=,args= | grep -F '" .. sleeper .. "' | grep -v grep"):gmatch("[^\n]+") do
  local pid, ppid = line:match("^%s*(%d+)%s+(%d+)")
  psPairs[tonumber(pid)] = tonumber(ppid)
end
for i, rec in ipairs(all) do
  check(rec.pid == pids[i], "in id order: " .. rec.pid)
  check(psPairs[rec.pid] == rec.ppid and rec.ppid == mypid, "ppid as ps says: " .. rec.ppid)
end
local first = sys.GetProcess(sleeper)
check(first and first.pid == pids[1] and first.ppid == mypid, "GetProcess: the first in the order found")
check(sys.GetProcess(sleeper, 60000).pid == pids[1], "with a time-out")
check(sys.GetProcesses(sleeper, "soon")[2].pid == pids[2], "a time-out that is not a number means none")
check(sys.GetProcess(dir .. "/" .. name:upper()) == nil, "paths compare exactly")
check(sys.GetProcess(dir .. "/missing") == nil and sys.GetProcesses(dir .. "/missing") == nil, "nil when nothing runs it")
check(sys.GetProcess() == nil and sys.GetProcesses({}) == nil, "no path finds nothing")
check(sys.GetProcess(name) == nil and sys.GetProcesses(name) == nil, "the bare file name is no image path")
local me = sys.GetProcess(sys.GetProcessPath(mypid))
check(me and me.pid <= mypid, "this program found")

check(win.IsProcessRunning(name) == true, "running under its exact name")
check(win.IsProcessRunning(name:upper()) == false, "the exact name only")
check(win.GetProcessCount("VyKs" .. mypid) == 2, "counted ignoring case")
check(win.GetProcessCount("vyk-no-such") == 0 and win.IsProcessRunning("vyk-no-such") == false, "nothing of an unknown name")
raises("string expected", win.GetProcessCount)
raises("string expected", win.IsProcessRunning, {})

check(sys.KillProcess(pids[1]) == true, "KillProcess with one argument")
check(sys.KillProcess(pids[2], 9) == true, "KillProcess with an exit code")
check(gone(pids[1]) and gone(pids[2]), "both ended")
check(select("#", sys.KillProcess(pids[2], nil)) == 3, "nil stands for the default exit code")
check(not ("\n" .. sh("ps -eo args=")):find("\n" .. sleeper, 1, true), "ps no longer shows them")
check(sys.GetProcesses(sleeper) == nil and win.GetProcessCount(name) == 0, "no longer found")
for _, c in ipairs({ { pids[1] }, { 0 }, { -1 }, { 2 ^ 40 }, { "nonsense" } }) do
  local r, code, text = sys.KillProcess(c[1])
  check(r == false and code == 87 and type(text) == "string" and text ~= "", "KillProcess of " .. tostring(c[1]))
end
local r, code = sys.KillProcess()
check(r == false and code == 87, "no pid is no process")
end
local passed, problem = pcall(sleepers)
if not passed then
  for _, pid in ipairs(pids) do if pid > 0 then os.execute("kill -9 " .. pid .. " 2>/dev/null") end end
  error(problem, 0)
end
raises("bad argument #2", sys.KillProcess, 1, "fifteen")
raises("bad argument #1", sys.AsyncExecute)

-- Boot and install times, against /proc/stat.
local btime = tonumber(io.open("/proc/stat"):read("*a"):match("\nbtime (%d+)"))
local booted, bootMs = sys.GetLastBootTime()
check(booted == true and bootMs == btime * 1000, "boot time as /proc/stat says: " .. tostring(bootMs))
local installed, installMs = sys.GetSystemInstallTime()
check(installed == true and type(installMs) == "number" and installMs > 0 and installMs <= os.time() * 1000,
      "install time " .. tostring(installMs))

os.execute("rm -rf '" .. dir .. "'")
test.done()
