-- The host-metadata report script: its records and hashes as SLB.hmd gives them.
local t = require "luacheck"
local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local script = here .. "/../../scripts/hmd-report.lua"

local function run(...)
    local lines = {}
    local savedPrint, savedArg = print, arg
    print = function(s) lines[#lines + 1] = s end
    arg = { ... }
    local ok, err = pcall(dofile, script)
    print, arg = savedPrint, savedArg
    assert(ok, err)
    return lines
end

local lines = run("GetEnvironment", "VYK_REPORT_A", "VYK_REPORT_B")
local ok, expected = SLB.hmd.GetEnvironment("VYK_REPORT_A", "VYK_REPORT_B")
t.ok(ok, "the query answers")
t.ok(lines[1] == "GetEnvironment: version 1, 0 records, SHA1 " .. expected.attr.hash, "the header line: " .. lines[1])

lines = run("GetEnvironment", "PATH")
t.ok(lines[1]:match("^GetEnvironment: version 1, 1 records, SHA1 [0-9A-F:]+$"), "one record")
t.ok(lines[2]:match("^  environmentVariable PATH$"), "the record line: " .. tostring(lines[2]))
t.ok(lines[3] == "    value = " .. os.getenv("PATH"), "the attribute line")

lines = run()
t.ok(lines[1]:match("^GetEnvironment: version 1, "), "the default queries")
local sawProcesses = false
for _, l in ipairs(lines) do
    if l:match("^GetRunningProcesses: version 2, %d+ records, SHA1 ") then sawProcesses = true end
end
t.ok(sawProcesses, "the running processes")

lines = run("GetRegistryKey")
t.ok(lines[1] == "GetRegistryKey: refused", "a refused query")
t.done()
