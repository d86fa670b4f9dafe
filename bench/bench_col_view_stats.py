"""Adding view entries for the new columns of a worksheet's frame:
Worksheet.update_col_view_stat_list_for_new_columns against the direct form
(scan the entries for every column), on a 10,000-column frame of which half
the columns already have entries. Both must give the same entries; the
native update stays linear in the number of columns."""
import time

import pandas as pd

from kelvaracore.leafbook import ColViewStat, Worksheet
from benchkit import size  # noqa: E402

COLUMNS = size(10_000, 1_000)


def direct_update(entries, df):
    next_index = len(entries)
    for label in df.columns:
        if not any(e.col_name == label for e in entries):
            entries.append(ColViewStat(col_name=label, view_index=next_index, is_hidden=False, is_selected=False))
            next_index += 1


def fresh(df):
    """A worksheet holding entries for every other column, in reverse order."""
    ws = Worksheet()
    ws.df = df
    ws.col_view_stat_list = [ColViewStat(c, i) for i, c in enumerate(reversed(df.columns[::2]))]
    return ws


def timed(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    df = pd.DataFrame([list(range(COLUMNS))], columns=[f"col_{i}" for i in range(COLUMNS)])

    native_ws, direct_ws = fresh(df), fresh(df)
    native_ws.update_col_view_stat_list_for_new_columns()
    direct_update(direct_ws.col_view_stat_list, df)
    assert [vars(e) for e in native_ws.col_view_stat_list] == [vars(e) for e in direct_ws.col_view_stat_list]

    native = timed(lambda: fresh(df).update_col_view_stat_list_for_new_columns(), 5)
    direct = timed(lambda: direct_update(fresh(df).col_view_stat_list, df), 1)
    setup = timed(lambda: fresh(df), 5)
    native, direct = native - setup, direct - setup
    print(f"{COLUMNS} columns, {COLUMNS // 2} new: native {native * 1e3:9.2f} ms  "
          f"direct {direct * 1e3:9.2f} ms  ratio {native / direct:.4f}")


if __name__ == "__main__":
    main()
