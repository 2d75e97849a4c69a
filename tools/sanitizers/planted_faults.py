#!/usr/bin/env python3
"""Runs a test program built with a fault planted in the desktop host and
passes when the sanitizer reports that fault through the tree's suppressions.

    planted_faults.py leak|race MARKER PROGRAM SUPPRESSIONS

The program is run under the environment of the sanitizer run (its options,
the suppressions file added), with its reports written to a folder of its
own, so that the run's report folder stays clean. It passes when the program
fails and one report of the kind (a leak, a data race) holds MARKER, a name
from the planted code; it fails when the planted fault went unreported, which
means a suppression covers the host's own code. Exit code 77: cannot be run
here (no display, or the leak check is turned off).
"""

import os
import subprocess
import sys
import tempfile

SKIP = 77
# The test that runs the planted code: tasks posted to the loop from threads.
TEST = "GtkDesktopTest.TasksPostedFromOtherThreadsRunOnTheLoopInTheirOrder"
HEADINGS = {
    "leak": "ERROR: LeakSanitizer: detected memory leaks",
    "race": "WARNING: ThreadSanitizer: data race",
}


def option_value(options, name):
    """The last value of `name` in a sanitizer option string, or None."""
    value = None
    for word in options.split():
        key, _, rest = word.partition("=")
        if key == name:
            value = rest
    return value


def main(argv):
    if len(argv) != 5 or argv[1] not in HEADINGS:
        print(__doc__, file=sys.stderr)
        return 2
    kind, marker, program, suppressions = argv[1:]
    if not os.environ.get("DISPLAY"):
        print("no display (run under xvfb-run)")
        return SKIP
    env = dict(os.environ)
    # The program's own test report would count in the run's totals.
    env.pop("GTEST_OUTPUT", None)
    with tempfile.TemporaryDirectory(prefix="planted-") as folder:
        if kind == "leak":
            asan = env.get("ASAN_OPTIONS", "")
            if option_value(asan, "detect_leaks") == "0":
                print("the leak check is turned off (detect_leaks=0)")
                return SKIP
            env["ASAN_OPTIONS"] = f"{asan} log_path={folder}/asan"
            env["LSAN_OPTIONS"] = f"{env.get('LSAN_OPTIONS', '')} suppressions={suppressions}"
        else:
            env["TSAN_OPTIONS"] = (
                f"{env.get('TSAN_OPTIONS', '')} log_path={folder}/tsan suppressions={suppressions}"
            )
        run = subprocess.run(
            [program, f"--gtest_filter={TEST}", "--gtest_brief=1"], env=env, check=False
        )
        reports = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as file:
                reports.append((name, file.read()))
    for name, text in reports:
        print(f"== {name}")
        print(text)
    found = [
        name
        for name, text in reports
        if any(HEADINGS[kind] in part and marker in part for part in text.split("=" * 18))
    ]
    if run.returncode != 0 and found:
        print(f"the planted {kind} was reported ({', '.join(found)}), exit code {run.returncode}")
        return 0
    print(
        f"the planted {kind} went unreported (exit code {run.returncode}, "
        f"{len(reports)} reports, none of a {kind} naming {marker}): "
        f"a suppression in {suppressions} covers the host's own code"
    )
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
