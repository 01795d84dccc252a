-- The event store on a full disk (a 2 MiB tmpfs in a private mount namespace): a batch that a
-- failed commit loses is reported to the writer (the write and the next EventFlush return
-- false, EventStats counts the lost events), and nothing a flush confirmed is lost.
require "vyk_core"

local test = require "luacheck"
local check = test.ok
local u = require "testutil"

local work = dom0:Get("app.path.work")
local agent = dom0:Get("app.path.bin") .. "/vy_agent"
local fs = work .. "/fs"
u.sh("mkdir -p " .. fs)
if u.out("unshare -m sh -c 'mount -t tmpfs -o size=2m tmpfs " .. fs .. " && echo yes'") ~= "yes" then
  print("skipped: no private mount namespace with a tmpfs here (unshare -m, mount -t tmpfs)")
  print("0 passed, 0 failed")
  return
end

u.write(work .. "/writer.lua", [[
  local text = string.rep("x", 900)
  local acked, refused = 0, 0
  for i = 1, 4000 do
    if dom:EventWrite(i .. ":" .. text) then acked = acked + 1 else refused = refused + 1 end
  end
  local flush = dom:EventFlush()
  local again = dom:EventFlush()
  local f = assert(io.open(arg[1], "w"))
  f:write(string.format("return {acked = %d, refused = %d, flush = %s, again = %s, lost = %d}", acked, refused,
    tostring(flush), tostring(again), dom:EventStats().lost or 0))
  f:close()
]])
u.write(work .. "/checker.lua", [[
  local readable = 0
  local done = dom:GetEvents(function() readable = readable + 1 end, 0, 0x7fffffff)
  local f = assert(io.open(arg[1], "w"))
  f:write(string.format("return {readable = %d, done = %s}", readable, tostring(done)))
  f:close()
]])

local wrote, read = work .. "/wrote.lua", work .. "/read.lua"
os.remove(wrote)
os.remove(read)
-- Both runs in one namespace: the tmpfs goes with it. The platform root stays outside.
local run = agent .. " --work " .. fs .. "/w --platform-root " .. work .. "/platform --script "
u.sh("unshare -m sh -c 'mount -t tmpfs -o size=2m tmpfs " .. fs .. " && " ..
  run .. work .. "/writer.lua -- " .. wrote .. " >/dev/null 2>&1; " ..
  run .. work .. "/checker.lua -- " .. read .. " >/dev/null 2>&1'")
local w = assert(loadfile(wrote), "the writer reported")()
local r = assert(loadfile(read), "the checker reported")()
local shown = string.format("acked %d, refused %d, flush %s, again %s, lost %d, readable %d", w.acked, w.refused,
  tostring(w.flush), tostring(w.again), w.lost, r.readable)
check(w.refused > 0 or w.lost > 0, "the disk filled: " .. shown)
check(r.done, "the store reads after the restart: " .. shown)
check(not w.flush or r.readable >= w.acked, "a flush that returns true leaves every acknowledged event: " .. shown)
check(w.lost == 0 or not w.flush, "a loss is reported by the flush: " .. shown)
check(r.readable >= w.acked - w.lost, "every acknowledged event is stored or counted lost: " .. shown)
check(w.again, "the loss is reported once: " .. shown)

print(test.passed .. " passed, 0 failed")
