-- Runs host-metadata queries through SLB.hmd and prints their sorted records and hashes.
--   build/vy_agent --work work --script scripts/hmd-report.lua -- GetEnvironment PATH HOME
-- Without arguments it runs GetEnvironment for PATH and HOME and GetRunningProcesses.
require "vyk_core"

local function report(name, ...)
    local fn = SLB.hmd[name]
    if not fn then
        print(name .. ": no such query")
        return false
    end
    local ok, result = fn(...)
    if not ok then
        print(name .. ": refused")
        return false
    end
    local records = result[1]
    print(string.format("%s: version %s, %d records, %s %s", name, result.attr.commandVersion, #records,
        result.attr.hashAlg, result.attr.hash))
    for _, rec in ipairs(records) do
        print(string.format("  %s %s", rec.attr.type or "", rec.attr.identifier or ""))
        for _, a in ipairs(rec[1]) do
            print(string.format("    %s = %s", a.attr.name or "", a.attr.value or ""))
        end
    end
    return true
end

local args = arg or {}
if #args > 0 then
    report(table.unpack(args))
else
    report("GetEnvironment", "PATH", "HOME")
    report("GetRunningProcesses")
end
