"""Checks of tools/kwnfamilies.py: a bad manifest line is refused with its file and line, and
the two name routers follow each family's own columns."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "kwnfamilies.py")


class Manifest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kwnfamilies_test_")
        self.out = os.path.join(self.dir, "gen", "Router.cpp")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_tool(self, *texts):
        paths = []
        for number, text in enumerate(texts):
            path = os.path.join(self.dir, f"m{number}.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths.append(path)
        return subprocess.run([sys.executable, GENERATOR, self.out] + paths, capture_output=True, text=True)

    def test_bad_lines_name_their_place(self):
        cases = [
            ("0x09000000\n", "m0.txt:1: usage"),
            ("# c\nzz Fam\n", "m0.txt:2: bad family code 'zz'"),
            ("0x09000001 Fam\n", "is not a family code"),
            ("0x2A000000 Glr\n", "is handled by the session"),
            ("0x09000000 Fam colour\n", "unknown column 'colour'"),
            ("0x09000000 Fam kwn kwn\n", "a column is repeated"),
            ("0x09000000 9Fam\n", "bad family name"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                result = self.run_tool(text)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_a_family_listed_twice_across_manifests_is_refused(self):
        result = self.run_tool("0x09000000 KwSession kwn\n", "0x4B000000 KwSession\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("m1.txt:1: KwSession 0x4B000000 repeats", result.stderr)

    def test_columns_choose_the_switches(self):
        result = self.run_tool("0x02460000 WKFS kwn\n0x024A0000 KwSyncProxy printer kws\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        kwn = text[text.index("const char* KWN_PRIM_STRING"):text.index("const char* KWS_PRIM_STRING")]
        kws = text[text.index("const char* KWS_PRIM_STRING"):]
        debug = text[text.index("bool KwnFamilyDebug"):text.index("const char* KWN_PRIM_STRING")]
        self.assertIn("KWS_WKFS_PM_STRING", kwn)
        self.assertNotIn("KwSyncProxy", kwn)
        self.assertIn("KWS_KwSyncProxy_PM_STRING", kws)
        self.assertNotIn("WKFS", kws)
        self.assertIn("dbg_KwSyncProxy", debug)
        self.assertNotIn("WKFS", debug)
        self.assertIn("kwsProt_WKFS", text)
        self.assertIn('#include "xdrgen/WKFS.h"', text)


if __name__ == "__main__":
    unittest.main()
