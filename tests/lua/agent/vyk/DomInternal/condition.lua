-- vyk.DomInternal.condition: the named conditions of a domain, kept in the domain's own
-- Lua state. Every raise counts (registered or not), so a reader notices a change of the
-- count; a raise also wakes the threads waiting on the domain.
local M = {}

local conditions = {}  -- name -> { count = raises, registered = bool, last = os.time() of the last raise }

local function entry(name)
  local c = conditions[name]
  if not c then
    c = { count = 0, registered = false, last = 0 }
    conditions[name] = c
  end
  return c
end

-- True; registering twice is harmless.
function M.register(name)
  entry(name).registered = true
  return true
end

-- True when the condition was registered. Its count is kept, so it never goes back.
function M.unregister(name)
  local c = conditions[name]
  if not c or not c.registered then return false end
  c.registered = false
  return true
end

-- The new raise count.
function M.raise(name)
  local c = entry(name)
  c.count = c.count + 1
  c.last = os.time()
  if WakeMainThread then WakeMainThread() end
  return c.count
end

-- count, 1 when registered (else 0), time of the last raise; nil for a condition that was
-- never registered nor raised.
function M.query(name)
  local c = conditions[name]
  if not c then return nil end
  return c.count, c.registered and 1 or 0, c.last
end

return M
