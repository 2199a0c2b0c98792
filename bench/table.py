#!/usr/bin/env python3
"""Turns Google Benchmark JSON output into a table of Keyrow beside its peers.

Benchmarks are named "<case>/<container>/<n>" (Google Benchmark may append
"/manual_time" or "/iterations:1"). Each keyrow figure is set beside every
peer of the same case and n from the same run. With repetitions, the
fastest repetition of each benchmark is used.

    python3 bench/table.py build/bench/keyrow_bench.json [more.json ...]
"""
import json
import sys

CASES = {
    "build_ascending": "ascending build",
    "build_descending": "descending build",
    "iterate": "iteration (First, Next)",
    "copy": "copy",
    "clear": "Clear",
    "destroy": "destruction",
    "lookup_head": "Lookup of the head key",
    "lookup_tail": "Lookup of the tail key",
    "lookup_outside": "Lookup past the tail",
    "insert_random": "1,000 random-key inserts",
    "lookup_random": "1,000 random-key Lookups",
    "load": "record file load",
    "commit": "commit of a rewritten table",
    "append": "commit of appended entries",
}
PEERS = {"map": "std::map", "list": "std::list", "baseline": "baseline reader",
         "writer": "write + one fdatasync"}

# (case, peer) -> (largest ratio, the n it applies to or None for every n)
GOALS = {
    ("build_ascending", "map"): (1.0, None),
    ("build_descending", "map"): (1.0, None),
    ("iterate", "map"): (1.0, None),
    ("copy", "map"): (1.0, None),
    ("clear", "map"): (1.0, None),
    ("destroy", "map"): (1.0, None),
    ("load", "baseline"): (1.2, 1000000),
    ("commit", "writer"): (1.5, 1000000),
    ("append", "writer"): (2.0, 1000),
}
# Time of copying 1,000,000 elements over that of 100,000: linear is 10.
COPY_GROWTH_GOAL = 12.0


def load(paths):
    """{(case, container, n): entry}, the fastest of the repetitions.

    On a shared machine, interference only ever adds time: the fastest
    repetition is the one that saw the least of it.
    """
    found = {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        # A binary whose cases a --benchmark_filter left out writes nothing.
        if not text.strip():
            continue
        data = json.loads(text)
        for entry in data["benchmarks"]:
            if entry.get("error_occurred") or entry.get("run_type") == "aggregate":
                continue
            parts = entry["run_name"].split("/")
            if len(parts) < 3:
                continue
            key = (parts[0], parts[1], int(parts[2]))
            if key not in found or seconds(entry) < seconds(found[key]):
                found[key] = entry
    return found


def seconds(entry):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
    return entry["real_time"] * scale


def show_time(value):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def verdict(ratio, limit):
    return f"≤ {limit:.1f}: {'met' if ratio <= limit else 'MISSED'}"


def main(paths):
    found = load(paths)
    sizes = sorted({n for (_, _, n) in found})
    rows = [("case", "n", "Keyrow", "peer", "peer time", "ratio", "goal")]
    for case, label in CASES.items():
        for n in sizes:
            mine = found.get((case, "keyrow", n))
            if mine is None:
                continue
            for peer, peer_label in PEERS.items():
                theirs = found.get((case, peer, n))
                if theirs is None:
                    continue
                ratio = seconds(mine) / seconds(theirs)
                goal = ""
                if (case, peer) in GOALS:
                    limit, only = GOALS[(case, peer)]
                    if only is None or only == n:
                        goal = verdict(ratio, limit)
                rows.append((label, f"{n:,}", show_time(seconds(mine)), peer_label,
                             show_time(seconds(theirs)), f"{ratio:.2f}", goal))
        if case == "copy":
            rows.extend(copy_growth(found))
    print_table(rows)

    memory = [("bytes per element, n", "container", "requested", "from the heap", "allocations")]
    for n in sizes:
        for container, name in (("keyrow", "Keyrow<RecordInfo, std::uint32_t>"),
                                ("map", "std::map<std::uint32_t, RecordInfo>")):
            entry = found.get(("bytes", container, n))
            if entry is None:
                continue
            memory.append((f"{n:,}", name, f"{entry['requested_bytes_per_element']:.1f}",
                           f"{entry['heap_bytes_per_element']:.1f}",
                           f"{entry['allocations_per_element']:.2f}"))
    if len(memory) > 1:
        print()
        print_table(memory)


def copy_growth(found):
    small, large = 100000, 1000000
    parts = [found.get(("copy", c, n)) for c in ("keyrow", "map") for n in (small, large)]
    if any(p is None for p in parts):
        return []
    mine = seconds(parts[1]) / seconds(parts[0])
    theirs = seconds(parts[3]) / seconds(parts[2])
    return [("copy growth, time ratio", f"{small:,} → {large:,}", f"× {mine:.2f}", "std::map",
             f"× {theirs:.2f}", "", verdict(mine, COPY_GROWTH_GOAL))]


def print_table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for index, row in enumerate(rows):
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")
        if index == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: table.py RESULTS.json...")
    main(sys.argv[1:])
