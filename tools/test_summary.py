#!/usr/bin/env python3
"""Sums the test reports under a folder and prints one closing line:
"N passed, N failed" (with ", N skipped" when some were skipped).

Each subfolder is one tree or runner (linux/, windows/, page/, ...). It holds
JSON reports - GoogleTest's (one per executable, <name>.json), Vitest's and
Playwright's JSON reporter output, told apart by their content - and,
optionally, ctest's JUnit file (ctest-junit.xml). The JUnit file catches what the JSON
reports cannot: an executable that crashed, timed out or exited non-zero
without a failed case counts as one failure; a passing test without a JSON
report (not a GoogleTest program) counts as one pass.

Other runners (the browser tests) leave a plain JUnit file, <name>-junit.xml:
each test case counts as passed, failed or skipped.

Exits 1 when anything failed or when no report was found."""
import json
import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree


class Tally:
    def __init__(self) -> None:
        self.passed = 0
        self.failed = 0
        self.skipped = 0

    def add(self, other: "Tally") -> None:
        self.passed += other.passed
        self.failed += other.failed
        self.skipped += other.skipped


def read_report(report: pathlib.Path) -> Tally:
    try:
        data = json.loads(report.read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        print(f"unreadable report {report}: {error}")
        tally = Tally()
        tally.failed += 1
        return tally
    if "testResults" in data and "numTotalTests" in data:
        return read_vitest(report, data)
    if "suites" in data and "stats" in data:
        return read_playwright(report, data)
    return read_gtest(report, data)


def read_vitest(report: pathlib.Path, data: dict) -> Tally:
    """Vitest's (Jest-shaped) JSON: files, each with its assertion results."""
    tally = Tally()
    for file in data.get("testResults", []):
        cases = file.get("assertionResults", [])
        if file.get("status") == "failed" and not any(c.get("status") == "failed" for c in cases):
            # A file that failed to load or crashed outside its cases.
            print(f"FAILED {report.parent.name}/{file.get('name')}: {file.get('message', '')[:200]}")
            tally.failed += 1
        for case in cases:
            state = case.get("status")
            if state == "passed":
                tally.passed += 1
            elif state == "failed":
                tally.failed += 1
                print(f"FAILED {report.parent.name}: {case.get('fullName')}")
            else:
                tally.skipped += 1
    if not data.get("success", True) and tally.failed == 0:
        print(f"FAILED {report.parent.name}/{report.name}: the run failed outside its cases")
        tally.failed += 1
    return tally


def read_playwright(report: pathlib.Path, data: dict) -> Tally:
    """Playwright's JSON: nested suites of specs, each with its tests."""
    tally = Tally()

    def walk(suite: dict) -> None:
        for spec in suite.get("specs", []):
            for test in spec.get("tests", []):
                state = test.get("status")
                if state in ("expected", "flaky"):
                    tally.passed += 1
                elif state == "skipped":
                    tally.skipped += 1
                else:
                    tally.failed += 1
                    print(f"FAILED {report.parent.name}: {spec.get('file')}: {spec.get('title')}")
        for child in suite.get("suites", []):
            walk(child)

    for suite in data.get("suites", []):
        walk(suite)
    for error in data.get("errors", []):
        print(f"FAILED {report.parent.name}: {str(error.get('message', error))[:200]}")
        tally.failed += 1
    return tally


def read_gtest(report: pathlib.Path, data: dict) -> Tally:
    tally = Tally()
    for suite in data.get("testsuites", []):
        for case in suite.get("testsuite", []):
            if case.get("failures"):
                tally.failed += 1
                print(f"FAILED {report.parent.name}/{report.stem}: {suite.get('name')}.{case.get('name')}")
            elif case.get("result") == "SKIPPED" or case.get("status") == "NOTRUN":
                tally.skipped += 1
            else:
                tally.passed += 1
    return tally


# What XML 1.0 allows in no document, written raw or as a character reference:
# the runners copy a failure's terminal colours (ESC) into their JUnit files.
NOT_XML = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
NOT_XML_REFERENCE = re.compile(r"&#(?:x0*(?:[0-8bcef]|1[0-9a-f])|0*(?:[0-8]|1[1-24-9]|2[0-9]|3[01]));",
                               re.IGNORECASE)


def parse_junit(junit: pathlib.Path, tally: Tally):
    """The root element of a JUnit file, read whatever its text holds (bytes
    XML refuses become "?"); None, with one failure counted, when unreadable."""
    try:
        text = junit.read_bytes().decode("utf-8", errors="replace")
        text = NOT_XML_REFERENCE.sub("?", NOT_XML.sub("?", text))
        return ElementTree.fromstring(text.encode("utf-8"))
    except (OSError, ElementTree.ParseError) as error:
        print(f"unreadable report {junit}: {error}")
        tally.failed += 1
        return None


def read_ctest(junit: pathlib.Path, gtest: dict) -> Tally:
    """Counts the ctest results that the GoogleTest reports do not show."""
    tally = Tally()
    root = parse_junit(junit, tally)
    if root is None:
        return tally
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        failed = status == "fail" or case.find("failure") is not None
        skipped = status in ("disabled", "notrun") or case.find("skipped") is not None
        report = gtest.get(name)
        if failed and (report is None or report.failed == 0):
            print(f"FAILED {junit.parent.name}/{name}: the executable failed outside its test cases "
                  "(crash, time-out or exit code)")
            tally.failed += 1
        elif report is None and not failed:
            if skipped:
                tally.skipped += 1
            else:
                tally.passed += 1
    return tally


def read_junit(junit: pathlib.Path) -> Tally:
    """Counts every test case of a plain JUnit file."""
    tally = Tally()
    root = parse_junit(junit, tally)
    if root is None:
        return tally
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            tally.failed += 1
            print(f"FAILED {junit.parent.name}/{junit.stem}: {case.get('name', '?')}")
        elif case.find("skipped") is not None:
            tally.skipped += 1
        else:
            tally.passed += 1
    return tally


def main(folder: str) -> int:
    total = Tally()
    found = False
    base = pathlib.Path(folder)
    groups = sorted({p.parent for p in base.rglob("*.json")} | {p.parent for p in base.rglob("*junit.xml")})
    for group in groups:
        group_tally = Tally()
        gtest = {}
        for report in sorted(group.glob("*.json")):
            found = True
            tally = read_report(report)
            gtest[report.stem] = tally
            group_tally.add(tally)
        for other in sorted(group.glob("*-junit.xml")):
            if other.name != "ctest-junit.xml":
                found = True
                group_tally.add(read_junit(other))
        junit = group / "ctest-junit.xml"
        if junit.exists():
            found = True
            group_tally.add(read_ctest(junit, gtest))
        label = group.relative_to(base).as_posix() if group != base else base.name
        print(f"[{label}] {group_tally.passed} passed and {group_tally.failed} failed"
              + (f" and {group_tally.skipped} skipped" if group_tally.skipped else ""))
        total.add(group_tally)
    line = f"{total.passed} passed, {total.failed} failed"
    if total.skipped:
        line += f", {total.skipped} skipped"
    print(line)
    return 1 if total.failed or not found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
