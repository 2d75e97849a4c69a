#!/usr/bin/env python3
"""Tessal's GTK window against a bare WebKitGTK window opening the same page.

Each round starts both, one after the other (the order alternates), on a
virtual display, each with a fresh data folder:
- Tessal: build/linux/src/lib/tessal with TESSAL_BENCH_FIRST_PAINT=1, so the
  page reports its first contentful paint (Paint Timing API) through the
  bridge and the program logs it ("[host] first contentful paint ...");
- bare: tools/bench/bare_webview.c (built here), a GTK window with a web view
  that serves ui/dist and prints the same paint entry.
For each: the first contentful paint after navigation, the time from the
program's start to that paint, and the memory of the program with every
process under it (the web and network processes) once the paint is in and the
page has settled: resident (RSS, shared pages counted in each process) and
proportional (PSS, shared pages split among their users).

Before the rounds, one untimed start of each fills the caches. Tessal's own
cost is the median of the rounds' paired differences (Tessal minus bare, the
two of one round started back to back), with its 95% confidence interval from
the order statistics of those differences (distribution-free: the interval
between the k-th smallest and the k-th largest difference, k from the binomial
distribution of the count below the median). The script says whether the
interval of each time is narrower than 20 ms, so that a difference of that
size stands out of the noise, and, when it is not, about how many rounds
would get there at the spread it saw.

Prints a Markdown table. Run after the page's build and the Linux tree's:
  python3 tools/bench/gtk_first_paint.py
TESSAL_BENCH_ROUNDS sets the rounds (80 by default); TESSAL_BENCH_PROGRAM
another tessal binary. Without DISPLAY it runs itself under xvfb-run.
"""
import math
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "ui" / "dist"
PROGRAM = pathlib.Path(os.environ.get("TESSAL_BENCH_PROGRAM", ROOT / "build/linux/src/lib/tessal")).resolve()
BARE_SOURCE = ROOT / "tools/bench/bare_webview.c"
BARE = ROOT / "build/bench/bare_webview"
ROUNDS = int(os.environ.get("TESSAL_BENCH_ROUNDS", "80"))
# The width below which the interval of a time tells a difference of that size
# from the noise, and the interval's confidence.
RESOLUTION_MS = 20.0
CONFIDENCE = 0.95
# How long the page is left to settle after its first paint before the memory is read.
SETTLE_S = 3.0
TIMEOUT_S = 60.0
PAINT_LINE = re.compile(r"first contentful paint ([\d.]+) ms after navigation, at ([\d.]+) ms since the epoch")


def build_bare() -> None:
    if BARE.exists() and BARE.stat().st_mtime >= BARE_SOURCE.stat().st_mtime:
        return
    BARE.parent.mkdir(parents=True, exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True, capture_output=True, text=True)
    subprocess.run(["cc", "-O2", str(BARE_SOURCE), *flags.stdout.split(), "-o", str(BARE)], check=True)


def descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def memory_kb(root: int) -> tuple[int, int]:
    """RSS and PSS of `root` and every process under it, in kB."""
    rss = pss = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def stop(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def wait_for(read_paint, process: subprocess.Popen, what: str) -> tuple[float, float]:
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        paint = read_paint()
        if paint:
            return paint
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended with {process.returncode} before its first paint")
        time.sleep(0.02)
    raise RuntimeError(f"{what}: no first paint within {TIMEOUT_S:.0f} s")


def measure(process: subprocess.Popen, read_paint, what: str, started_ms: float) -> dict:
    """The paint `read_paint` finds (ms after navigation, ms since the epoch)
    and the memory once the page has settled; ends the process."""
    try:
        after_navigation, at = wait_for(read_paint, process, what)
        time.sleep(SETTLE_S)
        rss, pss = memory_kb(process.pid)
    finally:
        stop(process)
    return {"paint": after_navigation, "start_to_paint": at - started_ms, "rss": rss, "pss": pss}


def run_tessal(home: pathlib.Path) -> dict:
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), TESSAL_BENCH_FIRST_PAINT="1")
    log = home / "config" / "app.tessal.desktop" / "tessal-diag.log"
    started = time.time() * 1000
    process = subprocess.Popen([str(PROGRAM)], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def read_paint():
        try:
            found = PAINT_LINE.search(log.read_text(errors="replace"))
        except OSError:
            return None
        return (float(found.group(1)), float(found.group(2))) if found else None

    return measure(process, read_paint, "tessal", started)


def run_bare(home: pathlib.Path) -> dict:
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"))
    out = home / "bare.out"
    started = time.time() * 1000
    with open(out, "w") as sink:
        process = subprocess.Popen([str(BARE), str(DIST)], env=env, cwd=home, stdout=sink, stderr=subprocess.DEVNULL, start_new_session=True)

    def read_paint():
        found = re.search(r"first-paint ([\d.]+) ([\d.]+)", out.read_text())
        return (float(found.group(1)), float(found.group(2)) + float(found.group(1))) if found else None

    return measure(process, read_paint, "bare window", started)


def median_interval(values: list[float]) -> tuple[float, float] | None:
    """The CONFIDENCE interval of the median of `values` from their order
    statistics: [x(k), x(n+1-k)] for the largest k with P(B < k) <= (1 -
    CONFIDENCE) / 2, B binomial(n, 1/2); nothing when there are too few values
    (fewer than 6 at 95%)."""
    ordered = sorted(values)
    n = len(ordered)
    tail = (1 - CONFIDENCE) / 2
    below, k = 0.0, 0
    while k < n // 2:
        below += math.comb(n, k) / 2**n  # P(B <= k)
        if below > tail:
            break
        k += 1
    if k == 0:
        return None
    return ordered[k - 1], ordered[n - k]


def spread(values: list[float], unit: str, scale: float = 1.0, signed: bool = False) -> str:
    values = [v / scale for v in values]
    digits = 0 if unit == "ms" else 1
    sign = "+" if signed else ""
    return f"{statistics.median(values):{sign},.{digits}f} {unit} ({min(values):{sign},.{digits}f} to {max(values):{sign},.{digits}f})"


def interval_text(values: list[float], unit: str, scale: float = 1.0) -> str:
    found = median_interval([v / scale for v in values])
    if found is None:
        return "too few rounds"
    digits = 0 if unit == "ms" else 1
    low, high = found
    return f"{low:+,.{digits}f} to {high:+,.{digits}f} {unit} (width {high - low:,.{digits}f})"


def verdict(label: str, differences: list[float]) -> str:
    found = median_interval(differences)
    if found is None:
        return f"{label}: too few rounds for a {CONFIDENCE:.0%} interval"
    width = found[1] - found[0]
    if width < RESOLUTION_MS:
        return f"{label}: interval {width:,.0f} ms wide, narrower than {RESOLUTION_MS:.0f} ms: yes"
    # The interval narrows about as the square root of the rounds.
    needed = math.ceil(len(differences) * (width / RESOLUTION_MS) ** 2)
    return (f"{label}: interval {width:,.0f} ms wide, narrower than {RESOLUTION_MS:.0f} ms: no "
            f"(at this spread about {needed:,} rounds would be)")


def main() -> int:
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            print("no DISPLAY and no xvfb-run")
            return 2
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", sys.executable, __file__])
    for needed in (PROGRAM, DIST / "index.html"):
        if not needed.exists():
            print(f"missing {needed}: build the page and the Linux tree first")
            return 2
    build_bare()
    runs = {"tessal": run_tessal, "bare": run_bare}

    def run(name: str) -> dict:
        with tempfile.TemporaryDirectory(prefix=f"tessal-paint-{name}-") as home:
            return runs[name](pathlib.Path(home))

    load_before = os.getloadavg()[0]
    began = time.monotonic()
    for name in ("tessal", "bare"):
        run(name)  # untimed: the caches filled
    results: dict[str, list[dict]] = {"tessal": [], "bare": []}
    for round_ in range(ROUNDS):
        order = ["tessal", "bare"] if round_ % 2 == 0 else ["bare", "tessal"]
        for name in order:
            results[name].append(run(name))
    took = time.monotonic() - began

    kernel = os.uname()
    print(
        f"{ROUNDS} interleaved rounds (the order alternating, after one untimed start of each) in {took / 60:.1f} min, "
        f"{os.cpu_count()} cores, load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after, "
        f"{kernel.sysname} {kernel.release}\n"
    )
    keys = [("paint", "ms", 1.0), ("start_to_paint", "ms", 1.0), ("rss", "MB", 1024.0), ("pss", "MB", 1024.0)]
    print("| window | first paint after navigation | start to first paint | RSS, all processes | PSS, all processes |")
    print("|---|---|---|---|---|")
    labels = {"tessal": f"Tessal ({PROGRAM.relative_to(ROOT) if PROGRAM.is_relative_to(ROOT) else PROGRAM})", "bare": "bare WebKitGTK window, same page"}
    for name in ("tessal", "bare"):
        rows = results[name]
        print(f"| {labels[name]} | " + " | ".join(spread([r[key] for r in rows], unit, scale) for key, unit, scale in keys) + " |")
    differences = {key: [t[key] - b[key] for t, b in zip(results["tessal"], results["bare"])] for key, _, _ in keys}
    print(
        "| Tessal's own cost: median of the rounds' differences, Tessal minus bare (range) | "
        + " | ".join(spread(differences[key], unit, scale, signed=True) for key, unit, scale in keys)
        + " |"
    )
    print(
        f"| {CONFIDENCE:.0%} interval of that median (order statistics) | "
        + " | ".join(interval_text(differences[key], unit, scale) for key, unit, scale in keys)
        + " |"
    )
    print()
    print(verdict("first paint after navigation", differences["paint"]))
    print(verdict("start to first paint", differences["start_to_paint"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
