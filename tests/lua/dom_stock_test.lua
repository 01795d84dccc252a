-- SLB.Dom in the stock interpreter, where no host made a dom0 (under vy_agent the
-- host's dom0 is there instead).
require "vyk_core"
local hosted = rawget(_G, "dom0") ~= nil
local Dom = SLB.Dom
local test = require "luacheck"
local check = test.ok

check(hosted == (Dom.FromID() ~= nil) and hosted == (Dom.FromID("nil") ~= nil), "dom0 only with a host")
local d, created = Dom.New("stock")
check(d and created, "New works without dom0")
check(hosted == (Dom.FromID() ~= nil), "a script's New leaves no dom0 behind")
check(d:Get("uuid") == "stock" and Dom.FromID("stock"):Get("uuid") == "stock", "the domain is registered")
d:Set("k", "v")
check(Dom.FromID("stock"):Get("k") == "v", "variables")
Dom.Delete("stock")
check(d:Get("k") == "v", "the object keeps its domain alive")
d = nil
collectgarbage()
check(#Dom.Enum() == 0, "nothing registered")
test.done()
