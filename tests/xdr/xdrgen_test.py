"""Checks of tools/xdrgen itself: schema errors name their line, generated names never take a
name libtirpc exports, the output is deterministic, and the optional entry points are left out."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GENERATOR = os.path.join(ROOT, "tools", "xdrgen")
NM = os.environ.get("XDRGEN_NM", "nm")
TIRPC = [p for p in os.environ.get("XDRGEN_TIRPC", "").split(";") if "libtirpc" in p]


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="xdrgen_test_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_xdrgen(self, family, schemas, out=None, reserved=True):
        args = [sys.executable, GENERATOR, "--family", family,
                "--out-dir", out or os.path.join(self.dir, "out"),
                "--src-root", os.path.join(ROOT, "src"), "--nm", NM]
        if reserved:
            for lib in TIRPC:
                args += ["--reserved-library", lib]
        return subprocess.run(args + schemas, capture_output=True, text=True)

    def schema(self, text, name="F.x"):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))
        return path

    def expect_error(self, text, line, message):
        path = self.schema(text)
        result = self.run_xdrgen("F", [path])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"F.x:{line}: error: ", result.stderr)
        self.assertIn(message, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out", "F.h")))

    def generated(self, text):
        path = self.schema(text)
        result = self.run_xdrgen("F", [path])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, "out", "F.h"), encoding="utf-8") as f:
            header = f.read()
        with open(os.path.join(self.dir, "out", "F.cpp"), encoding="utf-8") as f:
            source = f.read()
        return header, source

    def test_two_runs_give_identical_output(self):
        schemas = [os.path.join(ROOT, "src", "xdr", "DataMigrator.x")]
        runs = []
        for run in ("one", "two"):
            out = os.path.join(self.dir, run)
            result = self.run_xdrgen("DataMigrator", schemas, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            texts = []
            for name in ("DataMigrator.h", "DataMigrator.cpp"):
                with open(os.path.join(out, name), "rb") as f:
                    texts.append(f.read())
            runs.append(texts)
        self.assertEqual(runs[0], runs[1])

    def test_schema_errors_name_their_line(self):
        cases = [
            ("""
             %//@family F 0x7000000
             struct A {
                 int a;
                 Missing b;
             };
             """, 4, "unknown type 'Missing'"),
            ("""
             %//@family F 0x7000000
             struct A { int a; };
             %//@code NOPE A
             """, 3, "code 'NOPE' is not a constant"),
            ("""
             %//@family F 0x7000000
             const C = 1;
             %//@code C Nobody
             """, 3, "unknown body type 'Nobody'"),
            ("""
             %//@family F 0x7000000
             const C = 1;
             const D = 0x1;
             %//@code C none
             %//@code D none
             """, 5, "has the value of 'C'"),
            ("""
             %//@family F 0x7000000
             %//@colour red
             """, 2, "unknown annotation 'colour'"),
            ("""
             %//@family F 0x7000000
             struct A { int a; };
             %//@secret A.b
             """, 3, "'A' has no field 'b'"),
            ("""
             %//@family F 0x7000000
             union U switch (int d) { case 1: int a; };
             """, 2, "'union' is not supported"),
            ("""
             %//@family F 0x7000000
             typedef int longlong_t;
             """, 2, "built-in type of another width"),
            ("""
             %//@family F 0x7000000
             struct A { B b; };
             struct B { A a; };
             """, 2, "contains itself in place"),
            ("""
             %//@family F 0x7000000
             struct A { double d; };
             """, 2, "'double' has no printer"),
            ("""
             %//@family F 0x7000000
             struct A { int a; int a; };
             """, 2, "field 'a' appears twice"),
            ("""
             struct A { int a; };
             """, 1, "no '%//@family NAME CODE' annotation"),
            ("""
             %//@family F 0x7000000
             struct A { int a<N>; };
             """, 2, "unknown constant 'N'"),
        ]
        for text, line, message in cases:
            with self.subTest(message=message):
                self.expect_error(text, line, message)

    @unittest.skipUnless(TIRPC, "libtirpc's library path not given")
    def test_names_exported_by_libtirpc_fail(self):
        self.expect_error("""
            %//@family F 0x7000000
            struct ok { int a; };
            struct rpcb { int a; };
            """, 3, "generated name 'xdr_rpcb' collides with a symbol of libtirpc")

    def test_names_of_the_runtime_fail(self):
        self.expect_error("""
            %//@family F 0x7000000
            struct vector_orv { int a; };
            """, 2, "generated name 'xdr_vector_orv' collides with a symbol of the XDR runtime")

    def test_the_family_argument_must_match(self):
        path = self.schema("%//@family G 0x7000000\n")
        result = self.run_xdrgen("F", [path])
        self.assertEqual(result.returncode, 1)
        self.assertIn("F.x:1: error: the schema is of family 'G', not 'F'", result.stderr)

    def test_optional_entry_points_are_left_out(self):
        header, source = self.generated("""
            %//@family F 0x7000000
            %//@entries converter
            const C = 0x7000001;
            %//@code C A
            struct A { double d; };
            """)
        self.assertIn("int kwsProt_F(", header)
        self.assertNotIn("dbg_F", header + source)
        self.assertNotIn("KWS_F_PM_STRING", header + source)
        self.assertNotIn("_dbg(", header)

        header, source = self.generated("""
            %//@family F 0x7000000
            %//@entries converter printer
            struct A { int a; };
            """)
        self.assertIn("int dbg_F(", header)
        self.assertNotIn("KWS_F_PM_STRING", header + source)

    def test_a_family_may_span_several_schemas(self):
        records = self.schema("""
            struct Body { string text<>; };
            """, "records.x")
        codes = self.schema("""
            %//@family F 0x7000000
            const F_BODY = 0x7000001;
            %//@code F_BODY Body
            """, "codes.x")
        result = self.run_xdrgen("F", [codes, records])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, "out", "F.cpp"), encoding="utf-8") as f:
            self.assertIn('{0x07000001u, "F_BODY", "Body",', f.read())

    def test_host_records(self):
        header, source = self.generated("""
            %//@family F 0x7000000
            typedef unsigned hyper u_longlong_t;
            struct A { long l; unsigned long u; bool b; u_longlong_t big; int delete; A *next; };
            """)
        self.assertIn("int32_t l{};", header)
        self.assertIn("uint32_t u{};", header)
        self.assertIn("bool_t b{};", header)
        self.assertIn("uint64_t big{};", header)
        self.assertIn("int32_t delete_{};", header)
        self.assertIn("::A* next{};", header)
        self.assertNotIn("xdr_u_longlong_t(", header)
        # The printer shows the schema's name, not the renamed member.
        self.assertIn('xdr_int_dbg(out, &objp->delete_, "delete", level + 1)', source)

    def test_secret_fields_print_hidden(self):
        _, source = self.generated("""
            %//@family F 0x7000000
            %//@secret A.password
            struct A { opaque password<>; string user<>; };
            """)
        self.assertIn('orv_xdr_hidden_dbg(out, "password", level + 1)', source)
        self.assertIn("xdr_bytes_orv(xdrs, &objp->password.password_val", source)

    def test_a_wholly_hidden_record_builds_without_unused_code(self):
        # Only a hidden list holds P: its elements are encoded but never printed, and P's printer
        # reads nothing of its record.
        _, source = self.generated("""
            %//@family F 0x7000000
            %//@secret P.password
            %//@secret L.passwordList
            struct P { opaque password[8]; };
            struct L { P passwordList<>; int count; };
            """)
        self.assertIn("orv_elem_P(", source)
        self.assertNotIn("orv_elemdbg_P(", source)
        printer = source[source.index("int xdr_P_dbg("):]
        self.assertIn("static_cast<void>(objp);", printer[:printer.index("return 1;")])

    def test_free_pass_work_follows_what_a_record_owns(self):
        # A record that owns no memory returns from the free pass at once and an array of such
        # records is released without visiting its elements; memory anywhere inside (a string in
        # a record held in a fixed array, an optional value, a counted array) keeps the walk, or
        # the free pass would leak it. Arrays of primitives go to the runtime's one-pass codecs.
        _, source = self.generated("""
            %//@family F 0x7000000
            struct Flat { int a; opaque o[3]; hyper h[2]; };
            struct FlatNest { Flat f[2]; Flat g; };
            struct Text { string s<>; };
            struct DeepText { Text t[2]; };
            struct Opt { Flat *p; };
            struct Ints { int v<>; };
            struct Lists { FlatNest flat<>; DeepText deep<>; char c<4>; unsigned hyper u[3]; };
            """)

        def codec(name):
            start = source.index(f"bool_t xdr_{name}(XDR* xdrs")
            return source[start:source.index("\n}\n", start)]

        def free_pass(name):
            body = codec(name)
            start = body.index("if (xdrs->x_op == XDR_FREE)")
            return body[start:body.index("return TRUE;", start)]

        for name, owns in [("Flat", False), ("FlatNest", False), ("Text", True),
                           ("DeepText", True), ("Opt", True), ("Ints", True), ("Lists", True)]:
            self.assertEqual("_orv(" in free_pass(name), owns, name)
        # Only the fields that own memory are visited: the counted arrays, not the fixed one.
        for field, visited in [("flat.flat_val", True), ("deep.deep_val", True),
                               ("c.c_val", True), ("objp->u)", False)]:
            self.assertEqual(field in free_pass("Lists"), visited, field)
            self.assertIn(field, codec("Lists"))
        lists = codec("Lists")
        self.assertIn("xdr_array_flat_orv(xdrs, reinterpret_cast<char**>(&objp->flat.flat_val)",
                      lists)
        self.assertIn("xdr_array_orv(xdrs, reinterpret_cast<char**>(&objp->deep.deep_val)", lists)
        self.assertIn("&objp->c.c_len, 4u, ORV_SCALAR_CHAR)", lists)
        self.assertIn("xdr_vector_scalar_orv(xdrs, reinterpret_cast<char*>(objp->u), 3u, "
                      "ORV_SCALAR_HYPER)", lists)
        self.assertNotIn("orv_elem_char", source)

    def test_a_name_that_looks_secret_must_be_marked(self):
        text = """
            %//@family F 0x7000000
            struct Login {
                string user<>;
                string userPassword<>;
            };
            """
        self.expect_error(text, 4, "field 'Login.userPassword' looks secret")
        header, source = self.generated(text.replace("struct Login", "%//@public Login.userPassword\n"
                                                                       "            struct Login"))
        self.assertIn('xdr_string_dbg(out, &objp->userPassword', source)
        _, source = self.generated(text.replace("struct Login", "%//@secret Login.userPassword\n"
                                                                "            struct Login"))
        self.assertIn('orv_xdr_hidden_dbg(out, "userPassword", level + 1)', source)

    def test_which_names_look_secret(self):
        caught = ["password", "bPassThrough", "PSWD", "oldPwd", "clientSecret", "credentials",
                  "key", "sessionKey", "PublicKeys"]
        passed = ["passiveMode", "keyName", "monkeyId", "token", "keystore"]
        for name in caught:
            self.expect_error(f"""
                %//@family F 0x7000000
                struct A {{ int {name}; }};
                """, 2, f"'A.{name}' looks secret")
        for name in passed:
            self.generated(f"""
                %//@family F 0x7000000
                struct A {{ int {name}; }};
                """)

    def test_marks_name_a_field_once(self):
        self.expect_error("""
            %//@family F 0x7000000
            %//@secret A.key
            %//@public A.key
            struct A { int key; };
            """, 3, "'A.key' is already marked secret")
        self.expect_error("""
            %//@family F 0x7000000
            %//@public A.nokey
            struct A { int key; };
            """, 2, "public: 'A' has no field 'nokey'")

    def test_parts_split_the_records_and_keep_every_share(self):
        path = self.schema("""
            %//@family F 0x7000000
            const F_A = 0x7000001;
            %//@code F_A A
            struct A { string s<3>; };
            """)
        runs = []
        for run in ("one", "two"):
            out = os.path.join(self.dir, run)
            result = subprocess.run([sys.executable, GENERATOR, "--family", "F", "--out-dir", out,
                                     "--parts", "3", path], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            texts = {}
            for name in sorted(os.listdir(out)):
                with open(os.path.join(out, name), "rb") as f:
                    texts[name] = f.read()
            runs.append(texts)
        self.assertEqual(runs[0], runs[1])
        self.assertEqual(sorted(runs[0]), ["F.cpp", "F.h", "F_share1.cpp", "F_share2.cpp",
                                           "F_share3.cpp"])
        entry = runs[0]["F.cpp"].decode()
        self.assertIn("int kwsProt_F(", entry)
        self.assertNotIn("bool_t xdr_A(", entry)
        shares = [runs[0][f"F_share{k}.cpp"].decode() for k in (1, 2, 3)]
        self.assertEqual(sum("bool_t xdr_A(XDR" in text for text in shares), 1)
        # A bound holds on decode too.
        self.assertIn("xdr_string_bounded_orv(xdrs, &objp->s, 3u)", "".join(shares))

    def test_dense_codes_are_indexed_and_the_others_hashed(self):
        _, source = self.generated("""
            %//@family F 0x7000000
            const F_A = 0x7000001;
            const F_B = 0x7000002;
            const F_C = 0x7000004;
            const F_D = 0x7000005;
            const F_FAR = 0x7012345;
            %//@code F_A none
            %//@code F_B none
            %//@code F_C none
            %//@code F_D none
            %//@code F_FAR none
            """)
        self.assertIn("const int16_t kDense[5] = {", source)
        self.assertIn("0, 1, -1, 2, 3,", source)
        self.assertIn("if (code - 0x07000001u <= 0x4u) {", source)
        self.assertIn("const int16_t kHash[2] = {", source)

    def test_layout_describes_fields_and_codes(self):
        path = self.schema("""
            %//@family F 0x7000000
            %//@secret A.pwd
            const F_A = 0x7000001;
            %//@code F_A A
            struct A { string pwd<>; int ids<>; };
            """)
        out = os.path.join(self.dir, "layout")
        result = subprocess.run([sys.executable, GENERATOR, "--family", "F", "--out-dir", out,
                                 "--layout", path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(out), ["F_layout.cpp"])
        with open(os.path.join(out, "F_layout.cpp"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn('{"pwd", ORV_KIND_STRING, ORV_FORM_PLAIN, 1,', text)
        self.assertIn('{"ids", ORV_KIND_INT, ORV_FORM_VAR, 0, '
                      'static_cast<uint32_t>(offsetof(A, ids.ids_len))', text)
        self.assertIn('{0x07000001u, "F_A", &rec_A},', text)


if __name__ == "__main__":
    unittest.main()
