#!/usr/bin/env python3
"""Tests of test_summary.py against the report files in testdata/summary."""
import contextlib
import io
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import test_summary  # noqa: E402

FIXTURES = pathlib.Path(__file__).parent / "testdata" / "summary"


class SummaryTest(unittest.TestCase):
    def summary(self) -> tuple[int, list[str]]:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = test_summary.main(str(FIXTURES))
        return code, out.getvalue().splitlines()

    def test_a_junit_file_with_escape_bytes_counts_every_case(self):
        # The failure texts hold raw ESC, BEL and NUL bytes and references to
        # them, none of which XML allows.
        code, lines = self.summary()
        self.assertEqual(code, 1)
        self.assertIn("[e2e] 3 passed and 2 failed and 1 skipped", lines)
        self.assertIn("FAILED e2e/e2e-junit: an engine that dies while connected is reported", lines)
        self.assertIn("FAILED e2e/e2e-junit: a second click is refused", lines)
        self.assertEqual(lines[-1], "3 passed, 2 failed, 1 skipped")


if __name__ == "__main__":
    unittest.main()
