"""Checks of tools/evtables.py itself: malformed data names its line and writes nothing, the output
is deterministic, and every kind of table comes out with its end row."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GENERATOR = os.path.join(ROOT, "tools", "evtables.py")
LOOKUP_DATA = os.path.join(ROOT, "src", "events", "EvLookupTables.txt")
CATALOGUE_DATA = os.path.join(ROOT, "src", "events", "EvCatalogues.txt")
RULES_DATA = os.path.join(ROOT, "src", "events", "KwMessageRules.txt")


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="evtables_test_")
        self.out = os.path.join(self.dir, "gen", "Tables.cpp")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_generator(self, data, out=None):
        return subprocess.run([sys.executable, GENERATOR, data, out or self.out, "--include", "events/X.h"],
                              capture_output=True, text=True)

    def data(self, text):
        path = os.path.join(self.dir, "T.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))
        return path

    def expect_error(self, text, line, message):
        result = self.run_generator(self.data(text))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"T.txt:{line}: error: ", result.stderr)
        self.assertIn(message, result.stderr)
        self.assertFalse(os.path.exists(self.out), "nothing is written for bad data")

    def test_malformed_rows_name_their_line(self):
        cases = [
            ('[Lookup t 2]\n1 "a"\n2 b\n', 3, 'malformed t row'),
            ('[Lookup t 1]\n1 "a\n', 2, 'malformed t row'),
            ('[Lookup t 1]\nx "a"\n', 2, 'malformed t row'),
            ('[Lookup t 1]\n2147483648 "a"\n', 2, 'out of range'),
            ('[LookupLocaleMsg t 1]\n5 0\n', 2, 'may not be 0'),
            ('[LevelMsg t 1]\n5 0x100000000\n', 2, 'out of range'),
            ('[U32List t 2]\n1\n0\n', 3, 'may not be 0'),
            ('[U32List t 1]\n-1\n', 2, 'out of range'),
            ('[Lookup t 2]\n1 "a"\n\n# comment\n', 5, 'announces 2 rows but has 1'),
            ('[Lookup t 1]\n1 "a"\n2 "b"\n[U32List u 1]\n1\n', 4, 'announces 1 rows but has 2'),
            ('[Lookup t 1]\n1 "a"\n[Lookup t 1]\n1 "a"\n', 3, 'already defined on line 1'),
            ('[Lookup 9t 1]\n', 1, 'malformed table header'),
            ('[Table t 1]\n', 1, "unknown table kind 'Table'"),
            ('1 "a"\n', 1, 'row outside a table'),
        ]
        for text, line, message in cases:
            with self.subTest(text=text):
                self.expect_error(text, line, message)

    def test_every_kind_ends_with_its_sentinel(self):
        path = self.data('''
            # comment
            [Lookup names 3]
            -2147483648 "min"
            0x10 "quote \\" and \\\\ and caf\u00e9??"
            0 ""
            [LookupLocaleMsg msgs 1]
            -9223372036854775808 0x2300032F
            [LevelMsg levels 1]
            262144 0x230006AD
            [U32List list 2]
            137
            0xFFFFFFFF
            ''')
        result = self.run_generator(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('#include "events/X.h"', text)
        self.assertIn('const Lookup names[] = {\n'
                      '    {(-2147483647 - 1), "min"},\n'
                      '    {16, "quote \\" and \\\\ and caf\\303\\251\\077\\077"},\n'
                      '    {0, ""},\n'
                      '    {0, nullptr},\n'
                      '};', text)
        self.assertIn('const LookupLocaleMsg msgs[] = {\n'
                      '    {(-9223372036854775807LL - 1), 0x2300032FULL},\n'
                      '    {0, 0},\n'
                      '};', text)
        self.assertIn('const LookupLevelMsg levels[] = {\n    {262144, 0x230006ADu},\n    {0, 0},\n};', text)
        self.assertIn('const uint32_t list[] = {\n    0x89u,\n    0xFFFFFFFFu,\n    0,\n};', text)

    def test_malformed_catalogues_name_their_line(self):
        cases = [
            ('[Catalogue Gs 2 2]\n', 1, 'malformed catalogue header'),
            ('[Catalogue Gs 2 121 args]\n', 1, 'catalogue number 121 is outside'),
            ('[Catalogue Gs 2 154 args]\n', 1, 'catalogue number 154 is outside'),
            ('[Catalogue Gs 2 2 args]\n[Catalogue Kwd 2 2 args]\n', 2, 'catalogue number 2 is already used'),
            ('[Catalogue Gs 0 2 args]\n', 1, 'a catalogue holds 1 to 32767 messages'),
            ('[Catalogue Gs 2 2 args]\n3 GS_X "x"\n', 2, 'message number 3 is outside 1-2'),
            ('[Catalogue Gs 3 2 args]\n2 GS_X\n1 GS_Y\n', 3, 'does not follow 2'),
            ('[Catalogue Gs 3 2 args]\n1 GS_X\n2 GS_X\n', 3, 'key GS_X of Gs is already used on line 2'),
            ('[Catalogue Gs 3 2 args]\n1 GS_X "a\n', 2, 'malformed Gs message'),
            ('[Catalogue Gs 3 2 args]\n1\n', 2, 'malformed Gs message'),
            ('[Catalogue Gs 3 2 args]\n1 GS_MSG_2\n', 2, 'is the stand-in key of message 2'),
        ]
        for text, line, message in cases:
            with self.subTest(text=text):
                self.expect_error(text, line, message)

    def test_catalogues_fill_every_slot(self):
        path = self.data('''
            [Catalogue Gs 3 2 args]
            1 GS_A "^1%sRemote [^2%d] ^^3 ^4%s"
            3 "Only a text ^1%X ^12%s"
            [Catalogue XMLCommon 1 135 noargs]
            1 XML_ONE,CLIENT
            ''')
        result = self.run_generator(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('const Gs_locale_msg_s GsEnglish_MsgList[] = {\n'
                      '    {0, nullptr},\n'
                      '    {1, "^1%sRemote [^2%d] ^^3 ^4%s"},\n'
                      '    {2, "GS_MSG_2"},\n'
                      '    {3, "Only a text ^1%X ^12%s"},\n'
                      '    {0, nullptr},\n};', text)
        self.assertIn('    {3, "GS_MSG_3"},\n', text)
        self.assertIn('const Gs_locale_args_s Gs_ArgsList[] = {\n'
                      '    {0, 0},\n'
                      '    {0x02000001u, 2},\n'
                      '    {0x02000002u, 0},\n'
                      '    {0x02000003u, 1},\n'
                      '    {0, 0},\n};', text)
        self.assertNotIn('XMLCommon_ArgsList', text)
        self.assertIn('{XMLCommonEnglish_MsgList, 3, 0x021E0001u, 0x021E0001u, XMLCommon_KeyList},  // 135', text)
        self.assertIn('{1, "XML_ONE,CLIENT"}', text.split('XMLCommon_KeyList[] = {')[1][:100])
        self.assertIn('    {GsEnglish_MsgList, 5, 0x02000001u, 0x02000003u, Gs_KeyList},  // 2', text)
        self.assertIn('    {nullptr, 0, 0, 0, nullptr},  // 3', text)
        self.assertIn('    Gs_ArgsList,  // 2', text)
        self.assertIn('    nullptr,  // 135', text)
        self.assertIn('const SsId_msg_s SsId_MsgList[155] = {\n    {":0", nullptr},\n    {"KWssid:1", nullptr},\n'
                      '    {"KWssid:2", "Gs"},', text)
        self.assertIn('    {"KWssid:153", nullptr},\n    {nullptr, nullptr},\n};', text)

    def test_malformed_rule_tables_name_their_line(self):
        cases = [
            ('[NetPatterns t 1]\n', 1, 'malformed rule table header'),
            ('[NetPatterns t 0 0]\n', 1, 'a rule table holds 1 to 255 patterns'),
            ('[NetPatterns t 1 2]\nL0 | 1, 1\n', 2, 'message type 1 is already listed on line 2'),
            ('[NetPatterns t 2 3]\nL0 | 1\nL4 | 2-3,\n  1\n', 3, 'message type 1 is already listed on line 2'),
            ('[NetPatterns t 2 1]\nL0 | 1\n', 3, 'announces 2 patterns but has 1'),
            ('[NetPatterns t 1 3]\nL0 | 1-2\n[Lookup u 0]\n', 3, 'announces 3 types but has 2'),
            ('[NetPatterns t 1 1]\nX0 | 1\n', 2, "malformed field 'X0'"),
            ('[NetPatterns t 1 1]\nL0\u2013Q8 | 1\n', 2, 'mixes the kinds L and Q'),
            ('[NetPatterns t 1 1]\nQ0-Q12 | 1\n', 2, 'is not a run of Q fields'),
            ('[NetPatterns t 1 1]\nL2 | 1\n', 2, 'is not a run of L fields'),
            ('[NetPatterns t 1 1]\nQ0 L4 | 1\n', 2, 'overlaps or precedes'),
            ('[NetPatterns t 2 2]\nL0 | 1\nL0 | 2\n', 3, 'pattern L0 is already listed on line 2'),
            ('[NetPatterns t 1 1]\nL0 | 16777216\n', 2, 'is outside 1-16777215'),
            ('[NetPatterns t 1 1]\nL0 | 0\n', 2, 'is outside'),
            ('[NetPatterns t 1 2]\nL0 | 5-4\n', 2, 'not ascending'),
            ('[NetPatterns t 1 1]\nL0 | x\n', 2, "malformed message type 'x'"),
            ('[NetPatterns t 1 1]\nL0 1\n', 2, 'malformed t row'),
            ('[NetPatterns t 1 1]\nL0 | 1,\n', 2, 'ends with a comma'),
        ]
        for text, line, message in cases:
            with self.subTest(text=text):
                self.expect_error(text, line, message)

    def test_rule_table_gives_runs_patterns_and_pages(self):
        path = self.data('''
            [NetPatterns rules 2 5]
            L0\u2013L8 Q16 | 3, 300-301,
               # a comment inside the list
               5
            Q0 | 2
            ''')
        result = self.run_generator(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("const KwNetRun rulesRuns[] = {\n    {'L', 0, 8},\n    {'Q', 16, 16},\n"
                      "    {'Q', 0, 0},\n};", text)
        self.assertIn('const KwNetPattern rules[] = {\n    {"L0\\342\\200\\223L8 Q16", &rulesRuns[0], 2},\n'
                      '    {"Q0", &rulesRuns[2], 1},\n};', text)
        self.assertIn('const uint32_t rulesCount = 2;', text)
        self.assertIn('const uint32_t rulesPageCount = 2;', text)
        self.assertIn('const uint16_t rulesPages[] = {\n    1, 2,\n};', text)
        pages = text.split('const uint8_t rulesPageData[][256] = {')[1]
        values = [int(v) for v in pages.replace('{', ' ').replace('}', ' ').replace(';', ' ').split(',')
                  if v.strip()]
        self.assertEqual(len(values), 3 * 256)
        self.assertEqual(values[:256], [0] * 256)
        self.assertEqual([i for i in range(256) if values[256 + i]], [2, 3, 5])
        self.assertEqual(values[256 + 2], 2)
        self.assertEqual(values[256 + 3], 1)
        self.assertEqual([(i, values[512 + i]) for i in range(256) if values[512 + i]], [(44, 1), (45, 1)])

    def test_two_runs_give_the_same_bytes(self):
        for data in (LOOKUP_DATA, CATALOGUE_DATA, RULES_DATA):
            with self.subTest(data=data):
                second = os.path.join(self.dir, "again", "Tables.cpp")
                self.assertEqual(self.run_generator(data).returncode, 0)
                self.assertEqual(self.run_generator(data, second).returncode, 0)
                with open(self.out, "rb") as a, open(second, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_usage_errors(self):
        result = subprocess.run([sys.executable, GENERATOR, LOOKUP_DATA], capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        result = self.run_generator(os.path.join(self.dir, "missing.txt"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("missing.txt: error: ", result.stderr)


if __name__ == "__main__":
    unittest.main()
