-- SLB.pkgverify: a package signed by the openssl command and verified against a CA file; the
-- codes and messages a script sees, and the argument rules.
local vyk = require "vyk_core"
local pv = SLB.pkgverify
local test = require "luacheck"
local check, raises = test.ok, test.fails

local tu = require "testutil"
local sh, write = tu.sh, tu.write

check(vyk.pkgverify == pv, "vyk.pkgverify is SLB.pkgverify")
local codes = {
  ERR_CODE_SUCCESS = 0, ERR_CODE_PROCESS_SIGNATURE_BLOCK = -1, ERR_CODE_SIGNATURE_CN = -2,
  ERR_CODE_READ_SIGNATURE_BLOCK = -3, ERR_CODE_JAR_VERIFICATION = -4, ERR_CODE_TRUSTCA_LOAD = -5,
  ERR_CODE_MANIFEST_ENTRY = -6, ERR_CODE_MANIFEST_SIGNATURE = -7, ERR_CODE_UNEXPECTED_EXCEPTION = -8,
  ERR_CODE_FILE_NOT_EXIST = -9, ERR_CODE_OPENSSL_ALLOCATE = -10,
}
for name, value in pairs(codes) do check(pv[name] == value, name) end

local dir = tu.tempdir("vyk_pkgv_lua")
local function b64sha256(path)
  return tu.out("openssl dgst -sha256 -binary '" .. path .. "' | openssl base64 -A")
end
write(dir .. "/a.lua", "return 'a'\n")
write(dir .. "/b.lua", "return 'b'\n")
local manifest = "Manifest-Version: 1.0\r\n\r\n"
for _, name in ipairs({ "a.lua", "b.lua" }) do
  manifest = manifest .. "Name: " .. name .. "\r\nSHA-256-Digest: " .. b64sha256(dir .. "/" .. name) .. "\r\n\r\n"
end
write(dir .. "/MANIFEST.MF", manifest)
write(dir .. "/VYK.SF", "Signature-Version: 1.0\r\nSHA-256-Digest-Manifest: " .. b64sha256(dir .. "/MANIFEST.MF") .. "\r\n\r\n")
tu.selfSigned(dir, "signer", "/O=Vyk Lua Test/CN=Signer", "ec", 2)
sh("cd '" .. dir .. "' && openssl smime -sign -binary -outform DER -in VYK.SF -signer signer.pem -inkey signer.key -out VYK.RSA")
local block, sf, mf, ca = dir .. "/VYK.RSA", dir .. "/VYK.SF", dir .. "/MANIFEST.MF", dir .. "/signer.pem"

local code, message = pv.VerifyManifest(block, sf, mf, ca, 2, "")
check(code == 0 and message == "success", "good package: " .. tostring(code) .. " " .. tostring(message))
code, message = pv.VerifyManifestEntry(mf, dir .. "/a.lua")
check(code == 0 and message == "success", "good entry")

write(dir .. "/b.lua", "return 'evil'\n")
code, message = pv.VerifyManifestEntry(mf, dir .. "/b.lua")
check(code == pv.ERR_CODE_MANIFEST_ENTRY, "tampered entry code")
check(message == "PKGV_ERR_MANIFEST_ENTRY:" .. mf .. ":" .. dir .. "/b.lua", "tampered entry message " .. message)

code, message = pv.VerifyManifest(block, dir .. "/none.SF", mf, ca, 2, "")
check(code == -9 and message == "PKGV_ERR_FILE_NOT_EXIST:" .. dir .. "/none.SF", "missing file")
-- Pattern mode (any other CA mode) over a folder without pattern files.
code, message = pv.VerifyManifest(block, sf, mf, dir, 0, "")
check(code == -5 and message == "PKGV_ERR_TRUSTCA_LOAD", "no pattern: " .. message)
-- The CA mode is taken as an integer; numbers pass as strings.
code = pv.VerifyManifest(block, sf, mf, ca, 2.7, "")
check(code == 0, "CA mode 2.7 is 2")
code = pv.VerifyManifestEntry(mf, 12345)
check(code == -9, "a number as a path")

raises("bad argument #6", pv.VerifyManifest, block, sf, mf, ca, 2, nil)
raises("bad argument #5", pv.VerifyManifest, block, sf, mf, ca, "two", "")
raises("bad argument #1", pv.VerifyManifest, nil, sf, mf, ca, 2, "")
raises("bad argument #2", pv.VerifyManifestEntry, mf)

sh("rm -rf '" .. dir .. "'")
print(test.passed .. " passed, 0 failed")
