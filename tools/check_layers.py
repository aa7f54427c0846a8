#!/usr/bin/env python3
"""Checks that the areas under src/ include and link one another one way only.

Each area stands above what it uses; an include from an area may reach its own layer or a lower
one, and reaches higher only through the fronts the whole system calls (the debug log, the event
front and the instance settings). Every include is seen: quoted and angle-bracket ones, relative
ones ("../session/X.h", resolved from the including file's folder), and generated headers, each
charged to the area whose schema generates it, as the areas' CMakeLists.txt declare. A schema's
import of another family counts as an include of that family's generated header. Each area's link
lines (the DEPS of kw_add_area and target_link_libraries of its library) may name its own layer,
lower ones, and the libraries of the front areas. Prints every include and link that climbs and
exits 1 when there is one.

usage: check_layers.py [SRC_ROOT]      (default: src/ beside this script's folder)
"""
import os
import re
import sys

# Lowest first; areas on one line share a layer. The XDR runtime and the core schemas stand on the
# foundation alone, so they sit low enough for the event library's job return data to use the
# session family's record; the catalogs' families stay above.
LAYERS = [
    ["foundation"],
    ["net", "base", "xdr"],
    ["crypto", "config"],
    ["certs"],
    ["log", "events", "process"],
    ["firewall", "messages", "catalogs"],
    ["session"],
    ["recall", "scsi"],
    ["product"],
]

# The headers any area may include whatever its layer, by their path below the area. Any area may
# link the libraries that hold them.
FRONTS = {
    "log": ["EvDebug.h"],
    "events": ["EvEvent.h"],
    "config": ["KWPlatformInfo.h"],
}

LEVEL = {area: level for level, areas in enumerate(LAYERS) for area in areas}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# A family schema's import: '%//@import FAMILY PATH' (PATH below src/).
IMPORT = re.compile(r'^%//@import[ \t]+([A-Za-z0-9_]+)[ \t]')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc")
SCHEMAS = (".x",)

# The generators of the build and the folders their headers are included from
# (cmake/OrvXdr.cmake, cmake/MsgGen.cmake): orv_xdr_family(<Family> ... [TARGET kw_<area>]) makes
# "xdrgen/<Family>.h" for its target (kw_xdr when none is given), one header per family, so that
# the folder is shared; kw_msggen(kw_<area> <variant> ...) makes the whole "msggen/" folder.
XDR_FOLDER = "xdrgen"
MSG_FOLDER = "msggen"
GENERATED_FOLDERS = (XDR_FOLDER, MSG_FOLDER)
CMAKE_CALL = re.compile(r'\b(kw_add_area|target_link_libraries|orv_xdr_family|kw_msggen)\s*\(([^)]*)\)')
LIBRARY = re.compile(r'^kw_([A-Za-z0-9_]+)$')


def is_front(area, path):
    return path in FRONTS.get(area, [])


def library_area(token):
    match = LIBRARY.match(token)
    if match is not None and match.group(1) in LEVEL:
        return match.group(1)
    return None


def cmake_calls(path):
    """Yields (line number, function, arguments with their line numbers) of each call we read."""
    with open(path, encoding="utf-8", errors="replace") as listing:
        text = "".join(re.sub(r'#.*', "", line) for line in listing)
    for call in CMAKE_CALL.finditer(text):
        args = []
        for arg in re.finditer(r'\S+', call.group(2)):
            offset = call.start(2) + arg.start()
            args.append((text.count("\n", 0, offset) + 1, arg.group(0)))
        yield text.count("\n", 0, call.start()) + 1, call.group(1), args


def areas(src_root):
    return [name for name in sorted(os.listdir(src_root)) if os.path.isdir(os.path.join(src_root, name))]


def generated(src_root):
    """Maps each generated header ("xdrgen/<Family>.h") and folder ("msggen") to its area."""
    headers, folders = {}, {}
    for area in areas(src_root):
        listing = os.path.join(src_root, area, "CMakeLists.txt")
        if not os.path.isfile(listing):
            continue
        for _, function, args in cmake_calls(listing):
            words = [word for _, word in args]
            if function == "orv_xdr_family" and words:
                owner = "xdr"
                if "TARGET" in words[:-1]:
                    owner = library_area(words[words.index("TARGET") + 1]) or area
                headers["%s/%s.h" % (XDR_FOLDER, words[0])] = owner
            elif function == "kw_msggen" and words:
                folders[MSG_FOLDER] = library_area(words[0]) or area
    return headers, folders


def split(path):
    parts = path.split("/", 1)
    return (parts[0], parts[1]) if len(parts) == 2 else (parts[0], "")


