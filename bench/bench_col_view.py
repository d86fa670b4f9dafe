"""Column view upkeep after a step: WorksheetManager.refresh_col_view_stat
(entries found by label through a map of first occurrences, positions
renumbered on integers) against the plain transcription of the same passes
(tests/worksheet_manager/col_view_reference.py), on a 5,000-column frame
whose view positions are shuffled, after a step that inserted one column
and dropped every third. Both must give the same entries and positions."""
import importlib.util
import os
import random
import time

import pandas as pd

from kelvaracore.leafbook import ColViewStat
from kelvaracore.leafwarden import WorksheetManager
from benchkit import size  # noqa: E402

COLUMNS = size(5_000, 500)


def load_reference():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "worksheet_manager",
                        "col_view_reference.py")
    spec = importlib.util.spec_from_file_location("col_view_reference", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def state(seed=1):
    """(manager, entries before the step) with the frame after the step."""
    rng = random.Random(seed)
    names = [f"col_{i}" for i in range(COLUMNS)]
    positions = list(range(COLUMNS))
    rng.shuffle(positions)
    entries = [ColViewStat(n, p) for n, p in zip(names, positions)]
    after = [n for i, n in enumerate(names) if i % 3]
    after.insert(len(after) // 2, "inserted")
    m = WorksheetManager()
    m.leafbook.df = pd.DataFrame([[0] * len(after)], columns=after)
    m.leafbook.col_view_stat_list = entries
    return m


def result(m):
    return [(e.col_name, e.view_index) for e in m.leafbook.col_view_stat_list]


def main():
    ref = load_reference()
    native_m, ref_m = state(), state()

    t = time.perf_counter()
    native_m.refresh_col_view_stat()
    native = time.perf_counter() - t
    for _ in range(4):  # best of five
        again = state()
        t = time.perf_counter()
        again.refresh_col_view_stat()
        native = min(native, time.perf_counter() - t)

    t = time.perf_counter()
    ref.refresh(ref_m.leafbook)
    plain = time.perf_counter() - t

    assert result(native_m) == result(ref_m)
    assert sorted(v for _, v in result(native_m)) == list(range(len(native_m.leafbook.df.columns)))
    print(f"{COLUMNS} columns, refresh after insert + drop every third: native {native * 1e3:9.2f} ms  "
          f"plain Python {plain * 1e3:10.2f} ms  speed-up {plain / native:8.1f}x")


if __name__ == "__main__":
    main()
