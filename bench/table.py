#!/usr/bin/env python3
"""Turns Google Benchmark JSON output into a table of Keyrow beside its peers.

Benchmarks are named "<case>/<container>/<n>" (Google Benchmark may append
"/manual_time" or "/iterations:1"). Each keyrow figure is set beside every
peer of the same case and n from the same run, with the ratio to each. With
repetitions, the fastest repetition of each benchmark is used. Cases of many
single operations (random lookups, inserts, removals, entry reads) are shown
as the time of one operation; a second table gives how the time per
operation (or per element) grows from 100,000 to 1,000,000 and from
1,000,000 to 10,000,000. Beside each row stand the verdicts of the goals
that apply at its size: the tightest limit against each peer, and, in
lower case, the stretches and the moonshot.

    python3 bench/table.py build/bench/results/*.json
"""
import json
import sys

CASES = {
    "build_ascending": "ascending build",
    "build_descending": "descending build",
    "iterate": "iteration (First, Next)",
    "iterate_range": "iteration (range for)",
    "copy": "copy",
    "clear": "Clear",
    "destroy": "destruction",
    "lookup_head": "Lookup of the head key",
    "lookup_tail": "Lookup of the tail key",
    "lookup_outside": "Lookup past the tail",
    "lookup_stored": "random Lookup, stored keys",
    "lookup_absent": "random Lookup, absent keys",
    "insert_random": "random insert",
    "remove_random": "random Remove",
    "entry_order": "Entry(i), i = 0, 1, 2, ...",
    "entry_random": "Entry at random numbers",
    "random_build": "random order: build",
    "random_lookup": "random order: random Lookup",
    "random_iterate": "random order: iteration",
    "random_copy": "random order: copy",
    "threads_find": "N threads' random finds on one constant array",
    "load": "record file load",
    "commit_one": "commit of one entry set",
    "commit_all": "commit of every entry set",
    "append": "commit of appended entries",
}
# Cases timed per operation rather than as a whole.
PER_OPERATION = {"lookup_stored", "lookup_absent", "insert_random", "remove_random",
                 "entry_order", "entry_random", "random_lookup", "threads_find"}
# The two peers every ordered case has, then the one some cases add.
PEERS = {"map": "std::map", "btree": "absl::btree_map"}
# "single" is Keyrow itself on one thread doing one thread's share.
OTHERS = {"list": "std::list", "baseline": "baseline reader", "writer": "write + one fdatasync",
          "single": "Keyrow, one thread", "twostep": "16 B, sync, 8 B, sync",
          "table": "table, sync, header, sync"}

# The sizes of the array's cases, and the ranges of them a goal names.
EVERY = (10, 100, 1000, 10000, 100000, 1000000, 10000000)
FROM_100 = EVERY[1:]
BIG = (100000, 1000000, 10000000)
# (case, peer) -> [(largest ratio, the sizes it applies to)]; where several
# apply at one size, the tightest is judged.
GOALS = {
    ("build_ascending", "map"): [(1.0, EVERY)],
    ("build_descending", "map"): [(1.0, EVERY)],
    ("iterate", "map"): [(1.0, EVERY)],
    ("iterate_range", "map"): [(1.0, EVERY)],
    ("copy", "map"): [(1.0, EVERY)],
    ("clear", "map"): [(1.0, EVERY)],
    ("destroy", "map"): [(1.0, EVERY)],
    ("lookup_stored", "map"): [(1.0, EVERY), (0.5, BIG)],
    ("lookup_absent", "map"): [(1.0, EVERY), (0.5, BIG)],
    ("insert_random", "map"): [(1.0, EVERY)],
    ("remove_random", "map"): [(1.0, EVERY), (0.8, BIG)],
    ("entry_order", "map"): [(1.0, EVERY), (0.2, BIG)],
    ("entry_random", "map"): [(1.0, EVERY), (0.5, BIG)],
    ("random_build", "map"): [(1.0, FROM_100)],
    ("random_lookup", "map"): [(1.0, EVERY)],
    ("random_iterate", "map"): [(1.0, FROM_100)],
    ("random_copy", "map"): [(1.0, FROM_100)],
    ("threads_find", "map"): [(1.0, EVERY), (0.6, BIG)],
    ("threads_find", "single"): [(1.35, BIG)],
    ("load", "baseline"): [(1.2, (1000000,))],
    ("commit_one", "twostep"): [(1.5, (1000000, 10000000))],
    ("commit_all", "table"): [(3.0, (1000000, 10000000))],
    ("append", "writer"): [(2.0, (1000,))],
}
# Stretches and the moonshot, printed in lower case: (case, peer) ->
# [(largest ratio, sizes, what is printed before the limit)].
STRETCH = 1.5
RANDOM_CASES = {"lookup_stored", "lookup_absent", "insert_random", "remove_random", "entry_random",
                "random_build", "random_lookup", "random_iterate", "random_copy", "threads_find"}
