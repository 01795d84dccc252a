-- The event store against the sqlcipher shell (same key, same cipher), its file header, and
-- crash safety: a writer killed with SIGKILL while it appends batches loses no committed batch.
require "vyk_core"

local test = require "luacheck"
local check = test.ok

local work = dom0:Get("app.path.work")
local key = dom0:Get("app.db.key")
local db = work .. "/vyk_core/events.db"

local tu = require "testutil"
local read, write = tu.read, tu.write
local function shell(file, k, sql)
  write(work .. "/peer.sql", "PRAGMA key = '" .. k .. "';\nPRAGMA cipher = 'aes-128-cbc';\n" .. sql .. "\n")
  local p = io.popen("sqlcipher -batch " .. file .. " < " .. work .. "/peer.sql 2>&1")
  local out = p:read("*a")
  p:close()
  return out
end

-- Rows written here are what the shell reads.
for i = 1, 5 do check(dom0:EventWrite("peer-" .. i), "EventWrite " .. i) end
check(dom0:EventFlush(), "EventFlush")
check(read(db):sub(1, 16) ~= "SQLite format 3\0", "the file is not plain SQLite")
local out = shell(db, key, "SELECT event FROM Events WHERE event LIKE 'peer-%' ORDER BY rowid;")
check(out:find("peer-1\npeer-2\npeer-3\npeer-4\npeer-5\n", 1, true), "sqlcipher reads our rows: " .. out)
out = shell(db, key, "SELECT count(*) FROM DatabaseInfo;")
check(out:find("1\n", 1, true), "DatabaseInfo has its row: " .. out)
out = shell(db, "wrong key", "SELECT count(*) FROM Events;")
check(out:find("not a database", 1, true) or out:find("encrypted", 1, true), "a wrong key reads nothing: " .. out)

-- A row the shell writes is read back by the store.
shell(db, key, "INSERT INTO Events(event) VALUES ('from the shell');")
local seen = false
dom0:GetEvents(function(_, text) if text == "from the shell" then seen = true end end, 0, 0)
check(seen, "the store reads the shell's row")

-- SIGKILL while appending batches. The writer records a batch number after its commit; every
-- recorded batch must be there in full after the restart.
local agent = dom0:Get("app.path.bin") .. "/vy_agent"
local sub = work .. "/killed"
os.execute("rm -rf " .. sub .. " " .. sub .. ".platform")
write(work .. "/writer.lua", [[
  dom:Set("app.event.magnitude", 19)
  local log = assert(io.open(arg[1], "a"))
  local b = tonumber(arg[2])
  while true do
    b = b + 1
    for i = 1, 50 do assert(dom:EventWrite(b .. ":" .. i)) end
    assert(dom:EventFlush())
    log:write(b, "\n")
    log:flush()
  end
]])
write(work .. "/checker.lua", [[
  local rows = {}
  dom:GetEvents(function(_, text)
    local b = text:match("^(%d+):")
    if b then rows[b] = (rows[b] or 0) + 1 end
  end, 0, 0x7fffffff)
  local bad = {}
  for line in io.lines(arg[1]) do
    if rows[line] ~= 50 then bad[#bad + 1] = line .. "=" .. tostring(rows[line]) end
  end
  local f = io.open(arg[1] .. ".result", "w")
  f:write(#bad == 0 and "ok" or table.concat(bad, ","))
  f:close()
]])
-- The writer and checker reach "dom" as the script's domain global.
local committed = sub .. ".committed"
write(committed, "")
math.randomseed(os.time())
local start = 0
for round = 1, 3 do
  local delay = 0.2 + math.random() * 0.6
  -- The kill comes the delay after the writer's first commit of this round (its start-up takes
  -- a varying time, longer under the sanitizers), or when it has not committed within 60 s.
  os.execute("(n=$(wc -l < " .. committed .. "); " .. agent .. " --work " .. sub .. " --script " .. work ..
    "/writer.lua -- " .. committed .. " " .. start .. " >/dev/null 2>&1 & pid=$!; i=0; " ..
    "while [ $(wc -l < " .. committed .. ") -le $n ] && [ $i -lt 1200 ] && kill -0 $pid; do sleep 0.05; i=$((i+1)); done; " ..
    "sleep " .. string.format("%.2f", delay) .. "; kill -KILL $pid; wait $pid) 2>/dev/null")
  local last = 0
  for line in io.lines(committed) do last = tonumber(line) end
  check(last > start, "round " .. round .. ": the writer committed batches (" .. last .. ")")
  start = last + 1000  -- batch numbers of the next run stay apart from a half-written one
  os.execute(agent .. " --work " .. sub .. " --script " .. work .. "/checker.lua -- " .. committed .. " 2>/dev/null")
  local result = read(committed .. ".result")
  check(result == "ok", "round " .. round .. ": every committed batch intact after SIGKILL: " .. result)
end

print(test.passed .. " passed, 0 failed")
