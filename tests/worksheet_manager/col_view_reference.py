"""The column view refresh and renumbering written out plainly in Python,
pass by pass: the reference the native members are checked against (tests)
and timed against (bench/bench_col_view.py)."""
from kelvaracore.leafbook import ColViewStat

MAX_PASSES = 10000


def reorder(worksheet, log=lambda text: None):
    entries = worksheet.col_view_stat_list
    n = len(entries)
    for v in range(n):
        passes = 0
        while True:
            passes += 1
            if passes > MAX_PASSES:
                log("Could not exit loop..")
                return
            found = 0
            nxt = None
            for e in entries:
                if e.view_index == v:
                    found += 1
                if e.view_index > v:
                    if nxt is None or e.view_index < nxt.view_index:
                        nxt = e
            if found == 0:
                if nxt is not None:
                    nxt.view_index = v
                else:
                    entries[-1].view_index = v
                continue
            if found > 1:
                seen = False
                for e in entries:
                    if e.view_index == v:
                        if not seen:
                            seen = True
                        else:
                            e.view_index = v + 1
                continue
            break


def refresh(worksheet, log=lambda text: None):
    if worksheet is None or getattr(worksheet, "df", None) is None:
        return
    fresh = []
    for i in range(len(worksheet.df.columns)):
        chosen = ColViewStat(col_name=worksheet.df.columns[i], view_index=i)
        for e in worksheet.col_view_stat_list:
            if e.col_name == chosen.col_name:
                chosen = e
                break
        fresh.append(chosen)
    worksheet.col_view_stat_list = fresh
    reorder(worksheet, log)
