-- The text functions of SLB as scripts see them.
require "vyk_core"
local test = require "luacheck"
local check = test.ok
local function eq(expected, got, what)
  check(expected == got, string.format("%s: expected %q, got %q", what, tostring(expected), tostring(got)))
end

-- hex
eq("01:FF", SLB.ToHex("\1\255"), "ToHex")
eq("01FF", SLB.ToHex("\1\255", true), "ToHex compact")
eq("", SLB.ToHex(""), "ToHex empty")
eq("\1\255", SLB.FromHex("01:ff"), "FromHex")
eq("\0\171", SLB.FromHex("00-AB"), "FromHex dash")
for _, bad in ipairs { "abc", "zz00", "0g", "\255" } do
  local v, msg = SLB.FromHex(bad)
  check(v == nil and msg == "invalid hex text", "FromHex refuses " .. bad)
end
do -- a long bad text is refused as a whole, reported once
  local v, msg = SLB.FromHex(("zz"):rep(500000))
  check(v == nil and msg == "invalid hex text", "FromHex refuses a long bad text")
end

-- Base64
local all = {}
for i = 0, 255 do all[#all + 1] = string.char(i) end
all = table.concat(all)
eq("TWFu", SLB.ToBase64("Man"), "ToBase64")
eq(all, SLB.FromBase64(SLB.ToBase64(all)), "Base64 round trip")
local lined = SLB.ToBase64(all, true)
check(lined:sub(65, 65) == "\n" and lined:sub(-1) == "\n", "ToBase64 lines")
eq(all, SLB.FromBase64(lined), "Base64 round trip with lines")
check(not SLB.ToBase64(all):find("\n"), "ToBase64 one line")
eq("Man", SLB.FromBase64("  TWFu"), "FromBase64 leading space")
for _, bad in ipairs { "TWFuTWE", "TW!u", "TQ=", "TWE=TWFu" } do
  local v, msg = SLB.FromBase64(bad)
  check(v == nil and msg == "invalid Base64 text", "FromBase64 refuses " .. bad)
end

-- case
local AUml, aUml = "\195\132", "\195\164" -- Ä, ä
eq("abc" .. AUml .. "z", SLB.ToLower("ABC" .. AUml .. "z"), "ToLower ASCII only")
eq("abc" .. aUml, SLB.ToLower("ABC" .. AUml, true), "ToLower full")
eq("ABC" .. aUml, SLB.ToUpper("abc" .. aUml), "ToUpper ASCII only")
eq("ABC" .. AUml, SLB.ToUpper("abc" .. aUml, true), "ToUpper full")
eq("A\255B", SLB.ToUpper("a\255b"), "ToUpper keeps other bytes")
check(SLB.ToLower("A\255", true) == nil, "ToLower full refuses bytes that are not UTF-8")

-- replacements and XML
eq("a\194\166b", SLB.ReplaceBars("a|b"), "ReplaceBars")
eq("a\t\239\191\189\240\159\152\128", SLB.XMLSanitize("a\t\1\240\159\152\128"), "XMLSanitize")
local v, msg = SLB.XMLSanitize("\255")
check(v == nil and msg == "invalid UTF-8 text", "XMLSanitize refuses bytes that are not UTF-8")

-- errno texts
eq("No such file or directory", SLB.ErrnoToString(2), "ErrnoToString")
eq("Error 99999", SLB.ErrnoToString(99999), "ErrnoToString unknown")
check(not pcall(SLB.ErrnoToString, "x"), "ErrnoToString wants a number")
for _, n in ipairs { 2^31, -2^31 - 1, 2^64, math.huge, 0/0 } do
  local ok, err = pcall(SLB.ErrnoToString, n)
  check(not ok and tostring(err):find("error number out of range", 1, true), "ErrnoToString refuses " .. tostring(n))
end
eq("Error -5", SLB.ErrnoToString(-5.5), "ErrnoToString cuts the fraction off")

-- GUIDs
local seen = {}
for _ = 1, 50 do
  local g = SLB.NewGUID()
  check(#g == 36 and g:match("^%x%x%x%x%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$")
        and not g:find("%u"), "NewGUID format " .. g)
  check(not seen[g], "NewGUID unique")
  seen[g] = true
end

test.done()
