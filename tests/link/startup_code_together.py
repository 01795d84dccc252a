#!/usr/bin/env python3
"""Checks that the code which loading the module runs lies in one block of the library: every
function that the start-up list names and the library defines (the module entry and the
registration of the Lua tables among them) sits inside the block ".text.vyk_startup", and the
block is a small part of the code.

    startup_code_together.py MODULE LIST
"""
import re
import subprocess
import sys

# Functions that every require "vyk_core" runs: the list and the block must hold them.
ALWAYS = ["luaopen_vyk_core", "_ZN7VykCore11VykLua_InitEP9lua_State", "_ZN7VykCore10WxLua_InitEP9lua_State",
          "_ZN7VykCore14DefineDomClassEP9lua_State", "_ZN11VykPlatform3slb9OpenClassEP9lua_StatePKcPNS0_9ClassInfoE"]


def sections(module):
    out = subprocess.run(["readelf", "-SW", module], check=True, capture_output=True, text=True).stdout
    found = {}
    for m in re.finditer(r"\]\s+(\S+)\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", out):
        found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return found


def code_symbols(module):
    out = subprocess.run(["nm", module], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols.setdefault(parts[2], int(parts[0], 16))
    return symbols


def main(args):
    if len(args) != 2:
        raise SystemExit(__doc__)
    module, listing = args
    with open(listing, encoding="utf-8") as f:
        listed = re.findall(r"\*\(\.text\.([^ )]+)\)", f.read())
    bad = [name for name in ALWAYS if name not in listed]
    for name in bad:
        print(f"{listing}: {name} is not listed")
    found = sections(module)
    if ".text.vyk_startup" not in found:
        raise SystemExit(f"{module}: no block .text.vyk_startup")
    start, size = found[".text.vyk_startup"]
    code = size + found[".text"][1]
    if size * 4 > code:
        bad.append("size")
        print(f"{module}: the start-up block holds {size} of {code} bytes of code")
    symbols = code_symbols(module)
    outside = [name for name in listed if name in symbols and not start <= symbols[name] < start + size]
    for name in outside:
        print(f"{module}: {name} lies outside the start-up block")
    missing = [name for name in ALWAYS if name not in symbols]
    for name in missing:
        print(f"{module}: {name} is not defined")
    if bad or outside or missing:
        raise SystemExit(1)
    print(f"{len([n for n in listed if n in symbols])} functions in {size} bytes at {start:#x}")


if __name__ == "__main__":
    main(sys.argv[1:])
