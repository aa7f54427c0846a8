#!/usr/bin/env python3
"""Checks that no compile definition of a build names the checkout's folder or the build folder.

Usage: check_folder_free.py BUILD_DIR SOURCE_DIR

The compiler cache serves a checkout in another folder only objects whose command line is the same
there: the cache takes include paths and the file name relative to the checkout, but not the
values of definitions. A definition that holds a path of the build (a program, a library, a
folder) makes every object of its target compile anew in each fresh checkout; such paths go
through kw_build_paths (cmake/KwArea.cmake) instead. Reads the definitions the generator wrote:
build.ninja's DEFINES for Ninja, the flags.make files' <LANG>_DEFINES for Makefiles. Prints each
target and definition that names a folder, and exits 1 if there is one, 2 if it found no build.

CMake writes a folder as it was given, so a checkout reached through a symbolic link appears in
the definitions under the link's name. Each folder is looked for under every name it has here:
as given, as the build's CMakeCache.txt names the source and build folders, and the real path of
each.
"""
import os
import re
import sys

DEFINES = re.compile(r"^\s*(?:[A-Z]+_)?DEFINES = (.*)$")
DEFINITION = re.compile(r"(?:^|\s)-D(\S+)")
# The Ninja rule's comment line names the target of the statements after it.
NINJA_TARGET = re.compile(r"^# Object build statements for \S+ target (\S+)")
# The source and build folders as CMake was given them.
CACHED_FOLDER = re.compile(r"^CMAKE_(?:HOME_DIRECTORY|CACHEFILE_DIR):INTERNAL=(.+)$")


def definitions(build_dir):
    """Yields (target, definitions line) for every compile of the build."""
    ninja = os.path.join(build_dir, "build.ninja")
    if os.path.exists(ninja):
        target = "?"
        with open(ninja, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                found = NINJA_TARGET.match(line)
                if found:
                    target = found.group(1)
                found = DEFINES.match(line)
                if found:
                    yield target, found.group(1)
        return
    for folder, _, files in os.walk(build_dir):
        if "flags.make" in files and folder.endswith(".dir"):
            target = os.path.basename(folder)[:-len(".dir")]
            with open(os.path.join(folder, "flags.make"), encoding="utf-8", errors="replace") as lines:
                for line in lines:
                    found = DEFINES.match(line)
                    if found:
                        yield target, found.group(1)


def folder_names(build_dir, source_dir):
    """Every name of the build and source folders: as given, as the build's cache has them, and
    their real paths."""
    given = [build_dir, source_dir]
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                found = CACHED_FOLDER.match(line.rstrip("\n"))
                if found:
                    given.append(found.group(1))
    names = set()
    for path in given:
        names.add(os.path.normpath(os.path.abspath(path)))
        names.add(os.path.realpath(path))
    return names


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build_dir, source_dir = argv[1:]
    folders = folder_names(build_dir, source_dir)
    seen = 0
    named = set()
    for target, line in definitions(build_dir):
        seen += 1
        for definition in DEFINITION.findall(line):
            if any(folder in definition for folder in folders):
                named.add((target, definition))
    if seen == 0:
        print("check_folder_free: no compile definitions found in %s (not a Ninja or Makefile build?)"
              % build_dir, file=sys.stderr)
        return 2
    for target, definition in sorted(named):
        print("%s: the definition %s names the checkout's folder; give the path through kw_build_paths"
              % (target, definition))
    return 1 if named else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
