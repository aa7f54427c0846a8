#!/usr/bin/env python3
"""Checks that the areas under src/ include one another one way only.

Each area stands above what it uses; an include from an area may reach its own layer or a lower
one, and reaches higher only through the fronts the whole system calls (the debug log, the event
front and the instance settings). Prints every include that climbs and exits 1 when there is one.

usage: check_layers.py [SRC_ROOT]      (default: src/ beside this script's folder)
"""
import os
import re
import sys

# Lowest first; areas on one line share a layer.
LAYERS = [
    ["foundation"],
    ["net", "base"],
    ["crypto", "config"],
    ["certs"],
    ["log", "events", "process"],
    ["firewall", "messages", "xdr", "catalogs"],
    ["session"],
    ["recall", "scsi"],
    ["product"],
]

# The headers any area may include whatever its layer, by their path below the area.
FRONTS = {
    "log": ["EvDebug.h"],
    "events": ["EvEvent.h"],
    "config": ["KWPlatformInfo.h"],
}

LEVEL = {area: level for level, areas in enumerate(LAYERS) for area in areas}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")


def is_front(area, path):
    return path in FRONTS.get(area, [])


def climbs(src_root):
    """Yields (file, line number, including area, included area, header) for each upward include."""
    for area in sorted(os.listdir(src_root)):
        top = os.path.join(src_root, area)
        if not os.path.isdir(top):
            continue
        if area not in LEVEL:
            yield (top, 0, area, "", "an area that has no layer")
            continue
        for folder, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match is None:
                            continue
                        target, header = match.group(1), match.group(2)
                        if target not in LEVEL or LEVEL[target] <= LEVEL[area]:
                            continue
                        if is_front(target, header):
                            continue
                        yield (path, number, area, target, header)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src_root = argv[1] if len(argv) > 1 else os.path.join(here, os.pardir, "src")
    if not os.path.isdir(src_root):
        print("check_layers: no such folder: %s" % src_root, file=sys.stderr)
        return 2
    found = 0
    for path, number, area, target, header in climbs(src_root):
        found += 1
        where = os.path.relpath(path, src_root)
        if not target:
            print("%s: %s" % (where, header))
        else:
            print("%s:%d: %s includes %s/%s, a higher layer" % (where, number, area, target, header))
    if found:
        print("check_layers: %d include(s) climb the layers" % found)
        return 1
    print("check_layers: every include of %s stays in its layer or below" % os.path.normpath(src_root))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
