#!/usr/bin/env python3
"""scripts/check-format on copies: the tree's sources pass; a badly
formatted tracked source fails, naming the file; files outside the checked
sources (a build tree, an untracked file, another kind of file) never count."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                             os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "check-format")
CHECKED = ("common", "src", "vrsrv", "droptable", "tests", "bench", "sim")

FORMATTED = "int answer()\n{\n    return 42;\n}\n"
UNFORMATTED = "int answer( ) { return 42 ; }\n"


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="check-format-")
        self.root = self.scratch.name
        shutil.copy(os.path.join(SOURCE_DIR, ".clang-format"), self.root)

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def git(self, *args):
        subprocess.run(["git", "-C", self.root] + list(args), check=True, capture_output=True)

    def run_check(self):
        done = subprocess.run([SCRIPT, "--root", self.root], capture_output=True, text=True,
                              timeout=300)
        return done.returncode, done.stdout, done.stderr

    def assert_fails_on(self, *paths):
        rc, out, err = self.run_check()
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(sorted(out.splitlines()),
                         sorted(f"{p}: not formatted as .clang-format says "
                                f"(fix: clang-format-14 -i {p})" for p in paths))

    def test_the_tree_passes(self):
        for part in CHECKED:
            shutil.copytree(os.path.join(SOURCE_DIR, part), os.path.join(self.root, part),
                            ignore=shutil.ignore_patterns("build"))
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_a_badly_formatted_source_fails_in_each_checked_directory(self):
        for part in CHECKED:
            for name in ("bad.cpp", "bad.h"):
                with self.subTest(path=f"{part}/x/{name}"):
                    self.tearDown()
                    self.setUp()
                    self.write(f"{part}/x/good.cpp", FORMATTED)
                    self.write(f"{part}/x/{name}", UNFORMATTED)
                    self.assert_fails_on(f"{part}/x/{name}")

    def test_only_the_checked_sources_count(self):
        self.write("vrsrv/good.cpp", FORMATTED)
        # A build tree, another directory, another kind of file.
        self.write("build/test/generated.cpp", UNFORMATTED)
        self.write("scripts/tool.cpp", UNFORMATTED)
        self.write("vrsrv/notes.txt", UNFORMATTED)
        self.write("vrsrv/CMakeLists.txt", UNFORMATTED)
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)

    def test_in_a_work_tree_only_tracked_files_count(self):
        self.git("init", "-q")
        self.write("src/tracked.cpp", FORMATTED)
        self.write("src/untracked.cpp", UNFORMATTED)
        self.write("src/removed.cpp", FORMATTED)
        self.git("add", "src/tracked.cpp", "src/removed.cpp")
        os.remove(os.path.join(self.root, "src/removed.cpp"))
        rc, out, err = self.run_check()
        self.assertEqual((rc, out), (0, ""), err)

        # A tracked file is checked as it stands in the work tree.
        self.write("src/tracked.cpp", UNFORMATTED)
        self.assert_fails_on("src/tracked.cpp")

    def test_every_bad_file_is_named(self):
        self.write("common/src/a.cpp", UNFORMATTED)
        self.write("tests/x/b_test.cpp", UNFORMATTED)
        self.write("sim/c.h", FORMATTED)
        self.assert_fails_on("common/src/a.cpp", "tests/x/b_test.cpp")


if __name__ == "__main__":
    unittest.main()
