-- A service that ignores exit requests until the domain variable "stubborn.release" is set.
require "vyk_core"
return function()
  return {
    main = function()
      dom:Set("stubborn.running", true)
      while not dom:Get("stubborn.release") do SLB.Sleep(5) end
      dom:Set("stubborn.running", false)
    end,
  }
end
