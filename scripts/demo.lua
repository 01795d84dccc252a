-- Demo: dom0 and two named domains, listed, and the module's version.
local vyk = require "vyk_core"
local Dom = SLB.Dom
local zero = Dom.FromID() or dom0
print("dom0 work folder: " .. tostring(zero and zero:Get("app.path.work")))
for _, id in ipairs({ "sensors", "updates" }) do
  local d, created = Dom.New(id)
  d:Set("demo.createdBy", "demo.lua")
  print(("domain %s created=%s uuid=%s"):format(id, tostring(created), d:Get("uuid")))
end
print("domains: " .. table.concat(Dom.Enum(), ", "))
print("vyk_core " .. vyk.version)
