#!/usr/bin/env python3
"""The layer check on planted trees: what it lets through and what it stops."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        plant(root, files)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_downward_same_layer_and_front_includes_pass(self):
        code, out = run_check({
            "session/KwA.cpp": '#include "net/JySocket.h"\n#include "xdr/X.h"\n',
            "net/JySocket.cpp": '#include "base/KwMonitor.h"\n#include "foundation/F.h"\n',
            "base/KwMonitor.cpp": '#include "log/EvDebug.h"\n#include "events/EvEvent.h"\n'
                                  '#include "config/KWPlatformInfo.h"\n#include <string>\n',
            "foundation/F.cpp": '#include "F.h"\n',
        })
        self.assertEqual(code, 0, out)

    def test_an_include_that_climbs_fails_and_is_named(self):
        code, out = run_check({
            "base/Deep/KwLock.cpp": '// a comment\n#include "base/KwMonitor.h"\n  #  include "session/KwNetwork.h"\n',
            "net/JySocket.h": '#include "certs/KwClntCert.h"\n',
            "recall/R.cpp": '#include "session/KwNetwork.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("Deep/KwLock.cpp:3: base includes session/KwNetwork.h, a higher layer", out)
        self.assertIn("JySocket.h:1: net includes certs/KwClntCert.h, a higher layer", out)
        self.assertNotIn("recall/R.cpp", out)

    def test_other_headers_of_a_front_area_still_climb(self):
        code, out = run_check({
            "config/KWPI_A.cpp": '#include "events/EvGetLocText.h"\n',
            "foundation/F.cpp": '#include "log/EvDebugState.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("config includes events/EvGetLocText.h", out)
        self.assertIn("foundation includes log/EvDebugState.h", out)

    def test_an_area_without_a_layer_is_reported(self):
        code, out = run_check({"gadgets/G.cpp": '#include "foundation/F.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn("gadgets: an area that has no layer", out)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
