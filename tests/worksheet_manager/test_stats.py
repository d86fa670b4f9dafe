"""Distinct values and column statistics."""
import numpy as np
import pandas as pd
import pytest

from kelvaracore.leafwarden import WorksheetManager


def manager_with(**columns):
    m = WorksheetManager()
    m.load_df(pd.DataFrame(columns))
    return m


def test_distinct_values():
    m = manager_with(c=["b", "a", "b", "c"])
    assert list(m.get_unique_values("c", 10)) == ["b", "a", "c"]
    assert list(m.get_unique_values("c", 2)) == ["b", "a"]
    assert list(m.get_unique_values("c", -1)) == ["b", "a"]
    assert m.get_unique_values_count("c") == 3


def test_missing_value_is_distinct_but_not_counted():
    m = manager_with(c=[np.nan, 1.0, 2.0, 1.0])
    assert len(m.get_unique_values("c", 10)) == 3 and m.get_unique_values_count("c") == 2


def test_boolean_column():
    stats = manager_with(f=[True, False, True]).get_col_stats("f")
    assert stats.is_boolean_field is True and stats.col_name == "f"
    assert stats.stats["mean"] == pytest.approx(2 / 3) and stats.stats["count"] == 3
    assert list(stats.hist_values) == [1, 0, 0, 0, 0, 0, 0, 0, 0, 2] and len(stats.bin_edges) == 11


def test_numeric_column_with_nan():
    stats = manager_with(x=[1.0, np.nan, 3.0, 5.0]).get_col_stats("x")
    assert stats.is_boolean_field is False and stats.stats["count"] == 3
    assert sum(stats.hist_values) == 3 and (stats.bin_edges[0], stats.bin_edges[-1]) == (1.0, 5.0)


@pytest.mark.parametrize("col", ["t", "missing"])
def test_no_stats(all_logs, col):
    m = manager_with(t=["a", "b"])
    assert m.get_col_stats(col) is None
    (rec,) = [r for r in all_logs if r.name == "kelvara.core"]
    assert rec.levelname == "DEBUG" and rec.getMessage() == f"Could not generate histogram for column {col}"
    assert rec.exc_info


def test_unknown_column_raises_for_distinct_values():
    m = manager_with(t=["a"])
    with pytest.raises(KeyError):
        m.get_unique_values("zz", 3)
    with pytest.raises(KeyError):
        m.get_unique_values_count("zz")
    m.leafbook.df = None
    with pytest.raises(AssertionError):
        m.get_unique_values_count("t")
