-- The UTF-8 path patch over loadfile, dofile, os.execute, "lfs" and the loaded "pl" modules.
package.cpath = package.cpath .. ";/usr/lib/x86_64-linux-gnu/lua/5.2/?.so;/usr/local/lib/lua/5.2/?.so"
require "vyk_core"
local t = require "luacheck"
local check = t.check
local function wrapped(fn, name)
    local _, under = debug.getupvalue(fn, 1)
    local _, n = debug.getupvalue(fn, 2)
    local _, k = debug.getupvalue(fn, 3)
    return type(under) == "function" and n == name and k == 1
end
local function patch()
    package.loaded["vyk_core.pathpatch"] = nil
    return pcall(require, "vyk_core.pathpatch")
end

local lfs = require "lfs"
local originals = { loadfile = loadfile, dofile = dofile, execute = os.execute }
local lfsOriginals = {}
for k, v in pairs(lfs) do lfsOriginals[k] = v end
local function restore()
    loadfile, dofile, os.execute = originals.loadfile, originals.dofile, originals.execute
    for k, v in pairs(lfsOriginals) do lfs[k] = v end
    package.loaded.lfs, package.preload.lfs = lfs, nil
    package.loaded["pl.broken"] = nil
end

check("a failed patch stops at its step and raises", function()
    local cases = {
        { function() dofile = nil end, "dofile function doesn't load yet", "loadfile" },
        { function() os.execute = "x" end, "os.execute function doesn't load yet", "dofile" },
        { function() package.loaded.lfs = nil; package.preload.lfs = function() error("no lfs here") end end,
          "no lfs here", "execute" },
        { function() package.loaded.lfs = nil; package.preload.lfs = function() return { attributes = print } end end,
          "lfs.chdir function doesn't load yet", "execute" },
        { function() package.loaded["pl.broken"] = {} end, "require pl.broken failed", "execute" },
    }
    for i, c in ipairs(cases) do
        c[1]()
        local ok, err = patch()
        assert(not ok and tostring(err):find(c[2], 1, true), i .. ": " .. tostring(err))
        -- what came before the failing step is wrapped
        local last = c[3] == "execute" and os.execute or _G[c[3]]
        assert(wrapped(last, c[3]), i .. ": " .. c[3] .. " not wrapped")
        restore()
    end
end)

local dir = os.tmpname()
os.remove(dir)
assert(lfs.mkdir(dir))
local name = dir .. "/caf\195\169.lua"
local f = assert(io.open(name, "w"))
f:write("return ...")
f:close()

local path = require "pl.path"
require "pl.utils"
local plc = {}
package.loaded.plc = plc

check("patch wraps the listed functions", function()
    local ok, err = patch()
    assert(ok, err)
    for _, n in ipairs({ "loadfile", "dofile" }) do assert(wrapped(_G[n], n), n) end
    assert(wrapped(os.execute, "execute"))
    for _, n in ipairs({ "attributes", "chdir", "dir", "mkdir", "rmdir", "symlinkattributes" }) do
        assert(wrapped(lfs[n], n), n)
    end
end)

check("wrapped functions take UTF-8 paths", function()
    assert(lfs.attributes(name, "mode") == "file")
    assert(loadfile(name)("arg") == "arg")
    assert(dofile(name) == nil)
    local sub = dir .. "/d\195\168"
    assert(lfs.mkdir(sub) and lfs.attributes(sub, "mode") == "directory" and lfs.rmdir(sub))
    local seen = {}
    for entry in lfs.dir(dir) do seen[entry] = true end
    assert(seen["caf\195\169.lua"])
    -- a path that is no UTF-8 reaches the function as "" and fails there
    assert(lfs.attributes(dir .. "/\255") == nil)
    assert(loadfile("\255") == nil)
    -- numbers pass as their text; errors of the function come back unchanged
    assert(lfs.attributes(12345) == nil)
    local ok, err = pcall(dofile, dir .. "/none.lua")
    assert(not ok and err:find("none.lua", 1, true))
end)

check("arguments other than strings and numbers are refused", function()
    assert(not pcall(lfs.attributes, name, {}))
    assert(not pcall(loadfile, name, "t", {}))
    assert(not pcall(os.execute, true))
end)

check("loaded pl modules are reloaded once, others left alone", function()
    assert(package.loaded["pl.path"] ~= path and package.loaded["pl.path"] ~= nil)
    local function upvalue(fn, wanted)
        for i = 1, math.huge do
            local n, v = debug.getupvalue(fn, i)
            if n == nil or n == wanted then return v end
        end
    end
    -- the reloaded pl.path holds the wrapped lfs function, the old one the original
    assert(upvalue(package.loaded["pl.path"].attrib, "attrib") == lfs.attributes)
    assert(upvalue(path.attrib, "attrib") == lfsOriginals.attributes)
    assert(package.loaded.plc == plc)
end)

check("a second patch wraps again and still works with UTF-8", function()
    local first = loadfile
    assert(patch())
    local _, under = debug.getupvalue(loadfile, 1)
    assert(under == first and loadfile(name)("x") == "x")
end)

os.remove(name)
lfs.rmdir(dir)
t.done()
