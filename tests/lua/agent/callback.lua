-- callback: finds every copy of a module that its searchers know of, so that a hook can be
-- run in each copy (the agent's own modules and those of every installed package).
--
-- A searcher is called as searcher(callback, found, name) and appends one entry
-- {name = where the copy lives, fn = its compiled chunk} to `found` per copy.
local callback = { searchers = {} }

-- The copy on package.path, if there is one.
callback.searchers[1] = function(_, found, name)
    local path = package.searchpath(name, package.path)
    if path then
        local fn, err = loadfile(path)
        if not fn then error(err, 0) end
        found[#found + 1] = { name = path, fn = fn }
    end
end

-- Every copy of the module, in searcher order.
function callback.find(name)
    local found = {}
    for _, searcher in ipairs(callback.searchers) do
        searcher(callback, found, name)
    end
    return found
end

-- Runs each copy of the module and calls its function `fname` with the arguments; returns
-- the first result of each call, in copy order.
function callback.call(name, fname, ...)
    local results = {}
    for _, copy in ipairs(callback.find(name)) do
        local module = copy.fn(name)
        if type(module) == "table" and type(module[fname]) == "function" then
            results[#results + 1] = module[fname](...)
        end
    end
    return results
end

return callback
