"""xdrgen: generates the XDR codecs, printers and entry points of one message family.

    python3 tools/xdrgen --family NAME --out-dir DIR [--src-root DIR] [--include-prefix P]
                         [--parts N] [--layout]
                         [--nm NM --reserved-library LIB]... [--reserved-file FILE]...
                         SCHEMA.x [SCHEMA.x...]

Writes DIR/NAME.h and DIR/NAME.cpp, with --parts N also DIR/NAME_share1.cpp to NAME_shareN.cpp
(the records' codecs and printers; NAME.cpp keeps the code table and entry points); with --layout
only DIR/NAME_layout.cpp, the family's records and codes as data for tests. Files are written only
when their text changes. Fails, naming the schema line,
on any error in the schema, and when a generated function would take a name that a reserved
library (libtirpc) exports.
"""

import argparse
import os
import subprocess
import sys

# The generator runs from the source tree during the build; it leaves nothing behind there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The helpers shared with the other generator live one folder up.
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from emit import RUNTIME_NAMES, Emitter, LayoutEmitter  # noqa: E402
from genoutput import write_if_changed  # noqa: E402
from schema import SchemaError, parse_files, validate  # noqa: E402


def library_symbols(nm, library):
    """Names of the functions and data a shared library exports, without version suffixes."""
    result = subprocess.run([nm, "-D", "--defined-only", library], check=True,
                            capture_output=True, text=True)
    names = set()
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[-1].split("@")[0])
    return names


def file_symbols(path):
    with open(path, encoding="utf-8") as f:
        return {word.split("@")[0] for line in f for word in line.split()[-1:]}


def label_of(path, src_root):
    path = os.path.abspath(path)
    if src_root:
        root = os.path.dirname(os.path.abspath(src_root))
        if path.startswith(root + os.sep):
            return os.path.relpath(path, root)
    return os.path.basename(path)


def generate(args):
    schema = parse_files(args.schemas, args.src_root)
    validate(schema)
    if schema.family != args.family:
        raise SchemaError(args.schemas[0], schema.family_line,
                          f"the schema is of family '{schema.family}', not '{args.family}'")
    label = label_of(args.schemas[0], args.src_root)
    if args.layout:
        text = LayoutEmitter(schema, args.include_prefix, label).layout()
        os.makedirs(args.out_dir, exist_ok=True)
        write_if_changed(os.path.join(args.out_dir, f"{args.family}_layout.cpp"), text)
        return
    emitter = Emitter(schema, args.include_prefix, label)

    reserved = {}
    for library in args.reserved_library:
        for name in library_symbols(args.nm, library):
            reserved.setdefault(name, os.path.basename(library))
    for path in args.reserved_file:
        for name in file_symbols(path):
            reserved.setdefault(name, os.path.basename(path))
    for name in RUNTIME_NAMES:
        reserved.setdefault(name, "the XDR runtime")
    for name, path, line in emitter.external_names():
        if name in reserved:
            raise SchemaError(path, line,
                              f"generated name '{name}' collides with a symbol of {reserved[name]}")

    header, sources = emitter.header(), emitter.sources(args.parts)
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, f"{args.family}.h"), header)
    for name, text in sources.items():
        write_if_changed(os.path.join(args.out_dir, name), text)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="xdrgen", description=__doc__.splitlines()[0])
    parser.add_argument("--family", required=True)
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--src-root", default=None,
                        help="root against which '%%//@import' paths are read")
    parser.add_argument("--include-prefix", default="xdrgen")
    parser.add_argument("--parts", type=int, default=0,
                        help="split the records' codecs and printers over N sources")
    parser.add_argument("--layout", action="store_true",
                        help="write only NAME_layout.cpp, the family's shape for tests")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--reserved-library", action="append", default=[])
    parser.add_argument("--reserved-file", action="append", default=[])
    parser.add_argument("schemas", nargs="+")
    args = parser.parse_args(argv)
    if args.parts < 0:
        parser.error("--parts must not be negative")
    try:
        generate(args)
    except SchemaError as e:
        print(e, file=sys.stderr)
        return 1
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"xdrgen: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
