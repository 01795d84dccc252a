local vyk = require "vyk_core"
print("vyk_core " .. vyk.version)
