#!/usr/bin/env python3
"""Judges the goals by the median of several runs of bench/run.

Each argument is a directory holding the JSON results of one whole run
(bench/run leaves them in build/bench/results; copy them away before the
next run). For every case and size that has a goal, the table shows the
ratio each run gave, their median, and the verdicts of table.py's goals
judged on the median; the bytes, which do not vary, come from the first
run. A goal is met when the median meets it.

    python3 bench/median.py run1 run2 run3
"""
import glob
import os
import statistics
import sys

import table


def runs_of(directories):
    return [table.load(sorted(glob.glob(os.path.join(d, "*.json")))) for d in directories]


def ratio(found, case, peer, n):
    mine, theirs = found.get((case, "keyrow", n)), found.get((case, peer, n))
    if mine is None or theirs is None:
        return None
    return table.cost(case, mine) / table.cost(case, theirs)


def scaling(found, n):
    many, one = found.get(("threads_find", "keyrow", n)), found.get(("threads_find", "single", n))
    if many is None or one is None:
        return None
    return table.cost("threads_find", many) / table.cost("threads_find", one)


def judged(value, limit, lower=None):
    """A verdict as table.py prints it, or in lower case after the text lower."""
    if lower is None:
        return table.verdict(value, limit)
    return f"{lower}: {'met' if value <= limit else 'missed'}"


def shown(values):
    return [f"{v:.2f}" if v is not None else "" for v in values]


def main(directories):
    runs = runs_of(directories)
    sizes = sorted({n for found in runs for (_, _, n) in found})
    header = ["case", "n", "peer"] + [f"run {i + 1}" for i in range(len(runs))] + ["median", "goal, by the median"]
    rows = [tuple(header)]
    misses = []
    for case, label in table.CASES.items():
        for n in sizes:
            peers = [p for p in list(table.PEERS) + list(table.OTHERS)
                     if table.tightest(table.GOALS.get((case, p), []), n) is not None
                     or any(n in where for _, where, _ in table.STRETCHES.get((case, p), []))]
            for peer in peers:
                values = [ratio(found, case, peer, n) for found in runs]
                if case == "threads_find" and peer == "single":
                    values = [scaling(found, n) for found in runs]
                present = [v for v in values if v is not None]
                if not present:
                    continue
                middle = statistics.median(present)
                texts = []
                limit = table.tightest(table.GOALS.get((case, peer), []), n)
                if limit is not None:
                    texts.append(judged(middle, limit))
                    if middle > limit:
                        misses.append(f"{label} at {n:,} against {peer}: {middle:.2f} (goal {limit})")
                for limit, where, what in table.STRETCHES.get((case, peer), []):
                    if n in where:
                        texts.append(judged(middle, limit, what))
                name = table.OTHERS.get(peer, table.PEERS.get(peer, peer))
                if case == "threads_find" and peer == "single":
                    name = "scaling: over one thread"
                rows.append((label, f"{n:,}", name, *shown(values), f"{middle:.2f}", "; ".join(texts)))
    table.print_table(rows)
    print()
    memory = table.bytes_table(runs[0], sizes)
    if len(memory) > 1:
        table.print_table(memory)
        print()
    small = table.small_arrays_table(runs[0])
    if len(small) > 1:
        table.print_table(small)
        print()
    if misses:
        print("Goals missed by the median:")
        for miss in misses:
            print(f"- {miss}")
    else:
        print("Every goal is met by the median.")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: median.py RUN_DIRECTORY...")
    main(sys.argv[1:])
