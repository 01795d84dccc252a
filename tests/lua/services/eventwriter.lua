-- A service that writes the events its domain names ("eventwriter.count" of them), commits
-- them and says so in the domain.
require "vyk_core"
local Writer = {}
Writer.__index = Writer

function Writer:main()
  local ok = true
  for i = 1, dom:Get("eventwriter.count") or 0 do
    ok = dom:EventWrite("from the service " .. i) and ok
  end
  ok = dom:EventFlush() and ok
  dom:Set("eventwriter.result", ok and "written" or "refused")
end

return function() return setmetatable({}, Writer) end
