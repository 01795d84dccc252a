-- SLB.sql.GetDbInfo on a file from outside whose "DatabaseInfo" is a view that never ends: the
-- host's stop (SIGTERM) still ends the program within its bound.
require "vyk_core"

local test = require "luacheck"
local check = test.ok
local u = require "testutil"

local work = dom0:Get("app.path.work")
local agent = dom0:Get("app.path.bin") .. "/vy_agent"
local bad = work .. "/endless.db"
local started = work .. "/started"
os.remove(bad)
u.sh("sqlcipher '" .. bad .. "' \"CREATE VIEW DatabaseInfo AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL " ..
  "SELECT x + 1 FROM c) SELECT 'g' AS guid, x AS creationTime FROM c WHERE x < 0;\"")
check(u.exists(bad), "the endless database is made")
u.write(work .. "/info.lua", [[
  require "vyk_core"
  local f = assert(io.open(arg[1], "w"))
  f:write("started")
  f:close()
  SLB.sql.GetDbInfo(dom, arg[2], false)
  SLB.Sleep(60000)
]])

-- SIGTERM a second after the script began its query; the program must be gone 15 s later
-- (the time the host's reaping may take).
os.remove(started)
local out = u.out(agent .. " --work " .. work .. "/child --script " .. work .. "/info.lua -- " .. started .. " " ..
  bad .. " >/dev/null 2>&1 & pid=$!; i=0; " ..
  "while [ ! -e " .. started .. " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; sleep 1; " ..
  "kill -TERM $pid; i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done; " ..
  "if kill -0 $pid 2>/dev/null; then kill -KILL $pid; echo alive; else echo ended; fi; wait $pid")
check(u.exists(started), "the script ran")
check(out == "ended", "vy_agent ended within 15 s of SIGTERM: " .. out)

print(test.passed .. " passed, 0 failed")
