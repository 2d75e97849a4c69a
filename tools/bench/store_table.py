#!/usr/bin/env python3
"""The server store's operations against the bare cost of the same bytes, in
interleaved rounds, printed as a table of medians and ratios.

    store_table.py SERVER_BENCH_BINARY [--rounds N] [--logs LOGS_BENCH_BINARY]

Each round runs server_bench once (every benchmark at 1,000 and 10,000
servers). Each row is judged against the bare cost of the same round that it
stands on: list_servers and get_server, which only read, against the bare read
plus parse of servers.json (simdjson, the reader the store uses for a text it
has not seen, building no records); the writing calls against the bare read
plus durable write (temporary file, flush, rename). The table holds the median
over the rounds of each figure and of each round's ratio.
With --logs, each round runs logs_bench after it too, and a second table gives
the activity log's figures. The load average is printed before and after.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

ROWS = [
    ("BM_ListServers", "`list_servers`"),
    ("BM_GetServer", "`get_server`"),
    ("BM_AddServer", "`add_server`"),
    ("BM_AddServerAfterOutsideEdit", "`add_server`, file edited outside before it"),
    ("BM_UpdateServer", "`update_server`"),
    ("BM_MutateServer", "`mutate_server`"),
    ("BM_DeleteServer", "`delete_server`"),
]
READS = {"BM_ListServers", "BM_GetServer"}
BARE_ROWS = [
    ("BM_BareRead", "bare read"),
    ("BM_BareReadAndParse", "bare read and parse"),
    ("BM_BareReadAndDurableWrite", "bare read and durable write"),
]
READ_REFERENCE = "BM_BareReadAndParse"
WRITE_REFERENCE = "BM_BareReadAndDurableWrite"
SIZES = [1000, 10000]
GOAL = 2.0


LOG_ROWS = [
    ("BM_LogAddAtCap", "`add_entry` (rewrites `logs.json`)"),
    ("BM_LogGetAtCap", "`get_logs` (copy, newest first)"),
    ("BM_LogExportAtCap", "`export_logs` (text lines)"),
    ("BM_LogLoadAtCap", "load at start-up (`LogManager` construction)"),
]


def run_binary(binary):
    """Each benchmark's wall time per call in ms, by (name, argument or None)."""
    env = dict(os.environ, TESSAL_LOG="off")
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         check=True, capture_output=True, text=True, env=env).stdout
    times = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("error_occurred"):
            sys.exit(f"{bench['name']}: {bench.get('error_message')}")
        parts = bench["name"].split("/")
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[bench["time_unit"]]
        times[(parts[0], int(parts[1]) if len(parts) > 1 else None)] = bench["real_time"] * scale
    return times


def load_average():
    return " / ".join(f"{value:.1f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--logs", help="logs_bench binary, run after server_bench each round")
    args = parser.parse_args()
    before = load_average()
    rounds = []
    log_rounds = []
    for _ in range(args.rounds):
        rounds.append(run_binary(args.binary))
        if args.logs:
            log_rounds.append(run_binary(args.logs))
    after = load_average()

    def median(values):
        return statistics.median(values)

    print(f"{args.rounds} rounds; medians in ms; ratio = operation / its reference of the same "
          f"round: reads / bare read and parse, writes / bare read and durable write")
    print(f"load average (1 / 5 / 15 min): {before} before, {after} after")
    print()
    print("| operation | against | 1,000 servers | ratio | 10,000 servers | ratio | within 2x |")
    print("|---|---|---|---|---|---|---|")
    for name, label in BARE_ROWS:
        cells = [f"{median([r[(name, s)] for r in rounds]):.2f}" for s in SIZES]
        print(f"| {label} | | {cells[0]} | | {cells[1]} | | |")
    for name, label in ROWS:
        reference = READ_REFERENCE if name in READS else WRITE_REFERENCE
        cells = []
        met = True
        for size in SIZES:
            value = median([r[(name, size)] for r in rounds])
            ratio = median([r[(name, size)] / r[(reference, size)] for r in rounds])
            met = met and ratio <= GOAL
            cells += [f"{value:.2f}", f"{ratio:.2f}x"]
        against = "read and parse" if name in READS else "read and durable write"
        print(f"| {label} | {against} | {' | '.join(cells)} | {'yes' if met else 'no'} |")
    if log_rounds:
        print()
        print("| activity log at 10,000 entries | time |")
        print("|---|---|")
        for name, label in LOG_ROWS:
            print(f"| {label} | {median([r[(name, None)] for r in log_rounds]):.2f} ms |")


if __name__ == "__main__":
    main()