# The random single operations, against std::map at 1,000 and 10,000.
SINGLE_RANDOM = {"lookup_stored", "lookup_absent", "insert_random", "remove_random", "entry_random",
                 "random_lookup", "threads_find"}
STRETCHES = {}
for _case in RANDOM_CASES:
    STRETCHES.setdefault((_case, "btree"), []).append((STRETCH, BIG, "stretch ≤ 1.5 of btree"))
for _case in SINGLE_RANDOM:
    STRETCHES.setdefault((_case, "map"), []).append((0.8, (1000, 10000), "stretch ≤ 0.8"))
for _case in ("lookup_stored", "lookup_absent"):
    STRETCHES.setdefault((_case, "btree"), []).append((1.0, (1000000, 10000000), "moonshot ≤ 1.0 of btree"))
# The record file's commits, each at sizes of its own: no growth per element.
COMMITS = {"commit_one", "commit_all", "append"}
# The containers of the memory tables, by the names of the benchmarks.
CONTAINERS = {"keyrow": "Keyrow<RecordInfo, std::uint32_t>", "map": "std::map<std::uint32_t, RecordInfo>",
              "btree": "absl::btree_map<std::uint32_t, RecordInfo>"}
# Heap bytes per element over std::map's: (largest ratio, sizes).
BYTES_GOALS = [(1.5, (17, 100, 1000)), (1.3, (10000, 100000, 1000000, 10000000))]
# 100,000 arrays of 10 elements: bytes over those of as many std::maps,
# and the size of the array object itself.
SMALL_ARRAYS_GOAL = 1.4
SIZEOF_GOAL = 112
# Time of copying ten times the elements over that of the smaller copy,
# from 100,000 and from 1,000,000: linear is 10.
COPY_GROWTH_GOAL = 12.0
GROWTH_SPANS = ((100000, 1000000), (1000000, 10000000))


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


def cost(case, entry):
    """The time of one operation for the per-operation cases, else of the run."""
    if case not in PER_OPERATION:
        # Small containers are timed batch at a time.
        return seconds(entry) / entry.get("batch", 1)
    if entry.get("ops"):
        return seconds(entry) / entry["ops"]
    return 1.0 / entry["items_per_second"]


def show_time(value):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def verdict(ratio, limit):
    shown = f"{limit:.2f}"
    shown = shown[:-1] if shown.endswith("0") else shown
    return f"≤ {shown}: {'met' if ratio <= limit else 'MISSED'}"


