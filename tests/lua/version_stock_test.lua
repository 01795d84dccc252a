local vyk = require "vyk_core"
assert(vyk.version == "1.2347.d41fb1c", "unexpected version " .. tostring(vyk.version))
print("1 passed, 0 failed")
