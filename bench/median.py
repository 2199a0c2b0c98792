#!/usr/bin/env python3
"""Judges the goals by the median of several runs of bench/run.

Each argument is a directory holding the JSON results of one whole run
(bench/run leaves them in build/bench/results; copy them away before the
next run). For every case and size that has a goal, the table shows the
ratio each run gave, their median, and the verdicts of table.py's goals
judged on the median; the bytes, which do not vary, come from the first
run. A goal is met when the median meets it. Below the table: the cases
that moved between runs by more than their median's distance to the goal
(noise-bound), and the goals the median misses.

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


def values_of(runs, case, peer, n):
    if case == "threads_find" and peer == "single":
        return [scaling(found, n) for found in runs]
    return [ratio(found, case, peer, n) for found in runs]


def verdicts(case, peer, n, middle):
    """The verdicts of (case, peer)'s goals at n, and the plain goal missed, if any."""
    texts, missed = [], None
    limit = table.tightest(table.GOALS.get((case, peer), []), n)
    if limit is not None:
        texts.append(judged(middle, limit))
        if middle > limit:
            missed = limit
    for limit, where, what in table.STRETCHES.get((case, peer), []):
        if n in where:
            texts.append(judged(middle, limit, what))
    return texts, missed


def copy_growth(runs, width):
    """The copy's time at ten times the elements over its time at n, each run."""
    rows = []
    for small, large in table.GROWTH_SPANS:
        values = []
        for found in runs:
            a, b = found.get(("copy", "keyrow", small)), found.get(("copy", "keyrow", large))
            values.append(table.cost("copy", b) / table.cost("copy", a) if a is not None and b is not None else None)
        present = [v for v in values if v is not None]
        if not present:
            continue
        middle = statistics.median(present)
        row = ["copy growth, time ratio", f"{small:,} → {large:,}", "Keyrow itself", *shown(values),
               f"{middle:.3f}", judged(middle, table.COPY_GROWTH_GOAL)]
        rows.append(tuple(row[:width]))
    return rows


def main(directories):
    runs = runs_of(directories)
    sizes = sorted({n for found in runs for (_, _, n) in found})
    header = ["case", "n", "peer"] + [f"run {i + 1}" for i in range(len(runs))] + ["median", "goal, by the median"]
    rows = [tuple(header)]
    misses, moving = [], []
    for case, label in table.CASES.items():
        for n in sizes:
            peers = [p for p in list(table.PEERS) + list(table.OTHERS)
                     if table.tightest(table.GOALS.get((case, p), []), n) is not None
                     or any(n in where for _, where, _ in table.STRETCHES.get((case, p), []))]
            # One row a case and size: the first peer's ratios in the run
            # columns, any other peer's beside its verdicts.
            row, texts = None, []
            for peer in peers:
                values = values_of(runs, case, peer, n)
                present = [v for v in values if v is not None]
                if not present:
                    continue
                middle = statistics.median(present)
                found, missed = verdicts(case, peer, n, middle)
                name = table.OTHERS.get(peer, table.PEERS.get(peer, peer))
                if case == "threads_find" and peer == "single":
                    name = "one thread (scaling)"
                if missed is not None:
                    misses.append(f"{label} at {n:,} against {name}: {middle:.3f} (goal {missed})")
                limit = table.tightest(table.GOALS.get((case, peer), []), n)
                if limit is not None and len(present) > 1 and max(present) - min(present) > abs(middle - limit):
                    moving.append(f"{label} at {n:,} against {name}: {min(present):.2f} to {max(present):.2f}"
                                  f" (goal {limit})")
                if row is None:
                    row = [label, f"{n:,}", name, *shown(values), f"{middle:.3f}"]
                    texts += found
                else:
                    runs_shown = ", ".join(shown(values))
                    texts += [f"{text} ({name}: {runs_shown} → {middle:.3f})" for text in found]
            if row is not None:
                rows.append(tuple(row + ["; ".join(texts)]))
        if case == "copy":
            rows.extend(copy_growth(runs, len(header)))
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
    if moving:
        print("Moved between runs by more than the distance from the median to the goal:")
        for line in moving:
            print(f"- {line}")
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
