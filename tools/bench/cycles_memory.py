#!/usr/bin/env python3
"""Memory over many connect/disconnect cycles with the Logs screen open.

Tessal itself (the Release program, build/release/src/lib/tessal, with the
real sing-box beside it) in its GTK window on a virtual display (xvfb-run),
started with TESSAL_BENCH_CYCLES=<cycles> over a fresh home whose data folder
holds one stored server, an activity log of LOG_ENTRIES entries to begin with,
and every outside endpoint of its configuration on 127.0.0.1; the program runs
in a network namespace of its own with loopback alone (unshare --net, so the
engine reaches nothing and no port there is anyone else's: needs root). The
page (src/host/cycles_bench.js) opens the Logs screen, which reads the log and
the statistics every 3 s as it does for the user, and connects and disconnects
the server through the bridge, each call awaited; it reports before the first
cycle, after every hundredth and after the last, and rests 10 s after each
report. At each report this script reads, from /proc, the resident set (VmRSS)
of the program's own process and of each WebKitGTK process under it (the web
process, which runs the page, and the network process): they are separate
processes, so the program's figure holds none of the page's memory. Beside
VmRSS, each process's own memory: its anonymous pages, resident or swapped out
(RssAnon + VmSwap), which is where a heap that grows shows, and which, unlike
VmRSS, the system's taking back of pages on a machine short of memory (shared
libraries' pages dropped, others swapped out) does not lower. Late in the
page's rest (COLLECT_AFTER_S later, once WebKit's own memory-pressure check
has looked at the web process) it has the web process collect
(tools/bench/collect_extension.c, a web process extension
built here, which the program loads in this run only: a full collection of the
page's JavaScript heap, and the allocators' free pages handed back) and reads
the web process again: what the page still holds, apart from what the
collector had not got to yet.

With TESSAL_BENCH_IDLE_MINUTES the program then stays on the Logs screen,
which goes on reading every 3 s, for that long after the last cycle, and the
script reads the same figures, with and without a collection, every
IDLE_EVERY_S seconds.

Prints a Markdown table and the program's growth from the 100th cycle to the
last, both figures against the goal of under 5 MB, and the web process's
growth after a collection, from the 100th cycle to the last cycle's and to the
idle stretch's last reading, against the goal of 10 MB at most. Run after the page's build and the
Release tree's (the page's files are embedded at configure time):
  sudo python3 tools/bench/cycles_memory.py
TESSAL_BENCH_PROGRAM another tessal binary (sing-box must lie beside it);
TESSAL_BENCH_CYCLES the cycles (1000 by default, at most 1000);
TESSAL_BENCH_LOG_ENTRIES the entries the log starts with (1000);
TESSAL_BENCH_IDLE_MINUTES the minutes on the Logs screen after the cycles (0);
TESSAL_BENCH_WRAPPER a command the program is started under, such as
"heaptrack -o /tmp/tessal" (its output then lands where it says).
"""
import json
import os
import shutil
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import time

# The process tree and the stop of the other GTK window benchmark.
from gtk_first_paint import descendants, stop

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = pathlib.Path(os.environ.get("TESSAL_BENCH_PROGRAM", ROOT / "build/release/src/lib/tessal")).resolve()
CYCLES = int(os.environ.get("TESSAL_BENCH_CYCLES", "1000"))
LOG_ENTRIES = int(os.environ.get("TESSAL_BENCH_LOG_ENTRIES", "1000"))
IDLE_MINUTES = float(os.environ.get("TESSAL_BENCH_IDLE_MINUTES", "0"))
IDLE_EVERY_S = 300.0
EXTENSION_SOURCE = ROOT / "tools/bench/collect_extension.c"
# Longest a collection may take before the script gives up.
COLLECT_S = 60.0
# How long after a report's first reading the collection comes: within the
# page's rest after the report (10 s, src/host/cycles_bench.js), once the web
# process's own memory-pressure check (every 5 s) has looked at it.
COLLECT_AFTER_S = 6.0
WRAPPER = shlex.split(os.environ.get("TESSAL_BENCH_WRAPPER", ""))
# Inside the program's own network namespace: nothing else listens there.
PROXY_PORT = 20800
NOTHING = f"127.0.0.1:{PROXY_PORT + 5}"
REPORT = re.compile(r"\[host\] cycle bench: (\d+) cycles done, (\d+) calls failed, (\d+) log entries shown")
# Longest a stretch of 100 cycles may take before the script gives up.
STRETCH_S = 600.0


