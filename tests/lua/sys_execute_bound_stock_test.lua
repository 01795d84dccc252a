-- SLB.sys.Execute of programs that write without end (or far too much): the call returns with
-- the first output bytes up to its bound, whole characters only, and tells that it stopped.
require "vyk_core"
local t = require "luacheck"
local sys = SLB.sys

local bound = 8 * 1024 * 1024

-- program, arguments, the character the output repeats, whether it ends in success (yes ends
-- by the broken pipe; how python3 ends then is its own affair)
local writers = {
  { "/usr/bin/yes", "", "y\n", false },
  -- three-byte characters: the bound falls inside one, which is left out whole
  { "/usr/bin/python3", [[-c "import sys; sys.stdout.buffer.write('\u20ac'.encode() * (4 << 20))"]], "\226\130\172" },
}

t.check("endless or oversized output is cut at the bound", function()
  for _, w in ipairs(writers) do
    local started = SLB.TimeNowMillis()
    local ok, output, code, text = sys.Execute(w[1], w[2])
    local took = SLB.TimeNowMillis() - started
    assert(took < 60000, w[1] .. " returned after " .. took .. " ms")
    assert(w[4] == nil or ok == w[4], w[1] .. " ended with " .. tostring(ok))
    local unit = #w[3]
    local expected = bound - bound % unit
    assert(#output == expected, w[1] .. " kept " .. #output .. " bytes, expected " .. expected)
    assert(output:sub(1, unit) == w[3] and output:sub(-unit) == w[3], w[1] .. ": whole characters at both ends")
    assert(code ~= 0 and text:find("exceeds " .. bound .. " bytes", 1, true), w[1] .. ": " .. code .. " " .. text)
  end
end)

t.check("output up to the bound is kept whole", function()
  local ok, output, code, text = sys.Execute("/usr/bin/head", "-c " .. bound .. " /dev/zero")
  assert(ok == true and #output == bound and code == 0 and text == "", "exactly the bound: " .. #output .. " " .. text)
end)

t.done()
