-- SLB.sys: pid files, a process's image path, uname, the processor count, the constants and the
-- crash handler of a crashing child, each checked against ps, uname, nproc or the record itself.
local vyk = require "vyk_core"
local test = require "luacheck"
local check, raises = test.ok, test.fails
local sys = SLB.sys

local tu = require "testutil"
local sh, read, write = tu.out, tu.read, tu.write

local work = dom0:Get("app.path.work")
local dir = work .. "/sys"
os.execute("rm -rf '" .. dir .. "' && mkdir -p '" .. dir .. "'")
local mypid = tonumber(read("/proc/self/stat"):match("^(%d+)"))

-- Constants.
check(sys.RebootReason.DRIVER_UPDATE == 0 and sys.RebootReason.AM_CLEANUP == 1 and sys.RebootReason.AM_MISC == 2
      and sys.RebootReason.AM_CLEANBOOT == 3, "RebootReason")
check(sys.NotificationSeverity.INFO == 0 and sys.NotificationSeverity.WARNING == 1
      and sys.NotificationSeverity.ERROR == 2, "NotificationSeverity")

-- Pid files.
local pidfile = dir .. "/agent.pid"
check(sys.WriteThisPidToFile(4242, pidfile) == true, "pid file written")
check(read(pidfile) == "4242\r\n", "four digits and CR LF")
check(sys.ReadPidFile(pidfile) == 4242, "read back")
check(sys.WritePidFile(pidfile) == true and sys.ReadPidFile(pidfile) == mypid, "own pid")
check(sys.WriteThisPidToFile(0, dir .. "/zero.pid") == true and read(dir .. "/zero.pid") == nil, "pid 0 writes nothing")
check(sys.WriteThisPidToFile(7, dir .. "/no/such/folder/x.pid") == false, "a file that cannot be written is false")
check(sh("ls -a '" .. dir .. "' | grep -c new || true") == "0", "no temporary file left")
for _, c in ipairs({ { "", 0 }, { "letters", 0 }, { "  \t\n17 and more", 17 }, { "-5", 0 },
                     { "99999999999", 0 }, { "12abc", 12 } }) do
  write(dir .. "/p", c[1])
  check(sys.ReadPidFile(dir .. "/p") == c[2], "ReadPidFile of '" .. c[1] .. "'")
end
check(sys.ReadPidFile(dir .. "/missing") == 0, "missing pid file")
-- Through a link: refused, the target untouched.
write(dir .. "/target", "keep")
os.execute("ln -s '" .. dir .. "/target' '" .. dir .. "/link.pid'")
check(sys.WriteThisPidToFile(55, dir .. "/link.pid") == false, "a link is not written through")
check(read(dir .. "/target") == "keep", "link target unchanged")
check(sh("readlink '" .. dir .. "/link.pid'") == dir .. "/target", "the link stays")
write(dir .. "/target", "31\r\n")
check(sys.ReadPidFile(dir .. "/link.pid") == 0, "a link is not read through")

-- Process functions against ps.
local exe = sys.GetProcessPath(mypid)
check(type(exe) == "string" and exe:match("/vy_agent$"), "own image path: " .. tostring(exe))
check(sh("ps -o comm= -p " .. mypid) == "vy_agent", "ps names the same program")
check(sys.GetCommandLine(mypid) == exe, "GetCommandLine gives the image path")
check(select("#", sys.GetCommandLine(2 ^ 31 - 2)) == 0, "no result at all for a missing process")
check(sys.GetProcessPath(2 ^ 31 - 2) == nil, "nil for a missing process")
raises("number expected", sys.GetProcessPath)

-- System facts against the system's own commands.
local u = sys.uname()
check(u.name == "Linux" and u.name == sh("uname -s"), "uname name")
check(u.release == sh("uname -r") and u.machine == sh("uname -m") and u.version == sh("uname -v"), "uname texts")
check(sys.GetNumberOfCores() == tonumber(sh("nproc --all")) or sys.GetNumberOfCores() == tonumber(sh("nproc")),
      "cores as nproc counts them")

-- Notifications: bad severities and reasons show nothing.
check(sys.ShowUserNotification(3, "x", "y") == false, "severity outside the table")
check(sys.ShowUserNotification(-1, "x", "y") == false, "negative severity")
sys.ShowRebootNotification(99)