def write_home(home: pathlib.Path) -> pathlib.Path:
    data = home / "config" / "app.tessal.desktop"
    data.mkdir(parents=True)
    config = {
        "proxy_port": PROXY_PORT,
        "theme": "dark",
        "language": "en",
        "autostart": False,
        "minimize_to_tray": True,
        "subscription_refresh_hours": 0,
        "dns_remote": "127.0.0.1",
        "dns_direct": "127.0.0.1",
        "probe_dns_primary": NOTHING,
        "probe_dns_secondary": NOTHING,
        "connectivity_url": f"http://{NOTHING}/generate_204",
        "ip_echo_host": NOTHING,
        "leak_check_urls": [f"http://{NOTHING}/ip"],
        "update_manifest_url": f"http://{NOTHING}/version.json",
    }
    server = {
        "id": "00000000-0000-4000-8000-000000000001",
        "name": "Loopback",
        "address": "127.0.0.1",
        "port": PROXY_PORT + 6,
        "protocol": "ss",
        "method": "aes-128-gcm",
        "password": "pw",
        "status": "available",
        "added_at": "2026-01-01T00:00:00+00:00",
    }
    # Oldest first, as the log keeps them; texts like the flows' own.
    entries = [
        {
            "timestamp": f"2026-01-01T{i // 3600 % 24:02}:{i // 60 % 60:02}:{i % 60:02}.000Z",
            "level": ("info", "warning", "error")[i % 3],
            "message": f"Connected to Loopback (127.0.0.1:{PROXY_PORT + 6}) in proxy mode, entry {i}",
        }
        for i in range(LOG_ENTRIES)
    ]
    for name, value in (("config.json", config), ("servers.json", {"servers": [server]}), ("logs.json", entries)):
        (data / name).write_text(json.dumps(value, indent=2))
    return data


def name_of(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def status_kb(pid: int) -> tuple[int, int]:
    """The resident set (VmRSS) of `pid` and its own memory (the anonymous
    pages, resident or swapped out: RssAnon + VmSwap), in kB."""
    figures = {"VmRSS": 0, "RssAnon": 0, "VmSwap": 0}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key = line.split(":", 1)[0]
                if key in figures:
                    figures[key] = int(line.split()[1])
    except OSError:
        pass
    return figures["VmRSS"], figures["RssAnon"] + figures["VmSwap"]


def sample(root: int) -> dict[str, int]:
    """The figures of status_kb for the program (its own process, the one that
    runs the core) and for the WebKitGTK processes under it, by kind."""
    figures = {kind + part: 0 for kind in ("program", "web", "network") for part in ("", "_own")}
    for pid in descendants(root):
        name = name_of(pid)
        kind = None
        if name == "tessal":
            kind = "program"
        elif name.startswith("WebKitWebProces"):
            kind = "web"
        elif name.startswith("WebKitNetworkPr"):
            kind = "network"
        if kind:
            rss, own = status_kb(pid)
            figures[kind] += rss
            figures[kind + "_own"] += own
    return figures


def mb(kb: int) -> str:
    return f"{kb / 1024:.1f} MB"


def build_extension(folder: pathlib.Path) -> None:
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "webkit2gtk-web-extension-4.1"], check=True, capture_output=True, text=True
    )
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-O2", str(EXTENSION_SOURCE), *flags.stdout.split(), "-o", str(folder / "libcollect.so")],
        check=True,
    )


