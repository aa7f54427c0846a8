#!/usr/bin/env python3
"""The folder check's own cases, on planted Ninja and Makefile builds.

Usage: check_folder_free_test.py PATH_TO_check_folder_free.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

NINJA = """# Object build statements for EXECUTABLE target test_demo

build tests/CMakeFiles/test_demo.dir/a.cpp.o: CXX_COMPILER__test_demo {source}/tests/a.cpp
  DEFINES = -D_FILE_OFFSET_BITS=64 {defines}
  INCLUDES = -I{source}/src
  FLAGS = -O2 -ffile-prefix-map={source}/= -include{build}/tests/paths.h
"""


def run(build, source):
    done = subprocess.run([sys.executable, CHECK, build, source], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


CACHE = """CMAKE_CACHEFILE_DIR:INTERNAL={build}
CMAKE_HOME_DIRECTORY:INTERNAL={source}
"""


class FolderCheck(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.source = os.path.join(os.path.realpath(self.temp.name), "checkout")
        self.build = os.path.join(self.source, "build")
        os.makedirs(self.build)
        # The same checkout reached through a symbolic link.
        self.linked_source = os.path.join(os.path.realpath(self.temp.name), "link")
        os.symlink(self.source, self.linked_source)
        self.linked_build = os.path.join(self.linked_source, "build")

    def tearDown(self):
        self.temp.cleanup()

    def plant_ninja(self, defines, linked=False):
        """A Ninja build configured with the checkout's real path, or through the link, whose
        definitions and cache name the folders so."""
        source, build = (self.linked_source, self.linked_build) if linked else (self.source, self.build)
        with open(os.path.join(self.build, "build.ninja"), "w") as ninja:
            ninja.write(NINJA.format(source=source, build=build, defines=defines.format(source=source, build=build)))
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as cache:
            cache.write(CACHE.format(source=source, build=build))

    def test_a_definition_naming_the_build_or_the_checkout_fails_and_is_named(self):
        for folder in ("build", "source"):
            with self.subTest(folder=folder):
                path = self.build if folder == "build" else self.source
                self.plant_ninja('-DPEER=\\"%s/tests/peer\\" -DKWCL_NM=\\"/usr/bin/nm\\"' % path)
                code, output = run(self.build, self.source)
                self.assertEqual(code, 1, output)
                self.assertIn("test_demo: the definition PEER=", output)
                self.assertNotIn("KWCL_NM", output)

    def test_a_checkout_reached_through_a_link_is_checked_under_either_name(self):
        # CMake writes the folders as it was given them: the check, given them either way, looks
        # for both names.
        for configured in ("link", "real"):
            for checked in ("link", "real"):
                for folder in ("build", "source"):
                    with self.subTest(configured=configured, checked=checked, folder=folder):
                        self.plant_ninja('-DPEER=\\"{%s}/tests/peer\\"' % folder, linked=configured == "link")
                        if checked == "link":
                            code, output = run(self.linked_build, self.linked_source)
                        else:
                            code, output = run(self.build, self.source)
                        self.assertEqual(code, 1, output)
                        self.assertIn("test_demo: the definition PEER=", output)

    def test_paths_in_includes_and_flags_and_definitions_by_name_pass(self):
        for linked in (False, True):
            with self.subTest(linked=linked):
                self.plant_ninja("-DPEER=kw_build_path_PEER -DKWCL_NM=\\\"/usr/bin/nm\\\"", linked=linked)
                code, output = run(self.linked_build if linked else self.build,
                                   self.linked_source if linked else self.source)
                self.assertEqual(code, 0, output)

    def test_a_makefile_build_is_read_too(self):
        folder = os.path.join(self.build, "tests", "CMakeFiles", "test_demo.dir")
        os.makedirs(folder)
        with open(os.path.join(folder, "flags.make"), "w") as flags:
            flags.write('CXX_DEFINES = -DPEER=\\"%s/tests/peer\\"\nCXX_FLAGS = -O2\n' % self.build)
        code, output = run(self.build, self.source)
        self.assertEqual(code, 1, output)
        self.assertIn("test_demo: the definition PEER=", output)

    def test_a_folder_without_a_build_is_an_error_not_a_pass(self):
        code, output = run(self.build, self.source)
        self.assertEqual(code, 2, output)
        self.assertIn("no compile definitions found", output)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main(verbosity=2)
