-- A service writes events into the host's encrypted event store; the sqlcipher shell reads
-- them back with the host's key (under vy_agent and, after the host's start-up, in lua5.2).
require "vyk_core"
local t = require "luacheck"
local tu = require "testutil"

local host = tu.host()
local work, key = host:Get("app.path.work"), host:Get("app.db.key")
t.ok(type(key) == "string" and #key >= 64, "the host made the database key")
t.ok(SLB.cred.D(SLB.cred.E("in the container")) == "in the container", "the container's pass phrase is provisioned")
local db = work .. "/vyk_core/events.db"
t.ok(tu.read(db):sub(1, 16) ~= "SQLite format 3\0", "the event store is encrypted")

host:Set("eventwriter.count", 3)
t.ok(host:ServiceStart("services.eventwriter"), "the service starts")
tu.waitFor("the service's events", function() return host:Get("eventwriter.result") ~= nil end)
t.ok(host:Get("eventwriter.result") == "written", "the service wrote: " .. tostring(host:Get("eventwriter.result")))
tu.waitFor("the service's end", function() return not host:ServiceIsRunning("services.eventwriter") end)
t.ok(host:ServiceStop("services.eventwriter"), "the service is reaped")

tu.write(work .. "/peer.sql", "PRAGMA key = '" .. key .. "';\nPRAGMA cipher = 'aes-128-cbc';\n" ..
         "SELECT event FROM Events WHERE event LIKE 'from the service %' ORDER BY rowid;\n")
local out = tu.sh("sqlcipher -batch '" .. db .. "' < '" .. work .. "/peer.sql'")
t.ok(out:find("\nfrom the service 1\nfrom the service 2\nfrom the service 3\n$") or
     out == "from the service 1\nfrom the service 2\nfrom the service 3\n", "sqlcipher reads the service's rows: " .. out)
t.done()