class Collector:
    """Asks the web process's extension for a collection and waits for its answer."""

    def __init__(self, folder: pathlib.Path):
        self.requests = folder / "collect"
        self.answers = folder / "collected"
        os.mkfifo(self.requests)
        self.answers.touch()
        self.done = 0

    def env(self) -> dict[str, str]:
        return {"TESSAL_BENCH_COLLECT": str(self.requests), "TESSAL_BENCH_COLLECTED": str(self.answers)}

    def collect(self) -> bool:
        # Never blocks: without a reader (the extension not loaded) the open fails.
        try:
            fd = os.open(self.requests, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            os.write(fd, b"collect\n")
        finally:
            os.close(fd)
        deadline = time.monotonic() + COLLECT_S
        while time.monotonic() < deadline:
            if len(self.answers.read_text().splitlines()) > self.done:
                self.done += 1
                return True
            time.sleep(0.05)
        return False


def sample_both(root: int, collector: Collector) -> dict[str, int]:
    """sample() now, then the web process's figures after a collection
    COLLECT_AFTER_S later."""
    figures = sample(root)
    time.sleep(COLLECT_AFTER_S)
    if not collector.collect():
        raise RuntimeError("the web process did not collect")
    after = sample(root)
    figures["web_collected"] = after["web"]
    figures["web_own_collected"] = after["web_own"]
    return figures


def main() -> int:
    if os.geteuid() != 0:
        print("needs root (a network namespace of its own)")
        return 2
    engine = PROGRAM.parent / "sing-box"
    for needed in (PROGRAM, engine):
        if not needed.exists():
            print(f"missing {needed}: build the page and the Release tree, and put the engine beside the program")
            return 2
    if not 1 <= CYCLES <= 1000:
        print("TESSAL_BENCH_CYCLES: from 1 to 1000")
        return 2
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        print("needs cc and pkg-config (and WebKitGTK's development files) to build the collecting extension")
        return 2
    load_before = " / ".join(f"{value:.1f}" for value in os.getloadavg())
    rows = []
    idle_rows = []
    with tempfile.TemporaryDirectory(prefix="tessal-cycles-") as folder:
        home = pathlib.Path(folder)
        data = write_home(home)
        extensions = home / "extensions"
        extensions.mkdir()
        build_extension(extensions)
        collector = Collector(home)
        log = data / "tessal-diag.log"
        # A runtime folder of its own: a Tessal already running for this user
        # would otherwise take the start as a second one.
        runtime = home / "run"
        runtime.mkdir(mode=0o700)
        env = dict(
            os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_RUNTIME_DIR=str(runtime),
            TESSAL_BENCH_CYCLES=str(CYCLES), TESSAL_BENCH_WEB_EXTENSIONS=str(extensions), **collector.env(),
        )
        command = [
            "unshare", "--net", "--", "sh", "-c",
            'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"', "sh", *WRAPPER, str(PROGRAM),
        ]
        began = time.monotonic()
        process = subprocess.Popen(command, env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            seen = 0
            deadline = time.monotonic() + STRETCH_S
            while True:
                try:
                    reports = REPORT.findall(log.read_text(errors="replace"))
                except OSError:
                    reports = []
                for cycles, failed, shown in reports[seen:]:
                    rows.append(
                        {"cycles": int(cycles), "failed": int(failed), "entries": int(shown), **sample_both(process.pid, collector)}
                    )
                    deadline = time.monotonic() + STRETCH_S
                seen = len(reports)
                if rows and rows[-1]["cycles"] == CYCLES:
                    break
                if process.poll() is not None:
                    print(f"tessal ended with {process.returncode} after {seen} reports; see {log}")
                    return 1
                if time.monotonic() > deadline:
                    print(f"tessal: no report within {STRETCH_S:.0f} s after {seen} reports; see {log}")
                    return 1
                time.sleep(0.1)
            # The page rests on the Logs screen, which goes on reading.
            idle_began = time.monotonic()
            while IDLE_MINUTES > 0:
                next_at = idle_began + (len(idle_rows) + 1) * IDLE_EVERY_S
                if next_at > idle_began + IDLE_MINUTES * 60 + 1:
                    break
                while time.monotonic() < next_at:
                    if process.poll() is not None:
                        print(f"tessal ended with {process.returncode} while idle; see {log}")
                        return 1
                    time.sleep(0.5)
                idle_rows.append({"minutes": (time.monotonic() - idle_began) / 60, **sample_both(process.pid, collector)})
        finally:
            stop(process)
        took = time.monotonic() - began
    print(
        f"{CYCLES} connect/disconnect cycles over the real engine with the Logs screen open, the log "
        f"starting at {LOG_ENTRIES} entries; {PROGRAM.relative_to(ROOT) if PROGRAM.is_relative_to(ROOT) else PROGRAM}"
        f"{' under ' + ' '.join(WRAPPER) if WRAPPER else ''} in {took / 60:.1f} min, {os.cpu_count()} cores, "
        f"load average {load_before} before, {' / '.join(f'{value:.1f}' for value in os.getloadavg())} after (1 / 5 / 15 min)\n"
    )
    print(
        "| cycles done | failed calls | log entries shown | program: VmRSS | program: own | "
        "web process: VmRSS | web process: own | web process, collected: VmRSS | web process, collected: own | "
        "network process: VmRSS |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(
            f"| {row['cycles']:,} | {row['failed']} | {row['entries']:,} | {mb(row['program'])} | {mb(row['program_own'])} | "
            f"{mb(row['web'])} | {mb(row['web_own'])} | {mb(row['web_collected'])} | {mb(row['web_own_collected'])} | "
            f"{mb(row['network'])} |"
        )
    if idle_rows:
        print(f"\nthen on the Logs screen without cycles, for {IDLE_MINUTES:g} min:\n")
        print(
            "| minutes idle | program: VmRSS | program: own | web process: VmRSS | web process: own | "
            "web process, collected: VmRSS | web process, collected: own |"
        )
        print("|---|---|---|---|---|---|---|")
        for row in idle_rows:
            print(
                f"| {row['minutes']:.1f} | {mb(row['program'])} | {mb(row['program_own'])} | {mb(row['web'])} | "
                f"{mb(row['web_own'])} | {mb(row['web_collected'])} | {mb(row['web_own_collected'])} |"
            )
    after_first = next((row for row in rows if row["cycles"] == 100), None)
    last = rows[-1]
    if after_first is None or (last is after_first and not idle_rows):
        print("\nfewer than 200 cycles: no growth after the first 100 to judge")
        return 0

    def growth(key: str) -> int:
        return last[key] - after_first[key]

    print()
    # With no cycles after the 100th, only the idle stretch has a growth to judge.
    if last is not after_first:
        goal = growth("program_own") < 5 * 1024 and growth("program") < 5 * 1024
        print(
            f"from cycle 100 to cycle {last['cycles']:,}: the program's VmRSS {growth('program') / 1024:+.1f} MB, "
            f"its own memory {growth('program_own') / 1024:+.1f} MB (goal: both under 5 MB): {'met' if goal else 'NOT met'}; "
            f"the web process's VmRSS {growth('web') / 1024:+.1f} MB, its own memory {growth('web_own') / 1024:+.1f} MB"
        )
        collected = growth("web_own_collected")
        print(
            f"the web process's own memory after a collection, from cycle 100 to cycle {last['cycles']:,}: "
            f"{collected / 1024:+.1f} MB (goal: 10 MB at most): {'met' if collected <= 10 * 1024 else 'NOT met'}"
        )
    if idle_rows:
        idle = idle_rows[-1]["web_own_collected"] - after_first["web_own_collected"]
        print(
            f"the web process's own memory after a collection, from cycle 100 to {idle_rows[-1]['minutes']:.1f} min idle: "
            f"{idle / 1024:+.1f} MB (goal: 10 MB at most): {'met' if idle <= 10 * 1024 else 'NOT met'}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
