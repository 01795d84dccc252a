-- "SLB.upgrade": installer logs read and classified, a log the installer still writes (held
-- with flock) is in progress, and the installer check waits for a holder of the installer's
-- mutex (the lock files under the platform root, held by flock).
local vyk = require "vyk_core"
local t = require "luacheck"
local up = vyk.upgrade

local tu = require "testutil"
local write, exists = tu.write, tu.exists
local dir = tu.tempdir("vyk_upgrade")
local root = dom0:Get("app.path.work") .. ".platform"

-- Starts a shell command in the background.
local function background(command)
  os.execute("sh -c '" .. command .. "' >/dev/null 2>&1 &")
end
local function awaitFile(path)
  for _ = 1, 2000 do
    if exists(path) then return true end
    SLB.Sleep(5)
  end
  return false
end
-- ---- GetInstallLog ----
local cases = {
  { "MSI (s) Product: Caldrin -- Installation completed successfully.\r\nDone\r\n", "ok",
    "MSI (s) Product: Caldrin -- Installation completed successfully.\nDone\n" },
  { "Info 1903. Scheduling reboot of the machine\n", "reboot" },
  { "MSI (s) Scheduling reboot operation: x\n", "reboot" },
  { "The Windows Installer initiated a system restart to complete\n", "reboot" },
  { "Error 1903.\n", "ok" },
  { "\255\254" .. ("ok\n"):gsub(".", "%0\0"), "ok", "ok\n" },  -- UTF-16LE with its mark
  { "bad\1char", "ok", "bad\239\191\189char\n" },
}
for i, c in ipairs(cases) do
  local path = dir .. "/log" .. i .. ".txt"
  write(path, c[1])
  local ok, status, text = up.GetInstallLog(path)
  t.ok(ok == true and status == c[2], "case " .. i .. ": " .. tostring(ok) .. " " .. tostring(status))
  if c[3] then t.ok(text == c[3], "case " .. i .. " text: " .. text) end
end

local ok, status, text = up.GetInstallLog(dir .. "/missing.log")
t.ok(ok == nil and status == "failed" and text == SLB.ErrnoToString(2), "missing: " .. tostring(text))
ok, status, text = up.GetInstallLog(dir)
t.ok(ok == nil and status == "failed" and type(text) == "string", "a folder: " .. tostring(text))

-- the installer still holds the log
local held = dir .. "/held.log"
write(held, "partial")
-- (the holder ends when the file "stop" appears)
background("exec flock -o " .. held .. " sh -c \"touch " .. dir .. "/held.ready; while [ ! -e " .. dir ..
  "/stop ]; do sleep 0.05; done\"")
t.ok(awaitFile(dir .. "/held.ready"), "the holder started")
ok, status, text = up.GetInstallLog(held)
t.ok(ok == true and status == "inprogress" and text == "", "held: " .. tostring(status))
write(dir .. "/stop", "")

t.fails("expected install log path", up.GetInstallLog)
t.fails("expected install log path", up.GetInstallLog, {})
t.fails("expected install log path", up.GetInstallLog, nil)

-- ---- ValidateInstallerBinary ----
t.fails("expected installer path string", up.ValidateInstallerBinary)
t.fails("expected installer path string", up.ValidateInstallerBinary, true)
t.ok(up.ValidateInstallerBinary("C:\\setup.msi") == true, "nothing installing")

-- Another installation holds the mutex for a moment: the check waits, then succeeds, and
-- leaves the mutex free.
local lock = root .. "/mutex/_MSIExecute"
os.execute("mkdir -p '" .. root .. "/mutex'")
background("exec flock -o -s " .. lock .. ".open flock -o " .. lock ..
  " sh -c \"touch " .. dir .. "/installer.ready; sleep 1\"")
t.ok(awaitFile(dir .. "/installer.ready"), "the installer started")
t.ok(up.ValidateInstallerBinary("setup.msi") == true, "free once the installer is done")
t.ok(os.execute("flock -n " .. lock .. " true"), "the check leaves the mutex free")

os.execute("rm -rf '" .. dir .. "'")
t.done()
