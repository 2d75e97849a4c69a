#!/usr/bin/env python3
"""Detecting and parsing subscription documents: Tessal against its references,
in interleaved rounds on the same machine, printed as a table of medians and
ratios.

    subscription_table.py BENCH_BINARY [--rounds N]

Each round runs subscription_bench (the C++ parser, one median per document),
then tools/bench/parse_links.py (Python's standard library) and
tools/bench/parse_links.mjs (Node's URL, Buffer and JSON) on the documents the
benchmark wrote. The table holds the median of the rounds' medians; a ratio is
the reference's time over Tessal's (above 1: Tessal is faster).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DOCUMENTS = [
    ("BM_Base64Subscription", "base64", "txt", "Base64 list"),
    ("BM_SingboxSubscription", "singbox", "json", "sing-box list"),
    ("BM_Sip008Subscription", "sip008", "json", "SIP008"),
]
SIZES = [1000, 10000]
# The least ratio each document kind must reach: (against Python, against Node).
GOALS = {"base64": (10, 3), "singbox": (3, 2), "sip008": (3, 2)}
LINE = re.compile(r"^(.*): servers=(\d+) .*median_ms=([0-9.]+)")


def run_references(command, paths, iterations):
    out = subprocess.run(command + ["--iterations", str(iterations)] + paths,
                         check=True, capture_output=True, text=True).stdout
    medians = {}
    for line in out.splitlines():
        match = LINE.match(line)
        if match:
            medians[os.path.basename(match.group(1))] = float(match.group(3))
    return medians


def run_cpp(binary, documents):
    # The parser's log lines (a 10,000-server list is truncated) stay out of the JSON.
    env = dict(os.environ, TESSAL_LOG="off")
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_min_time=0.2", "--benchmark_report_aggregates_only=true",
                          "--dump_documents=" + documents],
                         check=True, capture_output=True, text=True, env=env).stdout
    medians = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("aggregate_name") != "median":
            continue
        if bench.get("error_occurred"):
            sys.exit(f"{bench['name']}: {bench.get('error_message')}")
        name, size = bench["run_name"].split("/")
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[bench["time_unit"]]
        medians[(name, int(size))] = bench["real_time"] * scale
    return medians


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    node = shutil.which("node")
    documents = tempfile.mkdtemp()
    try:
        rounds = []
        for _ in range(args.rounds):
            cpp = run_cpp(args.binary, documents)
            paths = {(kind, size): os.path.join(documents, f"{kind}-{size}.{ext}")
                     for _, kind, ext, _ in DOCUMENTS for size in SIZES}
            small = [p for (k, s), p in paths.items() if s == 1000]
            large = [p for (k, s), p in paths.items() if s == 10000]
            python = {}
            python.update(run_references([sys.executable, os.path.join(HERE, "parse_links.py")],
                                         small, 50))
            python.update(run_references([sys.executable, os.path.join(HERE, "parse_links.py")],
                                         large, 10))
            nodes = {}
            if node:
                nodes.update(run_references([node, os.path.join(HERE, "parse_links.mjs")], small, 100))
                nodes.update(run_references([node, os.path.join(HERE, "parse_links.mjs")], large, 20))
            rounds.append((cpp, python, nodes))
    finally:
        shutil.rmtree(documents, ignore_errors=True)

    def median_of(pick):
        values = [v for v in (pick(r) for r in rounds) if v is not None]
        return statistics.median(values) if values else None

    print(f"{args.rounds} interleaved rounds; medians in ms; ratio = reference / Tessal")
    print()
    print("| document | servers | Tessal | Python | Node | vs Python | vs Node | goal |")
    print("|---|---|---|---|---|---|---|---|")
    for bench, kind, ext, label in DOCUMENTS:
        for size in SIZES:
            file = f"{kind}-{size}.{ext}"
            ours = median_of(lambda r: r[0].get((bench, size)))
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
