#!/usr/bin/env python3
"""Detecting and parsing subscription documents: Tessal against its references,
in interleaved rounds on the same machine, printed as a table of medians and
ratios.

    subscription_table.py BENCH_BINARY [--rounds N]

The three programs time the same documents (written by subscription_bench
--dump_documents) the same way: per document one call that counts the servers
and a warm-up of untimed calls, then single calls each timed alone, of which
each prints the median. Tessal is subscription_bench --single_calls (the C++
parser), the references tools/bench/parse_links.py (Python's standard library)
and tools/bench/parse_links.mjs (Node's URL, Buffer and JSON). Each round runs
the three one after the other; the table holds the median of the rounds'
medians; a ratio is the reference's time over Tessal's (above 1: Tessal is
faster). The load average is printed before and after.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DOCUMENTS = [
    ("base64", "txt", "Base64 list"),
    ("singbox", "json", "sing-box list"),
    ("sip008", "json", "SIP008"),
]
SIZES = [1000, 10000]
# The least ratio each document kind must reach: (against Python, against Node).
GOALS = {"base64": (10, 3), "singbox": (3, 2), "sip008": (3, 2)}
LINE = re.compile(r"^(.*): servers=(\d+) .*median_ms=([0-9.]+)")


# Untimed warm-up calls and timed single calls per document, the same for
# every program.
SAMPLES = {1000: (20, 100), 10000: (5, 20)}


def run_single_calls(command, paths, size):
    """Each document's median of single calls in ms, by file name."""
    warmup, iterations = SAMPLES[size]
    out = subprocess.run(command + ["--warmup", str(warmup), "--iterations", str(iterations)]
                         + paths, check=True, capture_output=True, text=True,
                         env=dict(os.environ, TESSAL_LOG="off")).stdout
    medians = {}
    for line in out.splitlines():
        match = LINE.match(line)
        if match:
            if int(match.group(2)) != size:
                sys.exit(f"{' '.join(command[:2])}: {match.group(2)} servers in {match.group(1)}, "
                         f"not {size}")
            medians[os.path.basename(match.group(1))] = float(match.group(3))
    if len(medians) != len(paths):
        sys.exit(f"{' '.join(command[:2])}: no figure for every document:\n{out}")
    return medians


def version(command):
    try:
        return subprocess.run(command, check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def load_average():
    return " / ".join(f"{value:.1f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    node = shutil.which("node")
    documents = tempfile.mkdtemp()
    before = load_average()
    try:
        # The parser's log lines (a 10,000-server list is truncated) stay quiet.
        subprocess.run([args.binary, "--dump_documents=" + documents,
                        "--benchmark_list_tests=true"], check=True, capture_output=True,
                       env=dict(os.environ, TESSAL_LOG="off"))
        paths = {size: [os.path.join(documents, f"{kind}-{size}.{ext}")
                        for kind, ext, _ in DOCUMENTS] for size in SIZES}
        programs = [[args.binary, "--single_calls"],
                    [sys.executable, os.path.join(HERE, "parse_links.py")]]
        if node:
            programs.append([node, os.path.join(HERE, "parse_links.mjs")])
        rounds = []
        for _ in range(args.rounds):
            figures = []
            for command in programs:
                medians = {}
                for size in SIZES:
                    medians.update(run_single_calls(command, paths[size], size))
                figures.append(medians)
            if not node:
                figures.append({})
            rounds.append(tuple(figures))
    finally:
        shutil.rmtree(documents, ignore_errors=True)
    after = load_average()

    def median_of(pick):
        values = [v for v in (pick(r) for r in rounds) if v is not None]
        return statistics.median(values) if values else None

    samples = "; ".join(f"{size:,} servers: {w} warm-up calls, {n} timed"
                        for size, (w, n) in SAMPLES.items())
    print(f"{args.rounds} interleaved rounds; each figure the median over the rounds of each "
          f"program's median of single calls, in ms ({samples}, the same for every program); "
          f"ratio = reference / Tessal")
    print(f"load average (1 / 5 / 15 min): {before} before, {after} after; "
          f"Python {sys.version.split()[0]}, Node {version([node, '--version']) if node else '-'}")
    print()
    print("| document | servers | Tessal | Python | Node | vs Python | vs Node | goal |")
    print("|---|---|---|---|---|---|---|---|")
    for kind, ext, label in DOCUMENTS:
        for size in SIZES:
            file = f"{kind}-{size}.{ext}"
            ours = median_of(lambda r: r[0].get(file))
            python = median_of(lambda r: r[1].get(file))
            nodes = median_of(lambda r: r[2].get(file))
            py_goal, node_goal = GOALS[kind]
            py_ratio = python / ours
            node_ratio = nodes / ours if nodes else None
            met = py_ratio >= py_goal and (node_ratio is None or node_ratio >= node_goal)
            node_text = f"{nodes:.2f}" if nodes else "-"
            node_ratio_text = f"{node_ratio:.1f}x" if node_ratio else "-"
            print(f"| {label} | {size:,} | {ours:.2f} | {python:.2f} | {node_text} | "
                  f"{py_ratio:.1f}x | {node_ratio_text} | {py_goal}x / {node_goal}x: "
                  f"{'met' if met else 'not met'} |")


if __name__ == "__main__":
    main()
