#!/usr/bin/env python3
"""The build time of cmake/TessalSourceRevision.cmake against a scratch git
checkout: configuring again over the same sources leaves the generated file
as it was (so nothing is rebuilt), and a change to the sources, committed or
not, gives a new time.

    source_revision_test.py CMAKE MODULE_DIR

SOURCE_DATE_EPOCH stands for the clock: each configure is given a later time.
"""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = None
MODULE_DIR = None

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(revision NONE)
list(APPEND CMAKE_MODULE_PATH "{module_dir}")
include(TessalSourceRevision)
configure_file(built.in "${{CMAKE_BINARY_DIR}}/built.txt" @ONLY)
"""


class SourceRevisionTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="source-revision-")
        self.repo = os.path.join(self.scratch.name, "repo")
        self.build = os.path.join(self.scratch.name, "build")
        os.makedirs(self.repo)
        self.git("init", "-q")
        self.write("CMakeLists.txt", PROJECT.format(module_dir=MODULE_DIR.replace("\\", "/")))
        self.write("built.in", "@TESSAL_BUILT@ @TESSAL_GIT_DIRTY@\n")
        self.write("source.txt", "one\n")
        self.git("add", ".")
        self.git("commit", "-q", "-m", "first")
        self.clock = 1_000_000_000

    def tearDown(self):
        self.scratch.cleanup()

    def git(self, *args):
        subprocess.run(
            ["git", "-c", "user.name=t", "-c", "user.email=t@localhost", *args],
            cwd=self.repo, check=True, stdout=subprocess.DEVNULL,
        )

    def write(self, name, text):
        with open(os.path.join(self.repo, name), "w", encoding="utf-8") as file:
            file.write(text)

    def configure(self):
        """Configures at a clock 100 s later than the last time; the file's
        text and its modification time."""
        self.clock += 100
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(self.clock))
        subprocess.run(
            [CMAKE, "-S", self.repo, "-B", self.build], env=env, check=True,
            stdout=subprocess.DEVNULL,
        )
        path = os.path.join(self.build, "built.txt")
        with open(path, encoding="utf-8") as file:
            return file.read(), os.stat(path).st_mtime_ns

    def test_the_time_changes_with_the_sources_only(self):
        first = self.configure()
        self.assertEqual(first[0], "2001-09-09T01:48:20Z clean\n")
        self.assertEqual(self.configure(), first, "a second configure rewrote the file")

        self.write("source.txt", "two\n")
        edited = self.configure()
        self.assertEqual(edited[0], "2001-09-09T01:51:40Z dirty\n")
        self.assertEqual(self.configure(), edited)
        self.write("source.txt", "three\n")
        self.assertEqual(self.configure()[0], "2001-09-09T01:55:00Z dirty\n")

        self.git("commit", "-q", "-am", "second")
        committed = self.configure()
        self.assertEqual(committed[0], "2001-09-09T01:56:40Z clean\n")
        self.assertEqual(self.configure(), committed)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    CMAKE, MODULE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
