-- SLB.GetHostInfo: the host-information report as a string of CR LF lines.
local vyk = require "vyk_core"
local t = require "luacheck"

local report = SLB.GetHostInfo()
t.ok(type(report) == "string", "a string")
t.ok(report:find("NumCores: %d+\r\n") or report:find("NumCores: NotFound \r\n"), "the processor line")
t.ok(report:sub(-2) == "\r\n", "the last line ends in CR LF")
local bare = report:gsub("\r\n", "")
t.ok(not bare:find("\n") and not bare:find("\r"), "no line end other than CR LF")
t.ok(select(2, report:gsub("\r\n", "")) >= 4, "host names, processors and more")
t.done()
