-- SLB.sql.GetDbInfo and the database key members of a domain, under vy_agent (which has set up
-- SQLite, the settings database, the key and the encrypted event store).
require "vyk_core"

local t = require "luacheck"

local work = dom0:Get("app.path.work")
local key = dom0:Get("app.db.key")

local function shell(file, sql)
  local script = work .. "/sqldb.sql"
  local f = assert(io.open(script, "wb"))
  f:write(sql)
  f:close()
  local p = io.popen("sqlcipher -batch '" .. file .. "' < '" .. script .. "' 2>&1")
  local out = p:read("*a")
  p:close()
  return out
end

t.check("the key is the one stored", function()
  assert(type(key) == "string" and #key == 64, "a generated key of 64 characters")
  assert(dom0:InitDbEncryptionKey() == true)
  assert(dom0:Get("app.db.key") == key, "the stored key comes back")
  assert(dom0:StoreDbEncryptionKey() == true)
  assert(dom0:InitDbEncryptionKey() == true and dom0:Get("app.db.key") == key)
end)

t.check("a missing file", function()
  local path = work .. "/no such.db"
  local info, code, message = SLB.sql.GetDbInfo(dom0, path, false)
  assert(info == nil and code == 500, tostring(code))
  assert(message == path .. " not found or unable to make connection to database", message)
end)

t.check("a plain database with a description", function()
  local path = work .. "/plain-info.db"
  os.remove(path)
  shell(path, "CREATE TABLE DatabaseInfo(guid TEXT, creationTime INTEGER);\n" ..
              "INSERT INTO DatabaseInfo VALUES('{abc}', 1700000000123);\nPRAGMA user_version=9;\n" ..
              "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT);\nINSERT INTO s VALUES(41);\n")
  local info = SLB.sql.GetDbInfo(dom0, path, false)
  assert(type(info) == "table" and info.tag == "Database", "the record's table")
  local a = info.attr
  assert(a.guid == "{abc}", tostring(a.guid))
  assert(tostring(a.created) == "1700000000123", tostring(a.created))
  assert(tostring(a.schemaVersion) == "9", tostring(a.schemaVersion))
  assert(tostring(a.tableSeqSum) == "41", tostring(a.tableSeqSum))
end)

t.check("a database without a description", function()
  local path = work .. "/plain-empty.db"
  os.remove(path)
  shell(path, "CREATE TABLE DatabaseInfo(guid TEXT, creationTime INTEGER);\n")
  local info, code, message = SLB.sql.GetDbInfo(dom0, path, false)
  assert(info == nil and code == 0 and message == "", tostring(code) .. " " .. tostring(message))
end)

t.check("the encrypted event store", function()
  local path = work .. "/vyk_core/events.db"
  local info = SLB.sql.GetDbInfo(dom0, path, true)
  assert(type(info) == "table" and info.attr.guid ~= nil, "the event store describes itself with the key")
  local none, code = SLB.sql.GetDbInfo(dom0, path, false)
  assert(none == nil and code == 550, "not without the key: " .. tostring(code))
end)

t.check("bad arguments", function()
  t.raises(function() SLB.sql.GetDbInfo(nil, "x.db", false) end, "vyk.Dom object expected")
  t.raises(function() SLB.sql.GetDbInfo({}, "x.db", false) end, "vyk.Dom object expected")
  t.raises(function() SLB.sql.GetDbInfo(dom0, 5, false) end, "SQLite database file name expected")
  t.raises(function() SLB.sql.GetDbInfo(dom0, "a\0b", false) end, "SQLite database file name expected")
  t.raises(function() SLB.sql.GetDbInfo(dom0, "", false) end, "SQLite database file name expected")
end)

t.done()
