-- Calls that read certificate, key, CA or copied files, given a FIFO without a writer or an
-- endless device: each is refused at once with its failure result (and, for the TLS calls, a
-- queued error naming the reason), nothing is written for a copy; regular files still work.
require "vyk_core"
local t = require "luacheck"
local u = require "testutil"
local ssl, Cert, Context = SLB.ssl, SLB.ssl.Cert, SLB.ssl.Context

local dir = u.tempdir("vyk_credfiles")
local leaf = u.selfSigned(dir, "leaf", "/CN=Leaf")
u.sh("cat '" .. dir .. "/leaf.key' '" .. leaf .. "' > '" .. dir .. "/agent.pem'")
u.write(dir .. "/data.bin", "signed bytes")
u.sh("cd '" .. dir .. "' && openssl smime -sign -binary -outform DER -in data.bin -signer leaf.pem -inkey leaf.key -out data.sig")
local sig = u.read(dir .. "/data.sig")
local fifo = dir .. "/fifo"
u.sh("mkfifo '" .. fifo .. "'")
assert(u.out("stat -c %F '" .. fifo .. "'") == "fifo", "a FIFO to read from")

-- Each call on a path; the second value tells whether the result is the call's failure.
local calls = {
  { "Cert.DecodeFile", function(p) return Cert.DecodeFile(p) == nil end, true },
  { "Context:UseCertificateChainFile",
    function(p) return Context(ssl.TLS_server_method()):UseCertificateChainFile(p) == false end, true },
  { "Context:LoadVerifyLocations", function(p) return Context(ssl.TLS_client_method()):LoadVerifyLocations(p) == 0 end,
    true },
  { "Context:UseCredentials", function(p) return Context(ssl.TLS_client_method()):UseCredentials(p, "") ~= 0 end },
  { "Cert.IsValid", function(p) return Cert.IsValid(p, Context(ssl.TLS_client_method())) ~= 0 end },
  { "PKCS7_Verify", function(p) return ssl.PKCS7_Verify(sig, "signed bytes", p) == false end },
  { "wx.CopyFile", function(p) return SLB.wx.CopyFile(p, dir .. "/copy", true) == false end },
  { "file.Copy", function(p) return SLB.file.Copy(p, dir .. "/copy", true) == false end },
}

t.check("a FIFO and /dev/zero are refused", function()
  for _, c in ipairs(calls) do
    for _, path in ipairs({ fifo, "/dev/zero" }) do
      ssl.ClearError()
      assert(c[2](path), c[1] .. " did not fail on " .. path)
      if c[3] then
        local text = ssl.GetLastError()
        assert(text:find("not a regular file", 1, true), c[1] .. " on " .. path .. " queued: " .. text)
      end
      assert(not u.exists(dir .. "/copy"), c[1] .. " wrote a copy of " .. path)
    end
  end
  ssl.ClearError()
end)

t.check("regular files are still read", function()
  assert(Cert.DecodeFile(leaf), "DecodeFile")
  local server = Context(ssl.TLS_server_method())
  assert(server:UseCertificateChainFile(dir .. "/agent.pem") == true, "UseCertificateChainFile")
  local client = Context(ssl.TLS_client_method())
  assert(client:LoadVerifyLocations(leaf) == 1, "LoadVerifyLocations")
  assert(Context(ssl.TLS_client_method()):UseCredentials(dir .. "/agent.pem", "") == 0, "UseCredentials")
  assert(ssl.PKCS7_Verify(sig, "signed bytes", leaf) == true, "PKCS7_Verify")
  assert(SLB.wx.CopyFile(leaf, dir .. "/copy", false) == true and u.read(dir .. "/copy") == u.read(leaf), "CopyFile")
end)

u.sh("rm -rf '" .. dir .. "'")
t.done()
