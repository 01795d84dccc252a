-- Small helpers the Lua tests share: shell commands, whole files, scratch folders and test
-- certificates made by the openssl command. Plain Lua: loads under vy_agent and the stock
-- lua5.2 interpreter alike.
--   local u = require "testutil"
--   local dir = u.tempdir("vyk_thing"); u.write(dir .. "/a", "text"); u.out("stat -c %a " .. dir)
local u = {}

-- The module file this run loaded (from package.cpath, else beside vy_agent's work folder).
function u.modulePath()
  for pattern in package.cpath:gmatch("[^;]+") do
    local path = pattern:gsub("%?", "vyk_core")
    local f = io.open(path)
    if f then f:close() return path end
  end
  if dom0 then return dom0:Get("app.path.work") .. "/../../vyk_core.so" end
end

-- The command that runs a chunk in a stock lua5.2 with the module of the folder bin first on
-- its path.
function u.stockLua(bin, chunk)
  return string.format("lua5.2 -e \"package.cpath='%s/?.so;'..package.cpath\" -e %q", bin, chunk)
end

-- Standard output of a shell command, as it is; its error output is dropped.
function u.sh(cmd)
  local p = assert(io.popen("(" .. cmd .. ") 2>/dev/null"))
  local out = p:read("*a")
  p:close()
  return out
end

-- s without its trailing white space.
function u.trim(s)
  return (s:gsub("%s+$", ""))
end

-- Standard output of a shell command without its trailing white space (a short answer).
function u.out(cmd)
  return u.trim(u.sh(cmd))
end

-- The bytes of a file, or nil when it cannot be opened.
function u.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- Writes a whole file (raises when it cannot be opened).
function u.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

function u.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

-- Polls until fn() is true; raises after a generous bound (20 s: a broken peer cannot hang the
-- test, and no test depends on how long it takes). Needs vyk_core loaded (SLB.Sleep).
function u.waitFor(what, fn)
  for _ = 1, 4000 do
    if fn() then return end
    SLB.Sleep(5)
  end
  error("gave up waiting for " .. what)
end

-- A fresh folder /tmp/<prefix>_XXXXXX.
function u.tempdir(prefix)
  local dir = u.out("mktemp -d /tmp/" .. prefix .. "_XXXXXX")
  assert(dir ~= "", "scratch folder")
  return dir
end

local function keyOption(key)
  if key == "ec" then return "ec -pkeyopt ec_paramgen_curve:P-256" end
  return "rsa:2048"
end

-- A self-signed certificate <name>.pem with its key <name>.key in dir, made by openssl req.
-- key: "ec" for a P-256 key, otherwise RSA 2048. Returns the certificate's path.
function u.selfSigned(dir, name, subject, key, days)
  u.sh("cd '" .. dir .. "' && openssl req -x509 -newkey " .. keyOption(key) .. " -nodes -days " .. (days or 5) ..
       " -subj '" .. subject .. "' -keyout " .. name .. ".key -out " .. name .. ".pem")
  return dir .. "/" .. name .. ".pem"
end

-- A certificate <name>.pem (RSA 2048 key <name>.key) for subject, issued by the certificate
-- <ca>.pem / <ca>.key in dir; san, when given, is its subjectAltName ("DNS:localhost").
-- Returns the certificate's path.
function u.issued(dir, name, subject, ca, san, days)
  local ext = ""
  if san then
    u.write(dir .. "/" .. name .. ".ext", "subjectAltName=" .. san .. "\n")
    ext = " -extfile " .. name .. ".ext"
  end
  u.sh("cd '" .. dir .. "' && " ..
       "openssl req -newkey rsa:2048 -nodes -subj '" .. subject .. "' -keyout " .. name .. ".key -out " .. name .. ".csr && " ..
       "openssl x509 -req -in " .. name .. ".csr -CA " .. ca .. ".pem -CAkey " .. ca .. ".key -CAcreateserial -days " ..
       (days or 5) .. ext .. " -out " .. name .. ".pem")
  return dir .. "/" .. name .. ".pem"
end

-- Whether the stock lua5.2 loads the module of the folder bin (a sanitizer build's does not).
function u.stockLoads(bin)
  return u.out(u.stockLua(bin, 'require "vyk_core" print("loaded")')) == "loaded"
end

-- dom0 of the host. Under vy_agent the host has started (the global dom0); in the stock
-- interpreter this runs the host's own start-up (SLB.HostStart) as the tests' vy_agent would:
-- a fresh work folder build/lua-work/stock.NAME (NAME: the script's) and tests/lua/?.lua as the
-- module path. options are added to those. Needs vyk_core loaded.
function u.host(options)
  if dom0 then return dom0 end
  local lib = assert(package.searchpath("vyk_core", package.cpath), "vyk_core on package.cpath")
  local name = (arg and arg[0] or "script"):match("([^/]*)%.lua$") or "script"
  local work = lib:match("^(.*)/[^/]*$") .. "/lua-work/stock." .. name
  u.sh("rm -rf '" .. work .. "' '" .. work .. ".platform'")
  local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
  local o = { work = work, luaPath = here .. "?.lua;" .. here .. "agent/?.lua" }
  for k, v in pairs(options or {}) do o[k] = v end
  local d, err = SLB.HostStart(o)
  assert(d, "the host's start-up: " .. tostring(err))
  return d
end

return u
