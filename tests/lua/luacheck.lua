-- Small harness of the Lua tests: named checks that stop the script at the first failure.
--   local t = dofile(<folder of the script> .. "luacheck.lua")
--   t.check("name", function() ... end); t.raises(fn, "text"); t.done()
local t = { passed = 0 }

function t.check(name, fn)
    local ok, err = pcall(fn)
    if not ok then error(name .. ": " .. tostring(err), 0) end
    t.passed = t.passed + 1
end

-- fn must raise an error whose text contains `text`.
function t.raises(fn, text)
    local ok, err = pcall(fn)
    assert(not ok, "no error, expected " .. text)
    assert(tostring(err):find(text, 1, true), "error '" .. tostring(err) .. "' lacks '" .. text .. "'")
end

function t.done()
    print(t.passed .. " passed, 0 failed")
end

return t
