"""Checks of tools/msggen itself: schema errors name their line, derived numbers, the build-log
list of stated ids, and deterministic output."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GENERATOR = os.path.join(ROOT, "tools", "msggen")
PRODUCT = sorted(glob.glob(os.path.join(ROOT, "src", "messages", "schema", "*.msg")))

sys.path.insert(0, GENERATOR)
from schema import name_hash  # noqa: E402


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="msggen_test_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_msggen(self, extra=None, out="out", product=True):
        schemas = list(PRODUCT) if product else []
        if extra is not None:
            path = os.path.join(self.dir, "Extra.msg")
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(extra))
            schemas.append(path)
        return subprocess.run([sys.executable, GENERATOR, "--out-dir", os.path.join(self.dir, out)]
                              + schemas, capture_output=True, text=True)

    def fails(self, extra, line, words):
        result = self.run_msggen(extra)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn(f"Extra.msg:{line}:", result.stderr)
        self.assertIn(words, result.stderr)

    def test_name_hash(self):
        self.assertEqual(name_hash("processinginstructioninfo"), 0xCAC2C9)
        self.assertEqual(name_hash("ClientChallengeReq"), 0x65F0C6)
        self.assertEqual(name_hash(""), 0)
        # Bytes above 0x7F count as negative.
        self.assertEqual(name_hash("\u00e9"), ((0xC3 - 0x100) * 31 + (0xA9 - 0x100)) & 0xFFFFFF)

    def test_deterministic_output(self):
        first = self.run_msggen(out="a")
        second = self.run_msggen(out="b")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(second.returncode, 0, second.stderr)
        names = sorted(os.listdir(os.path.join(self.dir, "a")))
        self.assertEqual(names, sorted(os.listdir(os.path.join(self.dir, "b"))))
        self.assertIn("MessageRegistry.cpp", names)
        self.assertIn("NNSessionFields.h", names)
        for name in names:
            with open(os.path.join(self.dir, "a", name), "rb") as a, \
                 open(os.path.join(self.dir, "b", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_stated_ids_that_differ_are_listed(self):
        result = self.run_msggen()
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        self.assertIn("class id 0x1fd4fa of NNSession::kwsClientFolders differs from its name hash", out)
        self.assertIn("class id 0x385de0 of Annotation::KWTime", out)
        self.assertIn("field id 0x22d0be of NNSession::kwsExecuteRemoteCommandType.ulLocalKwdPort", out)
        self.assertNotIn("ClientChallengeReq", out)

    def test_schema_errors_name_their_line(self):
        cases = [
            ("subsystem 7 T\nmessage 1 A hash\n  x integer\n", 3, "unknown type 'integer'"),
            ("subsystem 7 T\nmessage 1 A hash\n  x object ref=Nowhere\n", 3, "unresolved reference"),
            ("subsystem 7 T\nmessage 1 A hash\n  x object ref=Nope::A\n", 3, "unresolved reference"),
            ("subsystem 7 T\nmessage 1 A hash\n  x object\n", 3, "type reference"),
            ("subsystem 7 T\nenum 0 E hash\n  X=1\nmessage 1 A hash\n  x object ref=E\n", 5, "is not a message"),
            ("subsystem 7 T\nmessage 0 B hash\nmessage 1 A hash\n  x enum ref=B\n", 4, "is not an enum"),
            ("subsystem 7 T\nmessage 1 A hash\nmessage 2 A hash\n", 3, "already used"),
            ("subsystem 7 T\nmessage 1 A code=0x5\nmessage 2 B code=0x5\n", 3, "class id 0x5"),
            ("subsystem 7 T\nmessage 1 A hash\nmessage 1 B hash\n", 3, "is taken by A"),
            ("subsystem 7 T\nmessage 32768 A hash\n", 2, "is not 0..32767"),
            ("subsystem 7 T\nmessage 1 A code=0x1000000\n", 2, "is not 1..0xFFFFFF"),
            ("subsystem 7 T\nmessage 1 A\n", 2, "needs either code=<id> or hash"),
            ("subsystem 7 T\nenum 0 E hash\n  X=1\nmessage 1 A hash\n  e enum ref=E default=\"2\"\n", 5,
             "is no value of E"),
            ("subsystem 7 T\nmessage 1 A hash\n  b bool default=\"yes\"\n", 3, "default \"yes\""),
            ("subsystem 7 T\nmessage 1 A hash\n  s string @password(16)\n", 3, "not 1..15"),
            ("subsystem 7 T\nmessage 1 A hash\n  s string @shiny\n", 3, "unknown annotation"),
            ("subsystem 7 T\nmessage 1 A hash @storedprocedure()\n", 2, "stored procedure needs a name"),
            ("subsystem 7 T count=1\nmessage 1 A hash\n", 1, "count=1"),
            ("subsystem 7 T\n  x int\n", 2, "field line outside"),
            ("subsystem 206 T\n", 1, "is not 1..205"),
            ("subsystem 9 T\n", 1, "subsystem index 9 is taken"),
            ("subsystem 7 T\nmessage 1 A hash\n  x int\n  x uint\n", 4, "used twice"),
        ]
        for extra, line, words in cases:
            with self.subTest(extra=extra):
                self.fails(extra, line, words)

    def test_old_way_cycles_fail(self):
        # Subsystem 1 is old-way: its messages are built with every sub-object.
        extra = """\
            subsystem 7 T
            message 1 A hash
              b object ref=B
            message 2 B hash
              a object ref=A
            """
        result = self.run_msggen(extra)
        self.assertEqual(result.returncode, 0, result.stderr)  # not old-way: allowed
        old = self.run_msggen(product=False, extra=textwrap.dedent(extra).replace(
            "subsystem 7 T", "subsystem 1 T oldway"))
        self.assertNotEqual(old.returncode, 0)
        self.assertIn("closes a cycle", old.stderr)
        self.assertIn("Extra.msg:", old.stderr)

    def test_old_way_flags_must_match_the_list(self):
        result = self.run_msggen(product=False, extra="subsystem 7 T oldway\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("old-way", result.stderr)

    def test_stored_procedure_record(self):
        result = self.run_msggen("subsystem 7 T\nmessage 1 A hash @storedprocedure(sp_x) @kwtime\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, "out", "MessageRegistry.cpp"), encoding="utf-8") as f:
            text = f.read()
        # L = 11: both flag bytes, the third byte, then the 16-bit length and the name.
        self.assertIn("k7_1_a0[] = {0x00, 0x0b, 0x08, 0x02, 0x00, 0x00, 0x04, 0x73, 0x70, 0x5f, 0x78};", text)

    def test_derived_layout(self):
        extra = """\
            subsystem 7 T pii
            message 1 A hash @kwtime
              s string
              n int id=0x123 default="-4"
              w wstring
            """
        result = self.run_msggen(extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, "out", "MessageRegistry.cpp"), encoding="utf-8") as f:
            text = f.read()
        # pii at slot 0, s at 1-4, n at 5, w at 6-9, then the self-named type-0 field at slot 0.
        self.assertIn("{k7_1_n0, nullptr, 0xcac2c9u, 0, 0, 0, 23}", text)
        self.assertIn("{k7_1_n1, nullptr, %#xu, 0, 1, 1, 8}" % name_hash("s"), text)
        self.assertIn("{k7_1_n2, nullptr, 0x123u, 0, 2, 5, 1}", text)
        self.assertIn("{k7_1_n4, k7_1_a4, 0x%xu, 0, 4, 0, 0}" % name_hash("A"), text)
        self.assertIn('const unsigned char k7_1_a4[] = {0x00, 0x03, 0x08};', text)
        self.assertIn('{"A", k7_1_f, %#xu, 0, 5, 10}' % name_hash("A"), text)
        self.assertIn('{2, 0, "-4"},\n    {-1, 0, nullptr},', text)
        self.assertIn('"\\x12" "\\x00" "\\x00" "Jprocessinginstructioninfo"', text)
        self.assertIn("field id 0x000123 of T::A.n differs", result.stdout)


if __name__ == "__main__":
    unittest.main()
