-- SLB.crypt (hashed passwords, digests) and the OpenSSL classes of SLB.ssl.
local vyk = require "vyk_core"
local crypt, ssl = SLB.crypt, SLB.ssl
local test = require "luacheck"
local check, raises = test.ok, test.fails
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

check(vyk.crypt == crypt, "vyk.crypt is SLB.crypt")

-- hashed passwords: known results (openssl passwd -5; Python's hashlib for pbkdf2)
local salt48 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"
local made = {
  { { "5", "abc", 0, "secret" }, "$5$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0" },
  { { "5", "abc", 1000, "secret" }, "$5$1000$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0" },
  { { "5", "abc", "many", "secret" }, "$5$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0" }, -- not a number: 0
  { { "pbkdf2", salt48, 1000, "secret" }, "$pbkdf2$1000$" .. salt48 ..
    "$5CeYI0gOxQOT6vCH6bq4yRbmAUN8N2ioaploElwiUgDn6hst9ZBRRgBwub2E9ASbAP3MoiIpMP3toYCzbDW7+A==" },
}
for _, case in ipairs(made) do
  local got = crypt.MakeVyHashedPassword(table.unpack(case[1]))
  check(got == case[2], "MakeVyHashedPassword " .. tostring(got))
end
check(select("#", crypt.MakeVyHashedPassword("pbkdf2", "c2FsdA", 1000, "pw")) == 0, "short pbkdf2 salt: no values")
check(select("#", crypt.MakeVyHashedPassword("md5", "abc", 0, "pw")) == 0, "unknown algorithm: no values")
for _, bad in ipairs({ { "5", "abc", 0, "\255\254" }, { "5", "\192\128", 0, "pw" }, { "pbkdf2", salt48, 1000, "\237\160\128" } }) do
  check(select("#", crypt.MakeVyHashedPassword(table.unpack(bad))) == 0, "salt or password not UTF-8: no values")
end
raises("bad argument #1", crypt.MakeVyHashedPassword, nil, "abc", 0, "pw")
raises("bad argument #4", crypt.MakeVyHashedPassword, "5", "abc", 0, {})

local parsed = {
  { "$pbkdf2$1000$c2FsdA$aGFzaA", { "pbkdf2", 1000, "c2FsdA", "aGFzaA" } },
  { "$5$abc$def", { "5", 0, "abc", "def" } },
  { "$a$b$c$d$e", { "a$b", 0, "d", "e" } },
}
for _, case in ipairs(parsed) do
  local a, i, s, h = crypt.GetVyHashedPassword(case[1])
  check(a == case[2][1] and i == case[2][2] and s == case[2][3] and h == case[2][4],
        "GetVyHashedPassword " .. case[1] .. " -> " .. tostring(a) .. " " .. tostring(i))
end
check(select("#", crypt.GetVyHashedPassword("$5$abc")) == 0, "too few '$': no values")
raises("bad argument #1", crypt.GetVyHashedPassword, nil)

-- digests
check(crypt.Digest("sha256", "") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "sha256 of nothing")
check(crypt.Digest("sha1", "abc") == "a9993e364706816aba3e25717850c26c9cd0d89d", "sha1 of abc")
check(crypt.Digest("md5", "abc\0def") == crypt.Digest("md5", "abc"), "text ends at its first zero byte")
check(crypt.Digest("no-such-digest", "abc") == nil, "unknown digest")
local path = os.tmpname()
local f = assert(io.open(path, "wb"))
f:write(string.rep("0123456789", 1000))
f:close()
check(crypt.DigestFile("sha512", path) == crypt.Digest("sha512", string.rep("0123456789", 1000)), "DigestFile")
os.remove(path)
check(crypt.DigestFile("sha256", path) == nil, "DigestFile of a missing file")

-- SLB.ssl.EvpMdCtx
local md = ssl.EvpMdCtx.GetDigestByName("sha1")
local ctx = ssl.EvpMdCtx()
check(ctx:GetSize() == 0, "no digest yet")
check(ctx:DigestInit(md) == 1, "DigestInit")
check(ctx:GetSize() == 20 and ctx:GetBlockSize() == 64 and ctx:GetMD() == md, "accessors")
ctx:DigestUpdate("a")
ctx:DigestUpdate("")
ctx:DigestUpdate("bc")
check(hex(ctx:DigestFinal()) == "a9993e364706816aba3e25717850c26c9cd0d89d", "DigestFinal")
local none = ssl.EvpMdCtx.GetDigestByName("no-such-digest")
check(type(none) == "userdata", "an unknown digest is a null pointer, not nil")
raises("EVP_MD pointer is null", ctx.DigestInit, ctx, none)
raises("Invalid object - SLB.ssl.EvpMdCtx expected", ctx.DigestUpdate, 42, "x")
raises("bad argument #2", ctx.DigestUpdate, ctx, nil)

-- SLB.ssl.EvpCipherCtx
local cipher = ssl.EvpCipherCtx.GetCipherByName("aes-128-cbc")
local key, iv = string.rep("k", 16), string.rep("i", 16)
local enc = ssl.EvpCipherCtx()
check(enc:CipherInit(cipher, key, iv, true) == 1, "CipherInit")
check(enc:GetKeyLength() == 16 and enc:GetIvLength() == 16 and enc:GetBlockSize() == 16, "cipher accessors")
local ct = enc:EncryptUpdate("seventeen bytes!!") .. enc:EncryptFinal()
check(#ct == 32, "two blocks")
local dec = ssl.EvpCipherCtx()
check(dec:CipherInit(cipher, key, iv, false) == 1, "CipherInit to decrypt")
check(dec:EncryptUpdate(ct) .. dec:EncryptFinal() == "seventeen bytes!!", "round trip")
check(ssl.EvpCipherCtx():CipherInit(cipher, "short", iv, true) == 0, "a short key is refused")
check(ssl.EvpCipherCtx.GetCipherByName("AES-128-SIV") == ssl.EvpCipherCtx.GetCipherByName("AES-128-SIV"), "cached cipher")
raises("EVP_CIPHER pointer is null", enc.CipherInit, enc, ssl.EvpCipherCtx.GetCipherByName("nope"), key, iv, true)
raises("EVP_CIPHER pointer is null", enc.CipherInit, enc, ctx, key, iv, true) -- an object is not a cipher

-- SLB.ssl.RsaKey and SLB.ssl.EvpPkey
local n = "B7EA368C4FA430B6027B0DBF74B4425050181BC743EE13F81199A6EDEB99BBEBFAA28FC9FD1E9B01FF0FCF8AE625F31E7727DED55CDA08EF7BE2FA1E45F3749B"
local d = "604438493966B8188D33DBFE5B17FF9E0A4E943BB952E520F415794B100768553841F7B6FD0DB6A47D6C3B956B57D3984E3BD6E2F611AB5BE1D80AF80A41F001"
local p = "F2E2760F668CD0A46FD76C35FC3E81CB2D7AAD4EAE6F99E42E549686D5D5AB7D"
local q = "C1D8940CD23C63C827EE690CFB3CF1719A3E1C480478833DD4CF7CC8F3812BF7"
local rsa = ssl.RsaKey()
check(not rsa:IsValid(), "no key yet")
check(rsa:Assign(n, "10001", d, p, q) and rsa:IsValid(), "Assign a key pair")
check(not ssl.RsaKey():Assign("not hex", "10001", nil, nil, nil), "not hexadecimal")
local pkey = ssl.EvpPkey()
pkey:AssignRSA(rsa)
check(pkey:Bits() == 512 and pkey:Size() == 64, "key size")
raises("Expected (non-const) Object SLB.ssl.RsaKey", pkey.AssignRSA, pkey, nil)
local sha256 = ssl.EvpMdCtx.GetDigestByName("sha256")
local sctx = ssl.EvpMdCtx()
check(pkey:SignInit(sctx, sha256) and pkey:SignUpdate(sctx, "message"), "SignInit/SignUpdate")
local signature = pkey:SignFinal(sctx)
check(#signature == 64, "signature length")
local function verify(message, sig)
  local v = ssl.EvpMdCtx()
  check(pkey:VerifyInit(v, sha256) and pkey:VerifyUpdate(v, message), "VerifyInit/VerifyUpdate")
  return pkey:VerifyFinal(v, sig)
end
check(verify("message", signature) == true, "valid signature")
check(verify("massage", signature) == false, "other message")
check(verify("message", "short") == false, "an error is not a valid signature")
check(pkey:SignInit(nil, sha256) == false and pkey:SignFinal(nil) == "", "nil digest context")
raises("EVP_MD pointer is null", pkey.SignInit, pkey, sctx, none)
check(ssl.EvpPkey.FromEVP_PKEY(nil) == nil, "FromEVP_PKEY(nil)")
local copy = ssl.EvpPkey.FromEVP_PKEY(pkey:ToEVP_PKEY(), true)
check(copy:Bits() == 512 and copy:ToEVP_PKEY() == pkey:ToEVP_PKEY(), "FromEVP_PKEY shares the key")
raises("EVP_PKEY pointer is null", ssl.EvpPkey.FromEVP_PKEY, 5, true)
raises("Expected non-null object(SLB.ssl.EvpPkey)", pkey.Bits, nil)

-- error queue
ssl.ClearError()
check(ssl.PeekLastError() == 0, "empty queue")
dec:CipherInit(cipher, key, iv, false)
dec:EncryptUpdate(string.rep("x", 16))
check(dec:EncryptFinal() == "", "bad padding gives an empty final block")
check(ssl.PeekLastError() ~= 0, "the failure is queued")
check(type(ssl.GetLastError()) == "string", "GetLastError")
ssl.ClearError()
check(ssl.PeekLastError() == 0, "ClearError")
collectgarbage()

test.done()
