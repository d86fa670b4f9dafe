"""Column view state: reset, refresh after a frame change and renumbering,
checked case by case and against the plain transcription on random lists."""
import copy
import random
import types

import pandas as pd
import pytest

from kelvaracore.leafbook import ColViewStat
from kelvaracore.leafwarden import WorksheetManager
from worksheet_manager import col_view_reference as ref


def manager(columns, entries=None):
    m = WorksheetManager()
    m.leafbook.df = pd.DataFrame([[0] * len(columns)], columns=columns)
    if entries is not None:
        m.leafbook.col_view_stat_list = [ColViewStat(c, v) for c, v in entries]
    return m


def pairs(m):
    return [(e.col_name, e.view_index) for e in m.leafbook.col_view_stat_list]


def test_reset_builds_fresh_entries():
    m = manager(["a", "b", "e"], [("zz", 5)])
    held = m.leafbook.col_view_stat_list
    m.reset_col_view_stat_list()
    assert m.leafbook.col_view_stat_list is held
    assert [vars(e) for e in held] == [
        {"col_name": c, "view_index": i, "is_hidden": False, "is_selected": False, "width": -1, "select_order": -1}
        for i, c in enumerate("abe")]


def test_reset_without_frame_empties_then_fails():
    m = manager(["a"], [("a", 0)])
    m.leafbook.df = None
    with pytest.raises(AssertionError):
        m.reset_col_view_stat_list()
    assert m.leafbook.col_view_stat_list == []


def test_on_a_worker_nothing_changes():
    m = manager(["a", "b"], [("x", 7)])
    m.running_on_node = True
    m.reset_col_view_stat_list()
    m.refresh_col_view_stat()
    assert pairs(m) == [("x", 7)]


@pytest.mark.parametrize("columns, before, after", [
    (["a", "e"], [("a", 0), ("b", 1), ("e", 2)], [("a", 0), ("e", 1)]),
    (["a", "b", "e", "f"], [("a", 2), ("b", 0), ("e", 1)], [("a", 2), ("b", 0), ("e", 1), ("f", 3)]),
    (["x", "a", "b"], [("a", 0), ("b", 1)], [("x", 0), ("a", 1), ("b", 2)]),
])
def test_refresh_keeps_existing_entries(columns, before, after):
    m = manager(columns, before)
    kept = {e.col_name: e for e in m.leafbook.col_view_stat_list}
    kept["a"].width = 120
    m.refresh_col_view_stat()
    assert pairs(m) == after
    assert m.leafbook.col_view_stat_list[columns.index("a")] is kept["a"] and kept["a"].width == 120


def test_refresh_without_frame_or_worksheet():
    m = manager(["a"], [("q", 3)])
    m.leafbook.df = None
    m.refresh_col_view_stat()
    assert pairs(m) == [("q", 3)]
    del m.leafbook.df  # a worksheet without the field counts as one without a frame
    m.refresh_col_view_stat()
    assert pairs(m) == [("q", 3)]
    m.leafbook = None
    m.refresh_col_view_stat()


@pytest.mark.parametrize("positions, expected", [
    ([0, 0, 5], [0, 1, 2]), ([3, 4], [0, 1]), ([], []), ([2, 2, 2], [0, 1, 2]), ([-4, 7], [-4, 1]),
    ([1.0, 0.5], [1.0, 0]), ([True, 0], [True, 0])])
def test_reorder(positions, expected):
    m = manager([], [(str(i), p) for i, p in enumerate(positions)])
    m.reorder_col_view_index()
    assert [e.view_index for e in m.leafbook.col_view_stat_list] == expected


def test_one_entry_twice_gives_up(all_logs):
    m = manager(["a", "a"], [("a", 0)])
    m.refresh_col_view_stat()
    one, two = m.leafbook.col_view_stat_list
    assert one is two
    assert [r.getMessage() for r in all_logs if r.name == "kelvara.core"] == ["Could not exit loop.."]


def test_position_that_does_not_compare():
    m = manager([], [("a", None), ("b", 0)])
    with pytest.raises(TypeError):
        m.reorder_col_view_index()


def test_nan_labels_are_never_found():
    nan = float("nan")
    m = WorksheetManager()
    m.leafbook.df = pd.DataFrame([[1, 2]], columns=[nan, "b"])
    old = ColViewStat(nan, 0)
    m.leafbook.col_view_stat_list = [old]
    m.refresh_col_view_stat()
    assert m.leafbook.col_view_stat_list[0] is not old