-- A child that crashes through SLB.sys leaves a record and an event-log entry.
local child = dir .. "/child.lua"
local dump = dir .. "/dumps/child.dmp"
write(child, 'local vyk = require "vyk_core"\n' ..
  'SLB.sys.InitCrashHandler(arg[1], "vyk crash child", false)\n' ..
  'print(SLB.sys.CoreDump(arg[2]))\n' ..
  'io.stdout:flush()\n' ..
  'SLB.Crash()\n')
local croot = dir .. "/child.platform"
local cmd = string.format("ulimit -c 0; '%s' --work '%s/child' --platform-root '%s' --script '%s' -- '%s' '%s' 2>&1; echo status=$?",
  exe, dir, croot, child, dump, dir .. "/dumps/ondemand.dmp")
local out = sh(cmd)
check(out:find("Mini-dump written to " .. dir .. "/dumps/ondemand.dmp", 1, true), "on-demand text: " .. out)
check(out:find("Application crash dump written to " .. dump, 1, true), "debug line")
check(out:find("status=134", 1, true), "ended by SIGABRT (128 + 6)")

local rec = read(dump)
check(rec and rec:sub(1, 17) == "VYK-CRASH-DUMP 1\n", "a record of our format")
local fields = {}
for k, v in rec:match("^(.-)\nbacktrace:"):gmatch("([%w]+): ([^\n]*)") do fields[k] = v end
check(fields.kind == "crash" and fields.signal == "6" and fields.signame == "SIGABRT", "signal")
check(fields.address == "0x0" and fields.pid == fields.sender, "raised by the process itself")
local frames = 0
for _ in rec:gmatch("\nframe: 0x%x+") do frames = frames + 1 end
check(frames >= 3, "backtrace frames")
check(rec:find("vyk_core.so", 1, true) and rec:find("liblua5.2", 1, true), "symbols name the modules")
local maps = rec:match("\nmaps:\n(.-)\nend\n$")
check(maps and maps:find(exe, 1, true) and maps:find("[stack]", 1, true), "maps of the process")
check(sh("stat -c %a '" .. dump .. "'") == "600" and sh("stat -c %a '" .. dir .. "/dumps'") == "700", "owner-only")

local log = read(croot .. "/eventlog.jsonl")
local crashes = 0
for line in log:gmatch("[^\n]+") do
  if line:find('"source":"vyk crash child"', 1, true) and line:find('"eventId":3221230572', 1, true)
     and line:find('"category":5', 1, true) and line:find('"strings":["' .. dump .. '"]', 1, true) then
    crashes = crashes + 1
  end
end
check(crashes == 1, "one crash entry naming the dump")

-- The host installs the handler at start-up: a crash without any set-up leaves its record.
local plain = dir .. "/plain.lua"
write(plain, 'local vyk = require "vyk_core"\nSLB.Crash()\n')
local proot = dir .. "/plain.platform"
out = sh(string.format("ulimit -c 0; '%s' --work '%s/plain' --platform-root '%s' --script '%s' 2>&1; echo status=$?",
  exe, dir, proot, plain))
check(out:find("status=134", 1, true), "ended by SIGABRT")
local hostDump = read(proot .. "/crash/vy_agent.dmp")
check(hostDump and hostDump:find("\nsigname: SIGABRT\n", 1, true), "the host's dump record")
check(sh("stat -c %a '" .. proot .. "/crash'") == "700", "the host's dump folder is owner-only")
check(read(proot .. "/eventlog.jsonl"):find('"source":"vy_agent"', 1, true), "under the host's source")

-- A dump folder that is a link is refused: nothing installed, nothing written there.
os.execute("mkdir -p '" .. dir .. "/elsewhere' && ln -s '" .. dir .. "/elsewhere' '" .. dir .. "/dumplink'")
out = sh(string.format("ulimit -c 0; '%s' --work '%s/child2' --crash-dump '' --script '%s' -- '%s' '%s' 2>&1; echo status=$?",
  exe, dir, child, dir .. "/dumplink/x.dmp", dir .. "/dumplink/y.dmp"))
check(out:find("Unable to install the crash handler for " .. dir .. "/dumplink/x.dmp", 1, true), "refusal logged: " .. out)
check(out:find("Unable to create file " .. dir .. "/dumplink/y.dmp", 1, true), "on-demand refused")
check(sh("ls -A '" .. dir .. "/elsewhere'") == "", "nothing written through the link")

test.done()
