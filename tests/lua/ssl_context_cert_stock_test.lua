-- SLB.ssl as scripts see it: the table's functions and constants, the classes SLB.ssl.Cert and
-- SLB.ssl.Context over certificates made by the openssl command, with the argument rules and
-- texts of each member. Runs under vy_agent and the stock interpreter alike.
require "vyk_core"
local ssl = SLB.ssl
local Cert, Context = ssl.Cert, ssl.Context
local test = require "luacheck"
local check, raises = test.ok, test.fails

local tu = require "testutil"
local sh, read, write, trim = tu.sh, tu.read, tu.write, tu.trim

local dir = tu.tempdir("vyk_ssl_lua")
tu.selfSigned(dir, "ca", "/O=Vyk Test/CN=Test CA")
tu.issued(dir, "leaf", "/O=Vyk Test/CN=leaf.example", "ca")
tu.selfSigned(dir, "other", "/CN=Other CA", "ec")
sh("cd '" .. dir .. "' && openssl x509 -in leaf.pem -outform DER -out leaf.der && openssl x509 -in ca.pem -outform DER -out ca.der")
local caPath, leafPath = dir .. "/ca.pem", dir .. "/leaf.pem"
check(#read(leafPath) > 0, "openssl made the certificates")

-- ---- version information of the OpenSSL in use ----
check(type(ssl.version) == "number" and type(ssl.version_string) == "string", "version fields")
local major, minor, patch = ssl.version_string:match("^(%d+)%.(%d+)%.(%d+)$")
check(major ~= nil, "version_string is x.y.z: " .. ssl.version_string)
-- the library's number: major, minor and patch in their nibbles (0xMNN00PP0)
check(ssl.version == major * 2 ^ 28 + minor * 2 ^ 20 + patch * 2 ^ 4, string.format("version %x", ssl.version))
check(ssl.OPENSSL_VERSION == 0 and ssl.OPENSSL_CFLAGS == 1 and ssl.OPENSSL_BUILT_ON == 2 and
      ssl.OPENSSL_PLATFORM == 3 and ssl.OPENSSL_DIR == 4, "version types")
-- the openssl command runs on the same library
check(trim(sh("openssl version")):find(ssl.Version(ssl.OPENSSL_VERSION), 1, true) == 1,
      "Version(OPENSSL_VERSION) " .. ssl.Version(ssl.OPENSSL_VERSION))
check(ssl.Version(ssl.OPENSSL_VERSION):find("OpenSSL " .. ssl.version_string, 1, true) == 1, "built against")
check(ssl.Version(ssl.OPENSSL_DIR) == trim(sh("openssl version -d")), "OPENSSL_DIR")
check(ssl.Version(ssl.OPENSSL_PLATFORM) == trim(sh("openssl version -p")), "OPENSSL_PLATFORM")
check(type(ssl.Version(12345)) == "string", "an unknown type")
local fips = ssl.FIPS_provider_is_available()
check(fips == 0 or fips == 1, "FIPS_provider_is_available " .. tostring(fips))

-- ---- the error queue against openssl errstr ----
ssl.ClearError()
check(ssl.PeekLastError() == 0, "empty queue")
check(ssl.GetLastError() == trim(sh("openssl errstr 0")), "text of code 0: " .. ssl.GetLastError())
check(Cert.DecodeString("no certificate here") == nil, "junk decodes to nil")
local code = ssl.PeekLastError()
check(code ~= 0, "the decoder's error stays queued")
check(ssl.PeekLastError() == code, "peek leaves it")
-- OpenSSL's text of the code, followed by the error's own data when it has some
-- (":Expecting: CERTIFICATE" here)
local std = trim(sh(string.format("openssl errstr %08X", code)))
local text = ssl.GetLastError()
check(text == std or text:sub(1, #std + 1) == std .. ":", "text as openssl errstr: " .. text .. " / " .. std)
ssl.ClearError()
check(ssl.PeekLastError() == 0, "ClearError empties the queue")

-- ---- SLB.ssl.Cert against openssl x509 ----
local leaf, ca = Cert.DecodeFile(leafPath), Cert.DecodeFile(caPath)
check(getmetatable(leaf) == getmetatable(Cert()), "DecodeFile gives an SLB.ssl.Cert")
local x509 = {
  { cert = leaf, path = leafPath, cn = "leaf.example" },
  { cert = ca, path = caPath, cn = "Test CA" },
  { cert = Cert.DecodeString(read(leafPath)), path = leafPath, cn = "leaf.example" },
}
for _, c in ipairs(x509) do
  local fp = trim(sh("openssl x509 -in '" .. c.path .. "' -noout -fingerprint -sha1")):match("=(.*)$")
  check(c.cert:GetFingerprint() == fp, "fingerprint " .. c.cert:GetFingerprint() .. " vs " .. fp)
  check(#c.cert:GetFingerprint() == 59, "59 characters")
  local subject = trim(sh("openssl x509 -in '" .. c.path .. "' -noout -subject -nameopt compat")):match("^subject=(.*)$")
  local issuer = trim(sh("openssl x509 -in '" .. c.path .. "' -noout -issuer -nameopt compat")):match("^issuer=(.*)$")
  check(c.cert:GetSubjectName() == subject, "subject " .. c.cert:GetSubjectName())
  check(c.cert:GetIssuerName() == issuer, "issuer " .. c.cert:GetIssuerName())
  check(c.cert:GetSubjectCommonName() == c.cn, "common name")
  check(type(c.cert:ToX509()) == "userdata", "ToX509 is a light userdata")
end
-- the encoded "subject" name is the DER of the issuer name, as it stands in both certificates
local name = leaf:GetEncodedSubjectName()
check(name:byte(1) == 0x30 and name == ca:GetEncodedSubjectName(), "issuer name of the leaf = CA's name")
check(read(dir .. "/leaf.der"):find(name, 1, true) and read(dir .. "/ca.der"):find(name, 1, true), "bytes of both DER forms")
write(dir .. "/name.der", name)
local parsed = sh("openssl asn1parse -inform DER -in '" .. dir .. "/name.der'")
check(parsed:find("Test CA", 1, true) and not parsed:find("leaf.example", 1, true), "openssl asn1parse reads the name")
-- issuers and validation
check(leaf:CheckIfIssuedBy(ca) == 0, "issued by the CA")
check(ca:CheckIfIssuedBy(leaf) == Cert.VALIDATION.ERR_SUBJECT_ISSUER_MISMATCH, "not by the leaf")
check(leaf:CheckIfIssuedBy(Cert.DecodeFile(dir .. "/other.pem")) == Cert.VALIDATION.ERR_SUBJECT_ISSUER_MISMATCH, "other CA")
local ctx = Context(ssl.TLS_client_method())
check(Cert.IsValid(leafPath, ctx) == Cert.VALIDATION.ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "no CA trusted yet")
check(Cert.IsValid(caPath, ctx) == 0, "self-signed, verified as such")
check(Cert.IsValid(dir .. "/leaf.key", ctx) == -1 and Cert.IsValid(dir .. "/none.pem", ctx) == -1, "no certificate")
check(ctx:AddCA(ca) == 1, "AddCA")
check(Cert.IsValid(leafPath, ctx) == 0, "valid once the CA is trusted")
check(trim(sh("openssl verify -CAfile '" .. caPath .. "' '" .. leafPath .. "'")):find(": OK$"), "openssl verify agrees")
ctx:ResetVerifyLocations()
check(Cert.IsValid(leafPath, ctx) == Cert.VALIDATION.ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "store reset")
check(ctx:LoadVerifyLocations(caPath) == 1 and Cert.IsValid(leafPath, ctx) == 0, "LoadVerifyLocations")
check(ctx:LoadVerifyLocations(dir .. "/none.pem") == 0, "no such CA file")
-- decoding failures, the empty certificate
check(Cert.DecodeFile(dir .. "/none.pem") == nil and Cert.DecodeFile(dir .. "/leaf.key") == nil, "nothing decoded")
check(select("#", Cert.DecodeString("")) == 1, "one result, nil")
local empty = Cert()
check(empty:GetSubjectCommonName() == "" and type(empty:GetFingerprint()) == "string", "empty certificate")
-- error texts of the verification codes, as OpenSSL words them
check(Cert.VerifyErrorString(0) == "ok", "VerifyErrorString(0)")
check(Cert.VerifyErrorString(Cert.VALIDATION.ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) ==
      "unable to get local issuer certificate", "VerifyErrorString(20)")
-- the table of codes
local count, byValue = 0, {}
for k, v in pairs(Cert.VALIDATION) do
  count = count + 1
  byValue[v] = k
end
check(count == 45, "45 codes: " .. count)
for _, v in ipairs({ 1, 24, 44, 45, 47, 48, 49 }) do check(byValue[v] == nil, "no code " .. v) end
check(Cert.VALIDATION.OK == 0 and Cert.VALIDATION.ERR_INVALID_CA == 79 and Cert.VALIDATION.ERR_UNNESTED_RESOURCE == 46 and
      Cert.VALIDATION.ERR_APPLICATION_VERIFICATION == 50 and Cert.VALIDATION.ERR_NO_EXPLICIT_POLICY == 43, "codes")
for v = 2, 43 do check(v == 24 or byValue[v] ~= nil, "code " .. v) end
-- raw certificates: the view holds its own reference
for _, upRef in ipairs({ true, false }) do
  local owner = Cert.DecodeFile(leafPath)
  local view = Cert.FromX509(owner:ToX509(), upRef)
  check(view:ToX509() == owner:ToX509(), "same X509")
  owner = nil
  collectgarbage()
  check(view:GetSubjectCommonName() == "leaf.example", "the view outlives its lender, upRef " .. tostring(upRef))
end
check(Cert.FromX509(nil) == nil, "FromX509(nil)")
local lender = Cert.DecodeFile(leafPath)
local raw = lender:ToX509()
getmetatable(lender).__gc(lender)
raises("Expected a handle of type x509_st", Cert.FromX509, raw, true)

-- ---- SLB.ssl.Context ----
check(type(ssl.TLS_client_method()) == "userdata" and ssl.TLS_client_method() ~= ssl.TLS_server_method(), "methods")
for _, method in ipairs({ ssl.TLS_client_method(), ssl.TLS_server_method() }) do
  local c = Context(method)
  check(type(c:ToSSL_CTX()) == "userdata" and c:ToSSL_CTX() ~= ctx:ToSSL_CTX(), "a context of its own")
end
local op, verify = Context.SSL_OP, Context.SSL_VERIFY
check(op.ALL == 2147485776 and op.CIPHER_SERVER_PREFERENCE == 4194304 and op.NO_SSLv2 == 0 and
      op.NO_SSL_Compression == 131072 and op.NO_SSLv3 == 33554432 and op.NO_TSLv1 == 67108864 and
      op.NO_TSLv1_1 == 268435456, "SSL_OP values")
check(verify.NONE == 0 and verify.PEER == 1 and verify.FAIL_IF_NO_PEER_CERT == 2 and verify.CLIENT_ONCE == 4, "SSL_VERIFY")
check(Context.TLSEXT_TYPE.trusted_ca_keys == 3, "TLSEXT_TYPE")
local opts = Context(ssl.TLS_client_method())
local before = opts:SetOptions(0)
check(opts:SetOptions(op.NO_SSLv2) == before, "NO_SSLv2 changes nothing")
local after = opts:SetOptions(op.ALL)
check(after < 0 and after >= -2 ^ 31, "signed 32-bit result: " .. after)
check(bit32.band(after, op.ALL) == op.ALL and bit32.band(after, before) == bit32.band(before, 0xFFFFFFFF), "bits added")
check(bit32.band(opts:SetOptions(op.NO_TSLv1 + op.NO_TSLv1_1), op.NO_TSLv1_1) == op.NO_TSLv1_1, "more bits")
-- protocol bounds on the raw context
local raw = opts:ToSSL_CTX()
check(ssl.SSL_CTX_get_min_proto_version(nil) == nil and ssl.SSL_CTX_set_max_proto_version(nil, 1) == nil, "nil context")
check(ssl.SSL_CTX_get_min_proto_version(raw) == 0 and ssl.SSL_CTX_get_max_proto_version(raw) == 0, "no bounds yet")
check(ssl.SSL_CTX_set_min_proto_version(raw, 0x0303) == 1 and ssl.SSL_CTX_get_min_proto_version(raw) == 0x0303, "min")
check(ssl.SSL_CTX_set_max_proto_version(raw, 0x0304) == 1 and ssl.SSL_CTX_get_max_proto_version(raw) == 0x0304, "max")
check(ssl.SSL_CTX_set_min_proto_version(raw, 0x1234) == 0 and ssl.SSL_CTX_get_min_proto_version(raw) == 0x0303, "bad version")
check(ssl.SSL_CTX_set_max_proto_version(raw, 0) == 1 and ssl.SSL_CTX_get_max_proto_version(raw) == 0, "no bound")
-- configuration members
check(opts:SetCipherList("HIGH:!aNULL") == 1 and opts:SetCipherList("no-such-cipher") == 0, "SetCipherList")
opts:SetVerify(verify.PEER + verify.FAIL_IF_NO_PEER_CERT)
opts:SetVerifyDepth(3)
check(opts:UseCertificateChainFile(leafPath) == true and opts:UseCertificateChainFile(dir .. "/none.pem") == false,
      "UseCertificateChainFile")
check(opts:UseCertificate(leaf) == true and opts:UseCertificate(empty) == false, "UseCertificate")
local leafKey, caKey = SLB.cred.GetPrivateKey(read(dir .. "/leaf.key")), SLB.cred.GetPrivateKey(read(dir .. "/ca.key"))
check(opts:UsePrivateKey(caKey) == false, "UsePrivateKey: not the certificate's key")
check(opts:UseCertificate(leaf) == true and opts:UsePrivateKey(leafKey) == true, "UsePrivateKey: the certificate's key")
check(opts:AddClientCustomExt(Context.TLSEXT_TYPE.trusted_ca_keys, ca:GetEncodedSubjectName()) == true, "extension")
check(opts:AddClientCustomExt(Context.TLSEXT_TYPE.trusted_ca_keys, "") == false, "empty extension data")
check(opts:UseCredentials(dir .. "/none.pem", "") ~= 0, "UseCredentials without a key file")

-- ---- argument rules and texts ----
local cipher = ssl.EvpCipherCtx.GetCipherByName("aes-128-cbc")
local errors = {
  { "SSL_METHOD pointer is null", Context },
  { "SSL_METHOD pointer is null", Context, nil },
  { "SSL_METHOD pointer is null", Context, "TLS" },
  { "Expected a handle of type ssl_method_st", Context, cipher },
  { "Expected a handle of type ssl_method_st", Context, ssl.EvpMdCtx() },
  { "Expected a handle of type ssl_method_st", Context, raw },
  { "SSL_CTX pointer is null", ssl.SSL_CTX_get_min_proto_version, 1 },
  { "SSL_CTX pointer is null", ssl.SSL_CTX_set_max_proto_version, "x", 1 },
  { "Expected a handle of type ssl_ctx_st", ssl.SSL_CTX_set_min_proto_version, cipher, 1 },
  { "Expected a handle of type ssl_ctx_st", ssl.SSL_CTX_get_max_proto_version, ctx },
  { "SSL_CIPHER pointer is null", ssl.GetCipherName, 5 },
  { "Expected a handle of type ssl_cipher_st", ssl.GetCipherName, cipher },
  { "X509 pointer is null", Cert.FromX509, "x" },
  { "Expected a handle of type x509_st", Cert.FromX509, raw, true },
  { "string expected", Cert.DecodeFile },
  { "string expected", Cert.DecodeString, {} },
  { "Expected non-null object(SLB.ssl.Cert) as first argument to method call", Cert.GetFingerprint },
  { "Expected non-null object(SLB.ssl.Cert) as first argument to method call", Cert.ToX509, ctx },
  { "Expected non-null object(SLB.ssl.Context) as first argument to method call", Context.ToSSL_CTX, leaf },
  { "Expected non-null object(SLB.ssl.Context) as first argument to method call", Context.SetOptions },
  { "Expected (non-const) Object SLB.ssl.Cert", ctx.AddCA, ctx },
  { "Expected (non-const) Object SLB.ssl.Cert", ctx.AddCA, ctx, ssl.EvpPkey() },
  { "Expected (non-const) Object SLB.ssl.Cert", ctx.UseCertificate, ctx, "pem" },
  { "Expected (non-const) Object SLB.ssl.EvpPkey", ctx.UsePrivateKey, ctx, leaf },
  { "Expected (non-const) Object SLB.ssl.Cert", leaf.CheckIfIssuedBy, leaf, nil },
  { "Expected (non-const) Object SLB.ssl.Context", Cert.IsValid, leafPath },
  { "Expected (non-const) Object SLB.ssl.Context", Cert.IsValid, leafPath, leaf },
}
for _, e in ipairs(errors) do raises(e[1], e[2], table.unpack(e, 3)) end
check(ssl.GetCipherName(nil) == nil and select("#", ssl.GetCipherName()) == 1, "GetCipherName(nil)")
-- a context finalised by the script: its raw context is no longer taken
local gone = Context(ssl.TLS_server_method())
local goneRaw = gone:ToSSL_CTX()
getmetatable(gone).__gc(gone)
raises("Expected non-null object(SLB.ssl.Context)", gone.SetVerify, gone, 0)
raises("Expected a handle of type ssl_ctx_st", ssl.SSL_CTX_get_min_proto_version, goneRaw)
-- every member of the classes and tables on live objects, with hostile arguments: each call
-- gives a result or a clean error (the script's own sweep cannot make a context)
local hostile = {
  {}, { nil }, { 0 }, { -1 }, { 2 ^ 64 }, { -2 ^ 63 }, { 0 / 0 }, { 1 / 0 }, { "" }, { string.rep("\255", 70000) },
  { {} }, { cipher }, { raw }, { leaf }, { ctx }, { empty }, { ssl.EvpPkey() }, { 3, string.rep("\0", 70000) },
  { 3, "\48" }, { caPath, caPath }, { leafPath, ctx }, { 1000, "x" }, { 0x0304, "x" }, { -1, -1, -1 },
}
local swept = 0
local live = { Context = Context(ssl.TLS_server_method()), Cert = Cert.DecodeFile(leafPath) }
for className, class in pairs({ Context = Context, Cert = Cert }) do
  for name, f in pairs(class) do
    if type(f) == "function" then
      for _, args in ipairs(hostile) do
        pcall(f, live[className], table.unpack(args, 1, 3))
        pcall(f, table.unpack(args, 1, 3))
        swept = swept + 1
      end
    end
  end
end
for _, t in ipairs({ ssl, SLB.cred }) do
  for name, f in pairs(t) do
    if type(f) == "function" and name ~= "WriteBootstrapCredentials" and name ~= "EncryptPrivateKey" then
      for _, args in ipairs(hostile) do pcall(f, table.unpack(args, 1, 3)) end
    end
  end
end
collectgarbage()
check(swept > 300 and live.Cert:GetSubjectCommonName() == "leaf.example", "sweep of " .. swept .. " calls")

-- dead objects as arguments
local deadCert = Cert.DecodeFile(caPath)
getmetatable(deadCert).__gc(deadCert)
raises("Expected (non-const) Object SLB.ssl.Cert", ctx.AddCA, ctx, deadCert)
raises("Expected (non-const) Object SLB.ssl.Context", Cert.IsValid, leafPath, gone)
raises("Expected non-null object(SLB.ssl.Cert)", deadCert.GetFingerprint, deadCert)
getmetatable(deadCert).__gc(deadCert) -- a second time: nothing more
-- a context, the certificate and key it uses and a view of the certificate, finalised by the
-- script in several orders: what is left keeps working after each step
local keyText = read(dir .. "/leaf.key")
local orders = { { 1, 2, 3, 4 }, { 4, 3, 2, 1 }, { 2, 1, 4, 3 }, { 3, 4, 1, 2 }, { 2, 3, 4, 1 } }
for _, order in ipairs(orders) do
  local c, cert, key = Context(ssl.TLS_server_method()), Cert.DecodeFile(leafPath), SLB.cred.GetPrivateKey(keyText)
  check(c:UseCertificate(cert) and c:UsePrivateKey(key) and c:AddCA(cert) == 1, "context set up")
  local objects = { c, cert, key, Cert.FromX509(cert:ToX509(), false) }
  local uses = {
    function(o) return type(o:ToSSL_CTX()) == "userdata" and o:SetCipherList("HIGH") == 1 end,
    function(o) return o:GetSubjectCommonName() == "leaf.example" end,
    function(o) return o:Bits() == 2048 end,
    function(o) return o:GetFingerprint() == Cert.DecodeFile(leafPath):GetFingerprint() end,
  }
  for step, i in ipairs(order) do
    getmetatable(objects[i]).__gc(objects[i])
    for j = 1, 4 do
      local finalised = false
      for s2 = 1, step do finalised = finalised or order[s2] == j end
      if not finalised then check(uses[j](objects[j]), "object " .. j .. " after step " .. step) end
    end
  end
  collectgarbage()
end
-- contexts and certificates collected in any order, with the objects that use them alive
local keep = {}
for i = 1, 20 do
  local c = Context(i % 2 == 0 and ssl.TLS_client_method() or ssl.TLS_server_method())
  local cert = Cert.DecodeFile(i % 3 == 0 and leafPath or caPath)
  c:AddCA(cert)
  c:UseCertificate(cert)
  keep[i] = i % 2 == 0 and c or cert
end
keep = nil
collectgarbage()

sh("rm -rf '" .. dir .. "'")
test.done()
