-- Small harness of the Lua tests: checks that stop the script at the first failure, and
-- done(), which prints "N passed, 0 failed" at the end.
--   local t = require "luacheck"
--   t.check("name", function() ... end); t.raises(fn, "text"); t.done()
--   in a flat script: t.ok(cond, "what"); t.fails("text", fn, ...)
local t = { passed = 0 }

-- What is wrong unless f(...) raises an error whose text contains `text`.
local function missingError(text, f, ...)
    local ok, err = pcall(f, ...)
    if ok then return "no error, expected " .. text end
    if not tostring(err):find(text, 1, true) then
        return "error '" .. tostring(err) .. "' lacks '" .. text .. "'"
    end
end

function t.check(name, fn)
    local ok, err = pcall(fn)
    if not ok then error(name .. ": " .. tostring(err), 0) end
    t.passed = t.passed + 1
end

-- fn must raise an error whose text contains `text`.
function t.raises(fn, text)
    local problem = missingError(text, fn)
    assert(not problem, problem)
end

-- One condition; a failure names the caller's line.
function t.ok(cond, what)
    if not cond then error("failed: " .. what, 2) end
    t.passed = t.passed + 1
end

-- f(...) must raise an error whose text contains `text`.
function t.fails(text, f, ...)
    local problem = missingError(text, f, ...)
    if problem then error("failed: " .. problem, 2) end
    t.passed = t.passed + 1
end

function t.done()
    print(t.passed .. " passed, 0 failed")
end

return t
