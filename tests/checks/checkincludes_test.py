#!/usr/bin/env python3
"""scripts/check-includes on a copy of the tree: clean it passes; each
broken rule fails, naming the file, the line, the include and the rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                             os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "check-includes")
COPIED = ("cmake", "common", "src", "vrsrv", "droptable", "sim/bmc")

COMMON = "common/ must not include src/ or vrsrv/"
QT = "vrsrv/ must not include Qt"
AGENT = "vrsrv/ must not include common/ or src/"
DROPTABLE = "droptable/ must not include src/ or vrsrv/"
EMULATOR = "sim/bmc/ must not include vrsrv/"


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="check-includes-")
        self.root = self.scratch.name
        for part in COPIED:
            shutil.copytree(os.path.join(SOURCE_DIR, part), os.path.join(self.root, part))

    def tearDown(self):
        self.scratch.cleanup()

    def run_check(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", self.root],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def append(self, path, text):
        """Appends text to path; gives the number of its first new line."""
        full = os.path.join(self.root, path)
        with open(full, encoding="utf-8") as f:
            lines = f.read().count("\n")
        with open(full, "a", encoding="utf-8") as f:
            f.write(text)
        return lines + 1

    def list_in_layer(self, cmake, after, name):
        """Adds one file line after the line `after` of a kiv_layer call."""
        full = os.path.join(self.root, cmake)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f"  {after}\n", text)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(f"  {after}\n", f"  {after}\n  {name}\n", 1))

    def assert_fails(self, path, line, include, rule):
        rc, out, err = self.run_check()
        self.assertEqual(rc, 1, out + err)
        expected = f"{path}:{line}: #include {include}: {rule}"
        self.assertTrue(any(l.startswith(expected) for l in out.splitlines()),
                        f"missing {expected!r} in:\n{out}")
        self.assertEqual(len(out.splitlines()), 1, out)

    def test_clean_tree_passes(self):
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_each_rule_fails_naming_it(self):
        cases = [
            ("common/src/kivconstants.cpp", '"state/jsoninterface.h"', COMMON),
            ("common/src/kivconstants.cpp", '"vrsrv/string.h"', COMMON),
            ("common/src/utility/logger.cpp", '"command/command.h"', COMMON),
            ("vrsrv/base64.cpp", "<QString>", QT),
            ("vrsrv/base64.h", "<QtCore/QByteArray>", QT),
            ("vrsrv/base64.cpp", '"global.h"', AGENT),
            ("vrsrv/redfishclient.cpp", '"command/command.h"', AGENT),
            ("droptable/droptable.cpp", '"vrsrv/string.h"', DROPTABLE),
            ("droptable/main.cpp", '"state/jsoninterface.h"', DROPTABLE),
            ("sim/bmc/protocol.cpp", '"vrsrv/channel.h"', EMULATOR),
            ("vrsrv/string.cpp", '"vrsrv/redfishclient.h"',
             "layer vrsrv_core must not include vrsrv/redfishclient.h of the higher layer "
             "vrsrv_redfish"),
            # A header takes the layer of the source of its name.
            ("vrsrv/channel.h", '"vrsrv/httpclient.h"',
             "layer vrsrv_channel must not include vrsrv/httpclient.h of the higher layer "
             "vrsrv_http"),
            # A header listed on its own.
            ("vrsrv/tpmtypes.h", '"vrsrv/vnic.h"',
             "layer vrsrv_tpm must not include vrsrv/vnic.h of the higher layer vrsrv_redfish"),
            # The same directory, written without the prefix.
            ("vrsrv/ecdhimpl.cpp", '"detectoxa.h"',
             "layer vrsrv_crypto must not include vrsrv/detectoxa.h of the higher layer "
             "vrsrv_bmc"),
            ("src/state/jsoninterface.cpp", '"main/platformsetup.h"',
             "layer kivagent_state must not include src/main/platformsetup.h of the higher layer "
             "kivagent_main"),
            ("src/command/command.cpp", '"state/vrtoolsns.h"',
             "layer kivagent_command must not include src/state/vrtoolsns.h of the higher layer "
             "kivagent_state"),
        ]
        for path, include, rule in cases:
            with self.subTest(path=path, include=include):
                self.tearDown()
                self.setUp()
                line = self.append(path, f"#include {include}\n")
                self.assert_fails(path, line, include, rule)

    def test_includes_down_the_layers_pass(self):
        self.append("vrsrv/logvault.cpp", '#include "vrsrv/tpmutility.h"\n')
        self.append("vrsrv/tpmutility.h", '#include "vrsrv/url.h"\n')
        self.append("src/state/jsoninterface.cpp",
                    '#include "vrsrv/detectoxa.h"\n#include "core/auditlog.h"\n')
        self.append("src/main/vrtools.cpp", '#include "state/jsoninterface.h"\n')
        self.append("common/src/kivconstants.cpp", '#include "global.h"\n')
        # Not the tree's: a system or generated header.
        self.append("vrsrv/string.cpp", '#include "not_in_the_tree.h"\n#include <map>\n')
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_a_file_joins_a_layer_with_one_line(self):
        with open(os.path.join(self.root, "vrsrv/vnicextra.cpp"), "w") as f:
            f.write('#include "vrsrv/vnic.h"\n#include "vrsrv/redfishclient.h"\n')
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("vrsrv/vnicextra.cpp: belongs to no layer: list it in a kiv_layer() call "
                      "of vrsrv/CMakeLists.txt", out)

        self.list_in_layer("vrsrv/CMakeLists.txt", "vnic.cpp", "vnicextra.cpp")
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_a_file_of_src_takes_the_layer_of_its_folder(self):
        # An area's file is of its layer folder's layer, listed with its area.
        path = "src/engines/queue/queueextra.cpp"
        with open(os.path.join(self.root, path), "w") as f:
            f.write('#include "rest/zevinterface.h"\n#include "app/framework/commandexecutorfactory.h"\n')
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn(f"{path}: belongs to no layer: list it in the kiv_layer() call of "
                      "src/engines/CMakeLists.txt", out)
        self.list_in_layer("src/engines/CMakeLists.txt", "queue/oxaqueuedupdateexecutor.cpp",
                           "queue/queueextra.cpp")
        self.assert_fails(path, 2, '"app/framework/commandexecutorfactory.h"',
                          "layer kivagent_engines must not include "
                          "src/app/framework/commandexecutorfactory.h of the higher layer "
                          "kivagent_app")

    def test_a_file_at_the_top_of_src_belongs_to_no_layer(self):
        with open(os.path.join(self.root, "src/loose.h"), "w") as f:
            f.write('#include "core/auditlog.h"\n')
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        self.assertEqual(out, "src/loose.h: belongs to no layer: move it into the folder of its "
                              "layer, src/<layer>/\n")

    def test_the_listed_layer_decides(self):
        with open(os.path.join(self.root, "vrsrv/textwidth.cpp"), "w") as f:
            f.write('#include "vrsrv/string.h"\n#include "vrsrv/url.h"\n')
        self.list_in_layer("vrsrv/CMakeLists.txt", "textutil.cpp", "textwidth.cpp")
        self.assert_fails("vrsrv/textwidth.cpp", 2, '"vrsrv/url.h"',
                          "layer vrsrv_core must not include vrsrv/url.h of the higher layer "
                          "vrsrv_http")

    def test_exceptions_are_by_file(self):
        # A demo client of the library may include it; the emulator may not.
        line = self.append("sim/bmc/bmcping.cpp", '#include "vrsrv/redfishclient.h"\n')
        self.assertGreater(line, 1)
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)
        line = self.append("sim/bmc/bmccore.cpp", '#include "vrsrv/returncodes.h"\n')
        self.assert_fails("sim/bmc/bmccore.cpp", line, '"vrsrv/returncodes.h"', EMULATOR)

    def test_a_broken_layer_table_is_refused(self):
        cases = [
            ("vrsrv/CMakeLists.txt", "kiv_layer(vrsrv_core", "kiv_layer(vrsrv_kernel",
             "vrsrv/CMakeLists.txt: kiv_layer(vrsrv_kernel) names no layer of cmake/Layers.cmake"),
            ("vrsrv/CMakeLists.txt", "  url.cpp\n", "  url.cpp\n  gone.cpp\n",
             "vrsrv/CMakeLists.txt: kiv_layer(vrsrv_http) lists gone.cpp, which does not exist"),
            ("vrsrv/CMakeLists.txt", "  url.cpp\n", "  url.cpp\n  string.cpp\n",
             "vrsrv/CMakeLists.txt: string.cpp is listed in vrsrv_core and vrsrv_http"),
            # The folder of src/ is the layer: its call names it and lists its files only.
            ("src/main/CMakeLists.txt", "  vrtools.cpp\n", "  vrtools.cpp\n  ../command/command.cpp\n",
             "src/main/CMakeLists.txt: kiv_layer(kivagent_main) lists ../command/command.cpp, which "
             "is not in src/main/: the folder is the layer"),
            ("src/state/CMakeLists.txt", "kiv_layer(kivagent_state", "kiv_layer(kivagent_rest",
             "src/state/CMakeLists.txt: kiv_layer(kivagent_rest) in src/state/, the folder of "
             "kivagent_state"),
            ("src/CMakeLists.txt", "add_subdirectory(core)\n",
             "add_subdirectory(core)\nkiv_layer(kivagent_core)\n",
             "src/CMakeLists.txt: kiv_layer(kivagent_core) outside a layer folder"),
        ]
        for path, old, new, message in cases:
            with self.subTest(message=message):
                self.tearDown()
                self.setUp()
                full = os.path.join(self.root, path)
                with open(full, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn(old, text)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text.replace(old, new, 1))
                rc, out, err = self.run_check()
                self.assertEqual(rc, 2, out + err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
