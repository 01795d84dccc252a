-- Raw OpenSSL pointers handed to scripts: a handle of another type or of no known origin is
-- refused, and a borrowed key is never freed twice.
require "vyk_core"
local ssl = SLB.ssl
local test = require "luacheck"
local check, raises = test.ok, test.fails

local n = "B7EA368C4FA430B6027B0DBF74B4425050181BC743EE13F81199A6EDEB99BBEBFAA28FC9FD1E9B01FF0FCF8AE625F31E7727DED55CDA08EF7BE2FA1E45F3749B"
local d = "604438493966B8188D33DBFE5B17FF9E0A4E943BB952E520F415794B100768553841F7B6FD0DB6A47D6C3B956B57D3984E3BD6E2F611AB5BE1D80AF80A41F001"
local p = "F2E2760F668CD0A46FD76C35FC3E81CB2D7AAD4EAE6F99E42E549686D5D5AB7D"
local q = "C1D8940CD23C63C827EE690CFB3CF1719A3E1C480478833DD4CF7CC8F3812BF7"
local function newKey()
  local rsa = ssl.RsaKey()
  assert(rsa:Assign(n, "10001", d, p, q))
  local k = ssl.EvpPkey()
  k:AssignRSA(rsa)
  return k
end

local cipher = ssl.EvpCipherCtx.GetCipherByName("aes-128-cbc")
local sha256 = ssl.EvpMdCtx.GetDigestByName("sha256")

-- a handle of another type
raises("Expected a handle of type evp_pkey_st", ssl.EvpPkey.FromEVP_PKEY, cipher, true)
raises("Expected a handle of type evp_pkey_st", ssl.EvpPkey.FromEVP_PKEY, sha256, false)
raises("Expected a handle of type evp_md_st", ssl.EvpMdCtx().DigestInit, ssl.EvpMdCtx(), cipher)
raises("Expected a handle of type evp_cipher_st", ssl.EvpCipherCtx().CipherInit, ssl.EvpCipherCtx(), sha256, "k", "i", true)
local k = newKey()
raises("Expected a handle of type evp_md_st", k.SignInit, k, ssl.EvpMdCtx(), k:ToEVP_PKEY())

-- a handle of no known origin: a light userdata the library never handed out (a registry key)
local foreign
for key in pairs(debug.getregistry()) do
  if type(key) == "userdata" then foreign = key break end
end
check(foreign ~= nil, "a light userdata key in the registry")
raises("Expected a handle of type evp_pkey_st", ssl.EvpPkey.FromEVP_PKEY, foreign, true)
raises("Expected a handle of type evp_md_st", ssl.EvpMdCtx().DigestInit, ssl.EvpMdCtx(), foreign)

-- a borrowed key taken without a reference still gets its own: both objects free theirs
for _, upRef in ipairs({ false, true }) do
  local owner = newKey()
  local view = ssl.EvpPkey.FromEVP_PKEY(owner:ToEVP_PKEY(), upRef)
  check(view:Bits() == 512 and view:ToEVP_PKEY() == owner:ToEVP_PKEY(), "same key, upRef " .. tostring(upRef))
  owner = nil
  collectgarbage()
  check(view:Bits() == 512, "the view outlives the lender")
  view = nil
  collectgarbage()
end

-- a key lent by an object that has been finalised is no longer taken
local lender = newKey()
local raw = lender:ToEVP_PKEY()
getmetatable(lender).__gc(lender)
raises("Expected non-null object(SLB.ssl.EvpPkey)", lender.Bits, lender)
raises("Expected a handle of type evp_pkey_st", ssl.EvpPkey.FromEVP_PKEY, raw, true)

-- a key replaced by AssignRSA may be freed with its last reference: its old handle is refused
local holder = newKey()
local old = holder:ToEVP_PKEY()
local rsa = ssl.RsaKey()
assert(rsa:Assign(n, "10001", d, p, q))
holder:AssignRSA(rsa)
check(holder:ToEVP_PKEY() ~= old and holder:Bits() == 512, "the new key")
raises("Expected a handle of type evp_pkey_st", ssl.EvpPkey.FromEVP_PKEY, old, true)
check(ssl.EvpPkey.FromEVP_PKEY(holder:ToEVP_PKEY(), true):Bits() == 512, "the new key's handle is taken")

-- a key or IV shorter than the cipher reads is refused
local cases = {
  { "aes-128-cbc", 16, 16, 1 }, { "aes-128-cbc", 15, 16, 0 }, { "aes-128-cbc", 16, 15, 0 },
  { "aes-256-cbc", 16, 16, 0 }, { "aes-256-cbc", 32, 16, 1 }, { "aes-128-ecb", 16, 0, 1 },
}
for _, c in ipairs(cases) do
  local ctx = ssl.EvpCipherCtx()
  local got = ctx:CipherInit(ssl.EvpCipherCtx.GetCipherByName(c[1]), string.rep("k", c[2]), string.rep("i", c[3]), true)
  check(got == c[4], c[1] .. " key " .. c[2] .. " iv " .. c[3] .. ": " .. got)
end

test.done()
