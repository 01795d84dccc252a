#!/usr/bin/env python3
"""Checks that the given programs and shared objects map no GUI library: neither the
libraries they name themselves (readelf -d) nor any the dynamic loader maps for them (ldd)
may be the framework's GUI libraries, GTK, GDK, X11, Wayland, cairo, pango and their kin.

    no_gui_libraries.py FILE...
"""
import re
import subprocess
import sys

GUI = re.compile(r"^(libwx_gtk|libwx_x11|libwx_qt|libgtk|libgdk|libX|libxcb|libwayland|libcairo|"
                 r"libpango|libatk|libatspi|libharfbuzz|libfontconfig|libfreetype|libepoxy|"
                 r"libGL|libEGL|libxkbcommon|libnotify|libSM|libICE)")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def mapped(path):
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        line = line.strip()
        if "not found" in line:
            raise SystemExit(f"{path}: {line}")
        if line:
            names.append(line.split()[0].rsplit("/", 1)[-1])
    return names


def main(paths):
    if not paths:
        raise SystemExit(__doc__)
    bad = 0
    for path in paths:
        direct = needed(path)
        every = mapped(path)
        for name in sorted(set(direct + every)):
            if GUI.match(name):
                how = "needs" if name in direct else "maps"
                print(f"{path}: {how} {name}")
                bad += 1
        print(f"{path}: {len(direct)} needed, {len(every)} mapped")
    if bad:
        print(f"no_gui_libraries: {bad} GUI librar{'y' if bad == 1 else 'ies'}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