def main(paths):
    found = load(paths)
    sizes = sorted({n for (_, _, n) in found})
    header = ["case", "n", "Keyrow"]
    for label in PEERS.values():
        header += [label, "ratio"]
    header += ["other peer", "ratio", "goal"]
    rows = [tuple(header)]
    for case, label in CASES.items():
        for n in sizes:
            mine = found.get((case, "keyrow", n))
            theirs = {p: found.get((case, p, n)) for p in list(PEERS) + list(OTHERS)}
            if mine is None and not any(theirs.values()):
                continue
            mine_cost = cost(case, mine) if mine else None
            suffix = "/op" if case in PER_OPERATION else ""
            shown = label
            if case == "threads_find":
                threads = next((int(e["threads"]) for p, e in theirs.items() if e is not None and p in PEERS), 0)
                shown = label.replace("N threads", f"{threads} threads") if threads else label
            row = [shown, f"{n:,}", show_time(mine_cost) + suffix if mine else "not run"]
            goals = []
            for peer in PEERS:
                entry = theirs[peer]
                if entry is None:
                    row += ["", ""]
                    continue
                ratio = mine_cost / cost(case, entry) if mine else None
                row += [show_time(cost(case, entry)), f"{ratio:.2f}" if ratio is not None else ""]
                goals += goal_texts(case, peer, n, ratio)
            other = next((p for p in OTHERS if theirs[p] is not None), None)
            if other is None:
                row += ["", ""]
            else:
                ratio = mine_cost / cost(case, theirs[other]) if mine else None
                row += [f"{OTHERS[other]} {show_time(cost(case, theirs[other]))}",
                        f"{ratio:.2f}" if ratio is not None else ""]
                goals += goal_texts(case, other, n, ratio)
            row.append("; ".join(goals))
            rows.append(tuple(row))
        if case == "copy":
            rows.extend(copy_growth(found, len(header)))
    print_table(rows)
    print()
    print_table(growth(found))
    scaling = scaling_table(found, sizes)
    if len(scaling) > 1:
        print()
        print_table(scaling)
    memory = bytes_table(found, sizes)
    if len(memory) > 1:
        print()
        print_table(memory)
    small = small_arrays_table(found)
    if len(small) > 1:
        print()
        print_table(small)


def tightest(goals, n):
    """The smallest limit of goals [(limit, sizes)] that applies at n, or None."""
    limits = [limit for limit, where, *_ in goals if n in where]
    return min(limits) if limits else None


def goal_texts(case, peer, n, ratio):
    if ratio is None:
        return []
    texts = []
    limit = tightest(GOALS.get((case, peer), []), n)
    if limit is not None:
        texts.append(verdict(ratio, limit))
    for limit, where, what in STRETCHES.get((case, peer), []):
        if n in where:
            texts.append(f"{what}: {'met' if ratio <= limit else 'missed'}")
    return texts


def growth(found):
    """Per operation (or per element) at ten times n over that at n, for each span."""
    header = ["growth"]
    for small, large in GROWTH_SPANS:
        span = f"{small:,} → {large:,}"
        header += [f"Keyrow, {span}", "std::map", "absl::btree_map", "goal"]
    rows = [tuple(header)]
    for case, label in CASES.items():
        if case in COMMITS:
            continue
        row = [label]
        any_keyrow = False
        for small, large in GROWTH_SPANS:
            factors = {}
            for container in ["keyrow"] + list(PEERS):
                a, b = found.get((case, container, small)), found.get((case, container, large))
                if a is not None and b is not None:
                    # Whole-container cases grow tenfold in n: per element.
                    scale = 1.0 if case in PER_OPERATION else large / small
                    factors[container] = cost(case, b) / cost(case, a) / scale
            goal = ""
            if "keyrow" in factors and "map" in factors:
                goal = f"≤ std::map's: {'met' if factors['keyrow'] <= factors['map'] else 'MISSED'}"
            any_keyrow = any_keyrow or "keyrow" in factors
            row += [f"× {factors[c]:.2f}" if c in factors else "" for c in ["keyrow"] + list(PEERS)]
            row.append(goal)
        if any_keyrow:
            rows.append(tuple(row))
    return rows


def against_map(found, case, n, field):
    """(container, name, entry, field over std::map's or None) of each container measured."""
    base = found.get((case, "map", n))
    for container, name in CONTAINERS.items():
        entry = found.get((case, container, n))
        if entry is not None:
            yield container, name, entry, entry[field] / base[field] if base is not None else None


