-- A well-behaved service: counts its starts and wake-ups in the domain until asked to exit.
require "vyk_core"
local Steady = {}
Steady.__index = Steady

function Steady:main()
  dom:Set("steady.starts", (dom:Get("steady.starts") or 0) + 1)
  dom:Set("steady.running", true)
  while not SLB.ShouldExit(60000) do
    dom:Set("steady.wakeups", (dom:Get("steady.wakeups") or 0) + 1)
  end
  dom:Set("steady.running", false)
end

return function() return setmetatable({}, Steady) end
