#!/usr/bin/env python3
"""Prints the include graph of src/ by module and layer, and fails on an edge
that runs back up.

A module is a folder right under src/ (platform/linux and platform/windows are
part of platform), except the files PARTS gives a module of their own. Product sources count: tests and benchmarks (*_test.cpp,
*_bench.cpp) sit above every layer and are left out. An edge A -> B means a
file of A includes a header of B with a quoted include.

LAYERS below is the order the build enforces too (src/CMakeLists.txt: each
layer's library links only the layers under it). A module may include its own
layer's headers and those of any lower layer; anything else is a back-edge.

Usage: layers.py [--root DIR] [--quiet]. Exits 1 on a back-edge or a cycle."""
import argparse
import pathlib
import re
import sys

# Lowest first. One module per layer: two modules on one layer could include
# each other, which is the cycle the order exists to keep out.
LAYERS = [
    "base",
    "platform",
    "runtime",
    "config",
    "parsers",
    "server",
    "subscription",
    "routing",
    "core",
    "proxy",
    "commands",
    "host",
    "tray",
    "lib",
    "testing",
]

# Files that form a module apart from their folder's: the share-link and
# subscription-body parsers sit under the server records they are turned into,
# the subscription store above them (it removes a subscription's servers).
PARTS = {
    "subscription/formats": "parsers",
    "subscription/formats_documents": "parsers",
    "subscription/formats_internal": "parsers",
    "subscription/formats_json": "parsers",
    "subscription/formats_links": "parsers",
    "subscription/formats_redaction": "parsers",
    "subscription/parser": "parsers",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
TEST_SOURCE = re.compile(r'^\s*#\s*include\s+<(gtest|gmock|benchmark)/', re.MULTILINE)


def module_of(path: pathlib.PurePath) -> str:
    stem = path.with_suffix("").as_posix()
    return PARTS.get(stem, path.parts[0])


def read_graph(src: pathlib.Path) -> dict[str, dict[str, list[str]]]:
    """module -> included module -> the files of the first that include it."""
    modules = {p.name for p in src.iterdir() if p.is_dir()} | set(PARTS.values())
    graph: dict[str, dict[str, list[str]]] = {}
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp"):
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        if file.suffix == ".cpp" and TEST_SOURCE.search(text):
            continue
        relative = file.relative_to(src)
        source = module_of(relative)
        graph.setdefault(source, {})
        for include in INCLUDE.findall(text):
            target = module_of(pathlib.PurePosixPath(include))
            if target == source or target not in modules or "/" not in include:
                continue
            graph[source].setdefault(target, []).append(str(relative))
    return graph


def cycles(graph: dict[str, dict[str, list[str]]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in graph.get(node, {}):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def levels(graph: dict[str, dict[str, list[str]]], rank: dict[str, int]) -> dict[str, int]:
    """Each module's level over the edges that run down the order: 0 for one
    that includes no lower module, else one above the highest it includes."""
    memo: dict[str, int] = {}

    def level(node: str) -> int:
        if node not in memo:
            below = [t for t in graph.get(node, {}) if rank[t] < rank[node]]
            memo[node] = 1 + max(map(level, below)) if below else 0
        return memo[node]

    return {m: level(m) for m in graph}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent / "src", type=pathlib.Path)
    parser.add_argument("--quiet", action="store_true", help="print only the summary and the faults")
    args = parser.parse_args()
    graph = read_graph(args.root)
    rank = {name: i for i, name in enumerate(LAYERS)}
    unknown = sorted(m for m in graph if m not in rank)
    for name in unknown:
        rank[name] = len(LAYERS)

    measured = levels(graph, rank)
    edges = [(a, b) for a in sorted(graph) for b in sorted(graph[a])]
    upward = [(a, b) for a, b in edges if rank[b] > rank[a]]
    loops = cycles(graph)

    if not args.quiet:
        print("Layer graph of src/ (lowest first; level = longest chain of includes down the order):")
        for name in sorted(graph, key=lambda m: (rank[m], m)):
            below = ", ".join(sorted(graph[name], key=lambda m: (rank[m], m))) or "-"
            print(f"  {rank[name]:2d} {name:<13} level {measured[name]}  includes: {below}")
    print(
        f"layers: {len(graph)} modules on {max(measured.values(), default=-1) + 1} levels, "
        f"{len(edges)} edges, {len(upward)} upward, {len(loops)} cycles"
    )
    for name in unknown:
        print(f"layers: module {name}/ has no place in LAYERS (tools/layers.py)")
    for a, b in upward:
        files = graph[a][b]
        print(f"layers: back-edge {a} -> {b}: {', '.join(sorted(set(files)))}")
    for group in loops:
        print(f"layers: cycle among {', '.join(group)}")
    return 1 if upward or loops or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