def bytes_table(found, sizes):
    """Heap bytes per element, the container object aside: one row a size and build order."""
    memory = [("bytes per element, n", "build order", "Keyrow (requested)", "of it the index",
               "std::map", "absl::btree_map", "Keyrow / std::map", "goal")]
    for case, order in (("bytes", "ascending"), ("bytes_random", "random")):
        for n in sizes:
            mine = found.get((case, "keyrow", n))
            if mine is None:
                continue
            peers = {p: found.get((case, p, n)) for p in PEERS}
            heap = mine["heap_bytes_per_element"]
            ratio, goal = "", ""
            if peers["map"] is not None:
                value = heap / peers["map"]["heap_bytes_per_element"]
                ratio = f"{value:.2f}"
                limit = tightest(BYTES_GOALS, n)
                goal = verdict(value, limit) if limit is not None else ""
            index = mine.get("index_bytes_per_element")
            memory.append((f"{n:,}", order, f"{heap:.1f} ({mine['requested_bytes_per_element']:.1f})",
                           f"{index:.1f}" if index is not None else "",
                           *(f"{peers[p]['heap_bytes_per_element']:.1f}" if peers[p] else "" for p in PEERS),
                           ratio, goal))
    return memory


def scaling_table(found, sizes):
    """Per operation, N threads each doing one share over one thread doing one."""
    rows = [("scaling: N threads over one", "n", "threads", "Keyrow", "std::map", "goal",
             "Keyrow, a reader's mean share")]
    for n in sizes:
        pairs = {c: (found.get(("threads_find", c, n)), found.get(("threads_find", one, n)))
                 for c, one in (("keyrow", "single"), ("map", "map_single"))}
        factors = {c: cost("threads_find", many) / cost("threads_find", one)
                   for c, (many, one) in pairs.items() if many is not None and one is not None}
        if "keyrow" not in factors:
            continue
        threads = int(pairs["keyrow"][0]["threads"])
        limit = tightest(GOALS[("threads_find", "single")], n)
        goal = verdict(factors["keyrow"], limit) if limit is not None else ""
        many, one = pairs["keyrow"]
        mean = ""
        if "reader_mean_seconds" in many and "reader_mean_seconds" in one:
            mean = f"× {many['reader_mean_seconds'] / one['reader_mean_seconds']:.2f}"
        rows.append(("N threads' finds, one share each", f"{n:,}", str(threads), f"× {factors['keyrow']:.2f}",
                     f"× {factors['map']:.2f}" if "map" in factors else "", goal, mean))
    return rows


def small_arrays_table(found):
    rows = [("100,000 arrays of 10 elements", "object bytes", "heap bytes per array", "bytes per array",
             "allocations per array", "ratio to std::map", "goal")]
    for container, name, entry, value in against_map(found, "small_arrays", 10, "bytes_per_array"):
        ratio, goal = "", ""
        if value is not None:
            ratio = f"{value:.2f}"
            if container == "keyrow":
                size = entry["object_bytes"]
                goal = (f"{verdict(value, SMALL_ARRAYS_GOAL)}; sizeof ≤ {SIZEOF_GOAL}: "
                        f"{'met' if size <= SIZEOF_GOAL else 'MISSED'}")
        rows.append((name, f"{entry['object_bytes']:.0f}", f"{entry['heap_bytes_per_array']:.0f}",
                     f"{entry['bytes_per_array']:.0f}", f"{entry['allocations_per_array']:.1f}", ratio, goal))
    return rows


def copy_growth(found, width):
    rows = []
    for small, large in GROWTH_SPANS:
        parts = [found.get(("copy", c, n)) for c in ("keyrow", "map") for n in (small, large)]
        if any(p is None for p in parts):
            continue
        mine = cost("copy", parts[1]) / cost("copy", parts[0])
        theirs = cost("copy", parts[3]) / cost("copy", parts[2])
        row = ["copy growth, time ratio", f"{small:,} → {large:,}", f"× {mine:.2f}", f"× {theirs:.2f}"]
        row += [""] * (width - len(row) - 1) + [verdict(mine, COPY_GROWTH_GOAL)]
        rows.append(tuple(row))
    return rows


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