def resolve(src_root, including, delimiter, spelled, headers, folders):
    """The (area, path below src/ or None, generating area or None) an include reaches, or None
    for a header that is not ours (system and host headers)."""
    if delimiter == '"':
        local = os.path.normpath(os.path.join(os.path.dirname(including), spelled))
        if spelled.startswith(("./", "../")) or os.path.isfile(local):
            below = os.path.relpath(local, src_root)
            if below.startswith(os.pardir) or os.path.isabs(below):
                return None
            first, _ = split(below.replace(os.sep, "/"))
            return (first, below.replace(os.sep, "/"), None) if first in LEVEL else None
    first, _ = split(spelled)
    if first in GENERATED_FOLDERS:
        owner = headers.get(spelled) or folders.get(first)
        return (owner, None, owner or "")
    if first not in LEVEL:
        return None
    # An angle-bracket include is ours only when the header is in our tree: <net/if.h> and
    # <scsi/sg.h> are the system's.
    if delimiter == "<" and not os.path.isfile(os.path.join(src_root, spelled)):
        return None
    return (first, spelled, None)


def climbs(src_root):
    """Yields (file, line number, message) for each include or link line that climbs."""
    headers, folders = generated(src_root)
    for area in areas(src_root):
        top = os.path.join(src_root, area)
        if area not in LEVEL:
            yield (top, 0, "an area that has no layer")
            continue
        listing = os.path.join(top, "CMakeLists.txt")
        if os.path.isfile(listing):
            for number, message in links(area, listing):
                yield (listing, number, message)
        for folder, _, files in os.walk(top):
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.endswith(SOURCES):
                    for number, message in includes(src_root, area, path, headers, folders):
                        yield (path, number, message)
                elif name.endswith(SCHEMAS):
                    for number, message in imports(area, path, headers):
                        yield (path, number, message)


def verdict(area, target, below, generator, written):
    """The message for an include of target (None: a generated header no area makes)."""
    if target is None:
        return "%s includes %s, which no area generates" % (area, written)
    if LEVEL[target] <= LEVEL[area]:
        return None
    if generator is None and is_front(target, split(below)[1]):
        return None
    if generator is not None:
        return "%s includes %s, generated by %s, a higher layer" % (area, written, generator)
    return "%s includes %s, a higher layer" % (area, written)


def includes(src_root, area, path, headers, folders):
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            delimiter, spelled = match.group(1), match.group(2)
            reached = resolve(src_root, path, delimiter, spelled, headers, folders)
            if reached is None:
                continue
            target, below, generator = reached
            if delimiter == "<":
                written = "<%s>" % spelled
            elif below is not None and below != spelled:
                written = '"%s" (%s)' % (spelled, below)
            else:
                written = spelled
            message = verdict(area, target, below, generator or None, written)
            if message is not None:
                yield number, message


def imports(area, path, headers):
    with open(path, encoding="utf-8", errors="replace") as schema:
        for number, line in enumerate(schema, 1):
            match = IMPORT.match(line)
            if match is None:
                continue
            header = "%s/%s.h" % (XDR_FOLDER, match.group(1))
            owner = headers.get(header)
            message = verdict(area, owner, None, owner, header)
            if message is not None:
                yield number, message.replace(" includes ", " imports ", 1)


def links(area, listing):
    """The link lines of listing that climb: its area's DEPS, and what target_link_libraries adds
    to any area's library (charged to that area)."""
    for _, function, args in cmake_calls(listing):
        words = [word for _, word in args]
        if function == "kw_add_area":
            if "DEPS" not in words:
                continue
            linking, named = area, args[words.index("DEPS") + 1:]
        elif function == "target_link_libraries" and words and library_area(words[0]) is not None:
            linking, named = library_area(words[0]), args[1:]
        else:
            continue
        for number, token in named:
            target = library_area(token)
            if target is None or LEVEL[target] <= LEVEL[linking] or target in FRONTS:
                continue
            yield number, "%s links %s, a higher layer" % (linking, token)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src_root = argv[1] if len(argv) > 1 else os.path.join(here, os.pardir, "src")
    if not os.path.isdir(src_root):
        print("check_layers: no such folder: %s" % src_root, file=sys.stderr)
        return 2
    src_root = os.path.abspath(src_root)
    found = 0
    for path, number, message in climbs(src_root):
        found += 1
        where = os.path.relpath(path, src_root)
        if number == 0:
            print("%s: %s" % (where, message))
        else:
            print("%s:%d: %s" % (where, number, message))
    if found:
        print("check_layers: %d include(s) or link(s) climb the layers" % found)
        return 1
    print("check_layers: every include and link of %s stays in its layer or below" % os.path.normpath(src_root))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
