-- Small harness of the Lua tests: a script stops at its first failure, with an error
-- that names it, and ends with t.done(), which prints "N passed, 0 failed".
--   local t = require "testlib"
--   t.check(cond, "what")            one condition
--   t.raises("text", fn, ...)        fn(...) must raise an error whose text contains "text"
--   t.case("name", function() ... end)   a named group of asserts
local t = { passed = 0 }

local function fail(what, level)
    error("failed: " .. what, level + 1)
end

function t.check(cond, what)
    if not cond then fail(what, 2) end
    t.passed = t.passed + 1
end

function t.raises(text, fn, ...)
    local ok, err = pcall(fn, ...)
    if ok then fail("no error, expected '" .. text .. "'", 2) end
    if not tostring(err):find(text, 1, true) then
        fail("error '" .. tostring(err) .. "' lacks '" .. text .. "'", 2)
    end
    t.passed = t.passed + 1
end

function t.case(name, fn)
    local ok, err = pcall(fn)
    if not ok then error(name .. ": " .. tostring(err), 0) end
    t.passed = t.passed + 1
end

function t.done()
    print(t.passed .. " passed, 0 failed")
end

return t
