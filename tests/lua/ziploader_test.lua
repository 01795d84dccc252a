-- Module archives of a domain: "app.lua.zippath" makes the loader of the domain's own
-- interpreter, and "LoadCallback" returns every archive's copy of a module.
require "vyk_core"
local here = debug.getinfo(1, "S").source:match("^@(.-)[^/]*$")
local t = require "luacheck"
local lfs = require "lfs"

local dir = os.tmpname()
os.remove(dir)
assert(lfs.mkdir(dir))
local function write(name, text)
    local f = assert(io.open(dir .. "/" .. name, "w"))
    f:write(text)
    f:close()
end
-- Builds an archive with the zip command from {entry name = text}.
local function zip(archive, entries)
    local names = {}
    for name, text in pairs(entries) do
        write(name, text)
        names[#names + 1] = "'" .. name .. "'"
    end
    assert(os.execute("cd '" .. dir .. "' && zip -q " .. archive .. " " .. table.concat(names, " ")))
    for name in pairs(entries) do os.remove(dir .. "/" .. name) end
    return dir .. "/" .. archive
end

-- The same through a pipe: zip then writes each entry's sizes after its data.
local function zipPiped(archive, name, text)
    write(name, text)
    assert(os.execute("cd '" .. dir .. "' && zip -q - '" .. name .. "' | cat > " .. archive))
    os.remove(dir .. "/" .. name)
    return dir .. "/" .. archive
end

local a = zip("a.zip", { ["hook.lua"] = "return { where = 'a', name = ... }", ["onlya.lua"] = "return 1" })
local b = zip("b.zip", { ["hook.lua"] = "return { where = 'b' }", ["bad.lua"] = "return +" })
local piped = zipPiped("piped.zip", "piped.lua", "return 'through a pipe'")

local d = SLB.Dom.New("ziploader_test")
d:Set("app.lua.path", here .. "agent/?.lua")
d:Set("app.lua.cpath", "/usr/lib/x86_64-linux-gnu/lua/5.2/?.so") -- lfs, for the path patch
d:Set("app.lua.zippath", a .. ";" .. b)
d:Set("app.lua.zippath", b) -- ignored: the first value made the loader

t.check("every archive's copy, in list order", function()
    local copies = d:LoadCallback("hook")
    assert(#copies == 2 and copies[1].name == a and copies[2].name == b)
    local first, second = copies[1].fn("hook"), copies[2].fn()
    assert(first.where == "a" and first.name == "hook" and second.where == "b")
    assert(#d:LoadCallback("onlya") == 1 and #d:LoadCallback("absent") == 0)
end)

t.check("loading errors and argument errors", function()
    t.raises(function() d:LoadCallback("bad") end, b .. ":bad")
    t.raises(function() d:LoadCallback("") end, "Invalid symbol name")
    t.raises(function() d:LoadCallback() end, "Invalid symbol name")
    t.raises(function() SLB.Dom.LoadCallback({}, "hook") end, "Dom object expected")
end)

t.check("an archive written through a pipe", function()
    local p = SLB.Dom.New("ziploader_test_piped")
    p:Set("app.lua.path", here .. "agent/?.lua")
    p:Set("app.lua.cpath", "/usr/lib/x86_64-linux-gnu/lua/5.2/?.so")
    p:Set("app.lua.zippath", piped)
    local copies = p:LoadCallback("piped")
    assert(#copies == 1 and copies[1].fn() == "through a pipe")
    SLB.Dom.Delete("ziploader_test_piped")
end)

t.check("a domain without archives has no copies", function()
    local plain = SLB.Dom.New("ziploader_test_plain")
    local copies = plain:LoadCallback("hook")
    assert(type(copies) == "table" and #copies == 0)
    SLB.Dom.Delete("ziploader_test_plain")
end)

t.check("the host's script interpreter gets dom0's archives", function()
    local module = package.searchpath("vyk_core", package.cpath)
    local agent = module and module:gsub("vyk_core%.so$", "vy_agent")
    assert(agent and lfs.attributes(agent, "mode") == "file", "vy_agent not found beside vyk_core.so")
    write("script.lua", [[
        assert(require "onlya" == 1 and type(callback) == "table")
        assert(#dom0:LoadCallback("hook") == 2)
        assert(select(2, debug.getupvalue(lfs and lfs.attributes or loadfile, 2)) ~= nil)
    ]])
    local command = string.format("'%s' --work '%s/work' --lua-path '%sagent/?.lua' --lua-cpath '%s' --zip-path '%s' --script '%s' 2>&1",
        agent, dir, here, "/usr/lib/x86_64-linux-gnu/lua/5.2/?.so", a .. ";" .. b, dir .. "/script.lua")
    assert(os.execute(command), command)
    os.remove(dir .. "/script.lua")
end)

SLB.Dom.Delete("ziploader_test")
os.remove(a)
os.remove(b)
os.remove(piped)
os.execute("rm -rf '" .. dir .. "/work'")
lfs.rmdir(dir)
t.done()
