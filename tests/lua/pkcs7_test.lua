-- SLB.ssl.PKCS7_Verify and SLB.ssl.PKCS7_Unwrap over data signed and enveloped by the openssl
-- command; results and argument rules as scripts see them.
local vyk = require "vyk_core"
local ssl = SLB.ssl
local test = require "luacheck"
local check, raises = test.ok, test.fails

local tu = require "testutil"
local sh, read, write = tu.sh, tu.read, tu.write

local dir = tu.tempdir("vyk_pkcs7_lua")
local data = "<config>\0binary\r\n</config>"
write(dir .. "/data.bin", data)
tu.selfSigned(dir, "signer", "/O=Vyk Lua Test/CN=Signer", "ec", 2)
tu.selfSigned(dir, "agent", "/CN=Agent", "rsa", 2)
sh("cd '" .. dir .. "' && openssl smime -sign -binary -outform DER -in data.bin -signer signer.pem -inkey signer.key -out data.sig && " ..
   "openssl smime -sign -nodetach -binary -md sha256 -outform DER -in data.bin -signer signer.pem " ..
   "-inkey signer.key -out data.p7 && " ..
   "openssl smime -encrypt -binary -aes256 -outform DER -in data.bin -out data.env agent.pem")
local sig, ca = read(dir .. "/data.sig"), dir .. "/signer.pem"

local ok, text = ssl.PKCS7_Verify(sig, data, ca)
check(ok == true and text == data, "verified content")
ok, text = ssl.PKCS7_Verify(sig, data .. "!", ca)
check(ok == false and text:find("PKCS7 verification failed (", 1, true) == 1, "other bytes: " .. tostring(text))
ok, text = ssl.PKCS7_Verify(sig, data, dir .. "/none.pem")
check(ok == false and text:find("Unable to load certificates '", 1, true) == 1, "no CA file")
raises("String of PKCS7 binary data expected", ssl.PKCS7_Verify, nil, data, ca)
raises("String of PKCS7 signed data expected", ssl.PKCS7_Verify, sig, {}, ca)

-- Signed data without a signer certificate: the content and its digest, unverified.
local content, digest, err
ok, content, digest, err = ssl.PKCS7_Unwrap(read(dir .. "/data.p7"))
check(ok == true and content == data and err == "", "unwrapped signed data")
check(digest == sh("openssl dgst -sha256 -binary '" .. dir .. "/data.bin'"), "message digest")
ok, content, digest, err = ssl.PKCS7_Unwrap(read(dir .. "/data.p7"), nil, nil, 42) -- a number: no signer
check(ok == true and content == data, "argument 4 that is no certificate")
-- An envelope without a key.
ok, content, digest, err = ssl.PKCS7_Unwrap(read(dir .. "/data.env"))
check(ok == false and content == "" and digest == "" and
      err == "Unable to access the private key. The agent will have to be deactivated and then re-activated.",
      "envelope without key")
ok, content, digest, err = ssl.PKCS7_Unwrap("garbage")
check(ok == false and content == "" and err:find("Error processing PKCS7 data: ", 1, true) == 1, "garbage")
raises("String of PKCS7 binary data expected", ssl.PKCS7_Unwrap, 12)
raises("Invalid object - ssl.EvpPkey expected", ssl.PKCS7_Unwrap, "x", 1)
raises("Invalid object - ssl.Cert expected", ssl.PKCS7_Unwrap, "x", nil, 3)
raises("Invalid object - ssl.Cert expected", ssl.PKCS7_Unwrap, "x", ssl.EvpPkey(), ssl.EvpPkey())

-- The managing server's form: an envelope for the agent around a zlib stream of signed data,
-- opened with the agent's key and certificate and verified with the signer's certificate.
sh("cd '" .. dir .. "' && python3 -c \"import zlib,sys; sys.stdout.buffer.write(zlib.compress(open('data.p7','rb').read()))\"" ..
   " > data.z && openssl smime -encrypt -binary -aes256 -outform DER -in data.z -out config.env agent.pem")
local envelope = read(dir .. "/config.env")
local agentKey = SLB.cred.GetPrivateKey(read(dir .. "/agent.key"))
local agentCert, signerCert = ssl.Cert.DecodeFile(dir .. "/agent.pem"), ssl.Cert.DecodeFile(ca)
check(agentKey and agentCert and signerCert, "key and certificates")
ok, content, digest, err = ssl.PKCS7_Unwrap(envelope, agentKey, agentCert, signerCert)
check(ok == true and content == data and err == "", "envelope opened and verified: " .. tostring(err))
check(digest == sh("openssl dgst -sha256 -binary '" .. dir .. "/data.bin'"), "its message digest")
ok, content, digest, err = ssl.PKCS7_Unwrap(envelope, agentKey, agentCert, agentCert)
check(ok == false and content == "" and err ~= "", "another signer certificate: " .. tostring(err))
ok, content = ssl.PKCS7_Unwrap(envelope, agentKey, agentCert)
check(ok == true and content == data, "without a signer: the content, unverified")
ok, content, digest, err = ssl.PKCS7_Unwrap(envelope, agentKey, signerCert, signerCert)
check(ok == false and content == "", "a certificate that is not the recipient's")

sh("rm -rf '" .. dir .. "'")
print(test.passed .. " passed, 0 failed")
