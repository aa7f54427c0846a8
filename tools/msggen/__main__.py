"""msggen: generates the typed-message schema registry from the compact schema files.

    python3 tools/msggen --out-dir DIR SCHEMA [SCHEMA...]

Writes DIR/MessageRegistry.cpp (the constant registry tables), DIR/SubsystemHooks.h (the
RegisterSubsystem namespaces) and DIR/<Subsystem>Fields.h (per-message and per-field constants),
each only when its text changes. Stated ids that differ from the name hash are listed on standard
output. Fails, naming the schema line, on any error in the schemas.
"""

import argparse
import os
import sys

# The generator runs from the source tree during the build; it leaves nothing behind there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The helpers shared with the other generator live one folder up.
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from emit import check_old_way, fields_header, hooks_header, registry_source  # noqa: E402
from genoutput import write_if_changed  # noqa: E402
from schema import SchemaError, derive, parse_files  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser(prog="msggen")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("schemas", nargs="+")
    args = parser.parse_args(argv)
    try:
        reg = derive(parse_files(args.schemas))
        check_old_way(reg)
    except (SchemaError, ValueError) as e:
        print(f"msggen: error: {e}", file=sys.stderr)
        return 1
    for note in reg.notes:
        print(f"msggen: {note}")
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, "MessageRegistry.cpp"), registry_source(reg))
    write_if_changed(os.path.join(args.out_dir, "SubsystemHooks.h"), hooks_header(reg))
    for index in sorted(reg.by_index):
        sub = reg.by_index[index]
        write_if_changed(os.path.join(args.out_dir, f"{sub.name}Fields.h"), fields_header(reg, sub))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
