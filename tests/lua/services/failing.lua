-- A service whose main raises an error.
return function()
  return { main = function() error("failing service: broken on purpose") end }
end
