-- SLB.cred under the host (which provisions the container pass phrase and the bootstrap
-- credentials): the container, private-key files and the bootstrap credentials, checked with
-- the openssl command, with the argument rules and texts of each function.
require "vyk_core"
local cred, ssl = SLB.cred, SLB.ssl
local test = require "luacheck"
local check, raises = test.ok, test.fails

local tu = require "testutil"
local sh, read, trim = tu.sh, tu.read, tu.trim
local function fingerprint(path)
  return (trim(sh("openssl x509 -in '" .. path .. "' -noout -fingerprint -sha1")):match("=(.*)$"))
end

local dir = tu.tempdir("vyk_cred_lua")
tu.selfSigned(dir, "agent", "/CN=Agent")

-- ---- the container ----
local bytes = "secret\0bytes\255\r\n" .. string.rep("x", 1000)
local wrapped = cred.E(bytes)
check(type(wrapped) == "string" and wrapped:sub(1, 8) == "Salted__", "E wraps in the container")
check(cred.E(bytes) ~= wrapped, "a fresh salt each time")
check(cred.D(wrapped) == bytes, "D unwraps what E wrapped")
check(cred.D95(wrapped) == nil, "D95 reads format 1 only")
check(cred.D(cred.E("\0")) == "\0", "one zero byte")
check(cred.D(cred.E(12345)) == "12345", "a number as its text")
for _, bad in ipairs({ "", "not a container", "Salted__" .. string.rep("\1", 40), wrapped:sub(1, -2) }) do
  check(cred.D(bad) == nil and select("#", cred.D(bad)) == 1, "D refuses bytes that are no container")
end
for _, f in ipairs({ cred.D95, cred.D, cred.E }) do
  raises("Binary data expected", f)
  raises("Binary data expected", f, {})
  raises("Binary data expected", f, true)
end

-- ---- bootstrap credentials ----
local fp = cred.GetBootstrapFingerprint()
check(#fp == 59 and fp:match("^%x%x" .. string.rep(":%x%x", 19) .. "$") and fp == fp:upper(), "fingerprint form: " .. fp)
local text = cred.GetBootstrapCredentials()
check(text:find("-----BEGIN CERTIFICATE-----", 1, true) == 1 and text:find("PRIVATE KEY-----", 1, true), "PEM text")
local bootCert = ssl.Cert.DecodeString(text)
check(bootCert and bootCert:GetFingerprint() == fp, "the certificate has the provisioned fingerprint")
local bootKey, encrypted = cred.GetPrivateKey(text)
check(bootKey and encrypted == false, "the key is not encrypted")
local path = dir .. "/bootstrap.pem"
check(cred.WriteBootstrapCredentials(path) == true, "WriteBootstrapCredentials")
check(read(path) == text, "the file holds the text")
check(trim(sh("stat -c %a '" .. path .. "'")) == "600", "only its owner may read it")
check(fingerprint(path) == fp, "openssl x509 reads the fingerprint")
check(sh("openssl pkey -in '" .. path .. "' -noout && echo ok"):find("ok"), "openssl pkey reads the key")
check(cred.WriteBootstrapCredentials(dir .. "/no/such/folder/x.pem") == false, "a path that cannot be written")

-- ---- private-key files ----
check(cred.GetVendorPemHeader() == "MV PARAMETERS", "vendor header")
local agentCert = ssl.Cert.DecodeFile(dir .. "/agent.pem")
local agentKey, wasEncrypted = cred.GetPrivateKey(read(dir .. "/agent.key"))
check(agentKey and wasEncrypted == false and agentKey:Bits() == 2048, "openssl's key read")
local keyFile = dir .. "/agent.keyfile"
check(cred.EncryptPrivateKey(keyFile, agentKey, agentCert) == true, "EncryptPrivateKey")
local fileText = read(keyFile)
check(fileText:find("MV PARAMETERS", 1, true) and fileText:find("ENCRYPTED PRIVATE KEY", 1, true), "key file text")
check(fingerprint(keyFile) == agentCert:GetFingerprint(), "openssl x509 reads the key file's certificate")
check(not sh("openssl pkey -in '" .. keyFile .. "' -passin pass:guess -noout && echo ok"):find("ok"),
      "the key needs its pass phrase")
local again, flag = cred.GetPrivateKey(fileText)
check(again and flag == true and again:Bits() == 2048, "read back, encrypted under the block's pass phrase")
check(cred.GetPrivateKey95(fileText) == nil, "a version 2 block is refused as version 1")
-- the key read back is the key written: a signature of one verifies with the other
local sha256 = ssl.EvpMdCtx.GetDigestByName("sha256")
local md = ssl.EvpMdCtx()
check(again:SignInit(md, sha256) and again:SignUpdate(md, "data"), "sign")
local signature = again:SignFinal(md)
check(agentKey:VerifyInit(md, sha256) and agentKey:VerifyUpdate(md, "data") and agentKey:VerifyFinal(md, signature),
      "verifies with the original key")
-- the context takes the key file as the agent's credentials
local ctx = ssl.Context(ssl.TLS_client_method())
check(ctx:UseCredentials(keyFile, "") == 0, "UseCredentials")
check(ctx:UseCredentials(keyFile, dir .. "/agent.pem") == 0, "UseCredentials with a manager certificate")
check(ssl.Context(ssl.TLS_client_method()):UseCredentials(dir .. "/agent.pem", "") ~= 0, "a file without the key block")
-- refusals
check(select("#", cred.GetPrivateKey("no key here")) == 1 and cred.GetPrivateKey("no key here") == nil, "one nil")
check(cred.GetPrivateKey(fileText:sub(1, 200)) == nil, "a cut file")
-- the text counts up to its first zero byte
check(cred.GetPrivateKey(read(dir .. "/agent.key") .. "\0trailing bytes") ~= nil, "bytes after a zero byte are ignored")
check(cred.GetPrivateKey("\0" .. read(dir .. "/agent.key")) == nil, "a text that ends at once holds no key")
check(cred.EncryptPrivateKey(dir .. "/no/such/folder/k", agentKey, agentCert) == false, "a path that cannot be written")
local errors = {
  { "PEM-encoded private key expected", cred.GetPrivateKey },
  { "PEM-encoded private key expected", cred.GetPrivateKey95, 12 },
  { "PEM-encoded private key expected", cred.GetPrivateKey, {} },
  { "Expected (non-const) Object SLB.ssl.EvpPkey", cred.EncryptPrivateKey, keyFile, nil, agentCert },
  { "Expected (non-const) Object SLB.ssl.EvpPkey", cred.EncryptPrivateKey, keyFile, agentCert, agentCert },
  { "Expected (non-const) Object SLB.ssl.Cert", cred.EncryptPrivateKey, keyFile, agentKey },
  { "Expected (non-const) Object SLB.ssl.Cert", cred.EncryptPrivateKey, keyFile, agentKey, agentKey },
}
for _, e in ipairs(errors) do raises(e[1], e[2], table.unpack(e, 3)) end
check(read(keyFile) == fileText, "a refused call left the key file alone")

sh("rm -rf '" .. dir .. "'")
test.done()
