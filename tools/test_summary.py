#!/usr/bin/env python3
"""Sums the GoogleTest JSON reports under a folder and prints one line:
"N passed, N failed" (with ", N skipped" when some were skipped).
Exits 1 when any test failed or when no report was found."""
import json
import pathlib
import sys


def main(folder: str) -> int:
    passed = failed = skipped = 0
    reports = sorted(pathlib.Path(folder).rglob("*.json"))
    for report in reports:
        try:
            data = json.loads(report.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            print(f"unreadable report {report}: {error}")
            failed += 1
            continue
        for suite in data.get("testsuites", []):
            for case in suite.get("testsuite", []):
                if case.get("failures"):
                    failed += 1
                elif case.get("result") == "SKIPPED" or case.get("status") == "NOTRUN":
                    skipped += 1
                else:
                    passed += 1
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    return 1 if failed or not reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