# -- against the plain transcription ------------------------------------------------------

def random_case(rng):
    """A worksheet state after some step: entries with gaps, duplicates and
    now and then one entry object twice or a non-integer position; a frame
    that dropped, kept, renamed and inserted columns."""
    n = rng.randint(0, 12)
    names = [f"c{rng.randint(0, 15)}" for _ in range(n)]
    entries = []
    for name in names:
        if entries and rng.random() < 0.05:
            entries.append(rng.choice(entries))  # one object twice
            continue
        pos = rng.choice([rng.randint(-2, 2 * n + 3), rng.randint(0, n)])
        if rng.random() < 0.05:
            pos = pos + 0.5
        entries.append(ColViewStat(name, pos))
    kept = [c for c in dict.fromkeys(names) if rng.random() < 0.7]
    columns = kept + [f"c{rng.randint(0, 20)}" for _ in range(rng.randint(0, 4))]
    rng.shuffle(columns)
    return entries, columns


def run_both(entries, columns, action):
    got = WorksheetManager()
    got.leafbook.df = pd.DataFrame([[0] * len(columns)], columns=pd.Index(columns, dtype=object))
    got.leafbook.col_view_stat_list = entries
    # A copy of the entries that keeps one object standing twice as such.
    want = types.SimpleNamespace(df=got.leafbook.df, col_view_stat_list=copy.deepcopy(entries))
    logs_want = []
    logs = []
    got.logger.debug = lambda text, *a, **k: logs.append(text)
    try:
        getattr(got, "refresh_col_view_stat" if action == "refresh" else "reorder_col_view_index")()
    finally:
        del got.logger.debug
    getattr(ref, action)(want, logs_want.append)
    return got.leafbook.col_view_stat_list, want.col_view_stat_list, logs, logs_want


def shape(entries):
    ids = {}
    return [(e.col_name, e.view_index, type(e.view_index), ids.setdefault(id(e), len(ids))) for e in entries]


@pytest.mark.parametrize("action", ["refresh", "reorder"])
def test_matches_the_plain_transcription(action):
    rng = random.Random(20261217)
    for _ in range(400):
        entries, columns = random_case(rng)
        got, want, logs, logs_want = run_both(entries, columns, action)
        assert shape(got) == shape(want), (entries, columns)
        assert logs == logs_want


NAN = float("nan")
AWKWARD_LABELS = [1, 1.0, True, "1", 0, False, NAN, None, "a", 2.5]


def awkward_case(rng):
    """Labels that are equal across types (1, 1.0, True), never equal to
    themselves (NaN) or None; positions that are bools, floats or too large
    for 64 bits."""
    n = rng.randint(0, 10)
    entries = []
    for _ in range(n):
        if entries and rng.random() < 0.05:
            entries.append(rng.choice(entries))
            continue
        pos = rng.choice([rng.randint(-3, 2 * n + 3)] * 6 + [True, 1.5, 2 ** 70, -2 ** 70])
        entries.append(ColViewStat(rng.choice(AWKWARD_LABELS), pos))
    columns = [rng.choice(AWKWARD_LABELS) for _ in range(rng.randint(0, 8))]
    return entries, columns


@pytest.mark.parametrize("action", ["refresh", "reorder"])
def test_awkward_labels_and_positions_match(action):
    rng = random.Random(3)
    for _ in range(300):
        entries, columns = awkward_case(rng)
        got, want, logs, logs_want = run_both(entries, columns, action)
        assert [(repr(a), b, c, d) for a, b, c, d in shape(got)] == [
            (repr(a), b, c, d) for a, b, c, d in shape(want)], (entries, columns)
        assert logs == logs_want


def test_wide_shuffle_matches():
    rng = random.Random(7)
    n = 400
    positions = list(range(n))
    rng.shuffle(positions)
    entries = [ColViewStat(f"k{i}", p) for i, p in enumerate(positions)]
    columns = [f"k{i}" for i in range(n) if i % 3] + ["new"]
    rng.shuffle(columns)
    got, want, _, _ = run_both(entries, columns, "refresh")
    assert shape(got) == shape(want)
    assert sorted(e.view_index for e in got) == list(range(len(columns)))
