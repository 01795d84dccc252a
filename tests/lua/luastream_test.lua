-- Lua string streams: unrouted text, routed reads and writes, SetFn checks, class tree.
require "vyk_core"
local t = require "luacheck"
local check, raises = t.check, t.raises

local In, Out, Plain = SLB.LuaStringInputStream, SLB.LuaStringOutputStream, SLB.wx.StringOutputStream
local word = "h\195\169llo" -- five letters, one accented

check("unrouted input yields UTF-8", function()
    local s = In(word)
    assert(s:GetLength() == 6 and s:IsSeekable())
    assert(s:Read(100) == word and s:LastRead() == 6)
    assert(s:Eof() and s:GetLastError() == SLB.wx.StreamBase.EOF)
    assert(s:SeekI(1) == 1 and s:GetC() == 195 and s:TellI() == 2)
end)

check("texts that are no valid strings give an empty stream", function()
    for _, v in ipairs({ {}, true, "\255\254", false }) do
        assert(In(v):GetLength() == 0, tostring(v))
    end
    assert(In():GetLength() == 0)
    assert(In(42):Read(10) == "42")
end)

check("routed input", function()
    local s, asked = In(word), {}
    s:SetFn(function(n) asked[#asked + 1] = n; return 0 end)
    assert(s:Read(4) == nil and s:LastRead() == 0 and asked[1] == 4)
    assert(s:GetLength() == -1 and s:SeekI(0) == -1 and s:TellI() == -1)
    -- a string result supplies the bytes, never more than asked for
    local parts = { "abc", "defgh" }
    s:SetFn(function(n) return table.remove(parts, 1) end)
    assert(s:Read(3) == "abc")
    assert(s:Read(2) == "de")
    -- a count without bytes reads zeros, not stale memory
    s:SetFn(function(n) return n + 10 end)
    assert(s:Read(3) == "\0\0\0")
end)

check("a function attached inside a coroutine still runs after it yields or dies", function()
    local s, o = In(""), Out()
    local got
    local co = coroutine.create(function()
        s:SetFn(function(n) return ("c"):rep(n) end)
        o:SetFn(function(data) got = data; return #data end)
        coroutine.yield()
    end)
    assert(coroutine.resume(co))
    assert(coroutine.status(co) == "suspended")
    assert(s:Read(2) == "cc")
    o:Write("abc")
    assert(got == "abc" and o:LastWrite() == 3)
    local dead = coroutine.create(function() s:SetFn(function() return "d" end); error("ends") end)
    assert(not coroutine.resume(dead))
    assert(s:Read(1) == "d")
    -- a finished coroutine that nothing else refers to is kept while the stream calls into it
    local weak = setmetatable({}, { __mode = "k" })
    local function attachInFinishedCoroutine()
        coroutine.wrap(function()
            weak[coroutine.running()] = true
            s:SetFn(function() return "g" end)
        end)()
    end
    attachInFinishedCoroutine()
    collectgarbage()
    collectgarbage()
    assert(next(weak) ~= nil, "the attaching coroutine was collected")
    assert(s:Read(1) == "g")
    s:SetFn(print) -- replacing the function lets the coroutine go
    collectgarbage()
    collectgarbage()
    assert(next(weak) == nil)
end)

check("routed input whose function fails raises its text", function()
    local s = In(word)
    s:SetFn(function() error("source broke", 0) end)
    raises(function() return s:Read(4) end, "source broke")
    s:SetFn(function() error({}) end)
    raises(function() return s:Read(4) end, "error object is a table value")
end)

check("routed output", function()
    local s, got = Out(), {}
    s:SetFn(function(data) got[#got + 1] = data; return #data end)
    assert(s:Write("hello") == s and s:LastWrite() == 5 and #got == 1 and got[1] == "hello")
    s:Write("a\0b")
    assert(got[2] == "a\0b" and s:LastWrite() == 3)
    local results = { function() end, function() error("sink broke") end, function() return "5" end,
                      function() return -4 end }
    for i, fn in ipairs(results) do
        s:SetFn(fn)
        s:Write("12345")
        assert(s:LastWrite() == 0, "case " .. i)
    end
    s:SetFn(function() return 99 end)
    s:Write("12345")
    assert(s:LastWrite() == 5)
    s:SetFn(function() error(3, 0) end) -- a numeric error value counts as the result
    s:Write("12345")
    assert(s:LastWrite() == 3)
    assert(s:GetString() == "")
end)

check("unrouted output and the plain string stream collect UTF-8", function()
    for _, cls in ipairs({ Out, Plain }) do
        local s = cls()
        s:Write("h\195"):Write("\169llo") -- a character split between two writes
        assert(s:GetString() == word)
    end
end)

check("streams copy into each other", function()
    local out = Plain()
    assert(In(word):Read(out) ~= nil and out:GetString() == word)
    local out2 = Out()
    out2:Write(In(word))
    assert(out2:GetString() == word)
end)

check("SetFn and member argument errors", function()
    raises(function() In(""):SetFn("not a function") end, "Function expected")
    raises(function() Out():SetFn() end, "Function expected")
    raises(function() SLB.CLuaStreamBase.SetFn(Plain(), print) end, "Invalid object for this method")
    raises(function() SLB.CLuaStreamBase.SetFn(nil, print) end, "Invalid object for this method")
    raises(function() In(""):Read() end, "Integer value or wxOutputStream object expected")
    raises(function() In(""):Read(In("")) end, "Integer value or wxOutputStream object expected")
    raises(function() Out():Write({}) end, "String or wxInputStream object expected")
    raises(function() In(""):SeekI(0, 1) end, "wxSeekMode expected")
end)

check("numbers the stream cannot hold are refused", function()
    for _, n in ipairs({ 2^64, 1e300, math.huge }) do
        raises(function() return In("x"):Read(n) end, "to 'Read' (byte count out of range)")
    end
    for _, n in ipairs({ 2^63, -2^64, 1e300, math.huge, -math.huge, 0/0 }) do
        raises(function() return In("x"):SeekI(n) end, "to 'SeekI' (offset out of range)")
        raises(function() return Out():SeekO(n) end, "to 'SeekO' (offset out of range)")
    end
    raises(function() return In("x"):SeekI({}) end, "number expected, got table")
    assert(In("xyz"):SeekI("2") == 2, "a numeric string is a number")
    for _, n in ipairs({ 2^40, -2^40, 0/0 }) do
        raises(function() return In("x"):Ungetch(n) end, "byte value out of range")
        raises(function() return Out():PutC(n) end, "byte value out of range")
    end
    assert(In("x"):Read(0/0) == nil)
    -- a count within range that is far larger than the stream reads what there is
    local s = In(word)
    assert(s:Read(2^53) == word and s:LastRead() == 6)
    -- a large routed read is made in parts and reports its total
    local big, asked = 3 * 2^20 + 5, 0
    s:SetFn(function(n) asked = asked + n; return ("a"):rep(n) end)
    local got = s:Read(big)
    assert(#got == big and s:LastRead() == big and asked == big)
end)

check("a stream finalised during one of its calls stays whole until the call ends, then is dead", function()
    local function finalise(obj) getmetatable(obj).__gc(obj) end
    local s = In("")
    s:SetFn(function(n) finalise(s); return ("A"):rep(n) end)
    assert(s:Read(100) == ("A"):rep(100))
    raises(function() return s:Read(1) end, "Invalid object for this method")
    raises(function() return s:GetC() end, "Expected non-null object")
    raises(function() return s:SeekI(0) end, "Invalid object for this method")
    raises(function() s:SetFn(print) end, "Invalid object for this method")

    local g = In("")
    g:SetFn(function(n) finalise(g); return ("B"):rep(n) end)
    assert(g:GetC() == 66)
    raises(function() return g:Peek() end, "Expected non-null object")

    local o = Out()
    o:SetFn(function(data) finalise(o); return #data end)
    assert(o:Write("hello") == o)
    raises(function() o:Write("x") end, "Invalid object for this method")
    raises(function() return o:LastWrite() end, "Expected non-null object")

    local p = Out()
    p:SetFn(function(data) finalise(p); return #data end)
    p:PutC(65)
    raises(function() p:PutC(66) end, "Expected")

    -- the other stream of a copy, finalised by the routing function
    local src, sink = In("abc"), Out()
    sink:SetFn(function(data) finalise(src); return #data end)
    sink:Write(src)
    raises(function() return src:Read(1) end, "Invalid object for this method")
    local from, into = In(""), Out()
    local once = "CCC"
    from:SetFn(function(n) finalise(into); local part = once; once = ""; return part end)
    into:SetFn(function(data) return #data end)
    assert(from:Read(into) == from)
    raises(function() into:Write("x") end, "Invalid object for this method")

    -- a function that finalises the stream while it is being attached
    local a = In("")
    a:SetFn(function() return "" end)
    finalise(a)
    finalise(a) -- a second finalisation does nothing
    raises(function() a:SetFn(print) end, "Invalid object for this method")
    s, g, o, p, src, sink, from, into, a = nil
    collectgarbage()
    collectgarbage()
end)

check("class tree", function()
    assert(SLB.wx.StreamBase.NO_ERROR == 0 and SLB.wx.StreamBase.READ_ERROR == 3)
    assert(type(SLB.wx.InputStream.Ungetch) == "function" and type(SLB.wx.OutputStream.PutC) == "function")
    local s = In("x")
    assert(s:Ungetch(65) and s:GetC() == 65 and s:Peek() == 120)
    local o = Out()
    o:PutC(66)
    assert(o:GetString() == "B")
    assert(not pcall(SLB.CLuaStreamBase)) -- no constructor
end)

check("a collected stream releases its function", function()
    local function functionsInRegistry()
        local n = 0
        for _, v in pairs(debug.getregistry()) do
            if type(v) == "function" then n = n + 1 end
        end
        return n
    end
    collectgarbage()
    collectgarbage()
    local before = functionsInRegistry()
    local function make(i)
        local s = (i % 2 == 0) and In("x") or Out()
        s:SetFn(function() return "y" end)
        s:SetFn(function() return "z" end) -- replacing releases the first
    end
    for i = 1, 50 do make(i) end
    collectgarbage()
    collectgarbage()
    assert(functionsInRegistry() == before)
end)

t.done()
