"""Column view entries and column statistics."""
import logging

import numpy as np
import pandas as pd
import pytest

from kelvaracore.leafbook import ColStats, ColViewStat


def test_view_entry_defaults_and_order():
    entry = ColViewStat("a", 0)
    assert vars(entry) == {"col_name": "a", "view_index": 0, "is_hidden": False, "is_selected": False,
                           "width": -1, "select_order": -1}
    assert list(vars(entry)) == ["col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"]
    assert vars(ColViewStat("b", 1, True, True, 80, 2, "extra", x=1)) == {
        "col_name": "b", "view_index": 1, "is_hidden": True, "is_selected": True, "width": 80, "select_order": 2}


def test_view_entry_from_partial_dict(core_log):
    entry = ColViewStat.create_from_dict({"col_name": "a", "width": 120, "is_hidden": None, "other": 1})
    assert vars(entry) == {"col_name": "a", "view_index": None, "is_hidden": False, "is_selected": False,
                           "width": 120, "select_order": -1}
    warned = [r.getMessage() for r in core_log if r.levelno == logging.WARNING]
    assert len(warned) == 3 and all("is not in serialized_dict" in m for m in warned)


def test_col_stats_stores_bin_edges():
    stats = pd.Series([1.0, 2.0]).describe()
    counts, edges = np.histogram([1.0, 2.0])
    cs = ColStats("a", stats, counts, edges)
    assert list(vars(cs)) == ["col_name", "stats", "hist_values", "bin_edges", "is_boolean_field"]
    assert cs.bin_edges is edges and cs.hist_values is counts and cs.is_boolean_field is False
    assert not hasattr(cs, "hist_labels")
    assert ColStats(col_name="b", stats=None, hist_values=None, hist_labels=None, is_boolean_field=True).is_boolean_field


@pytest.mark.parametrize("args, kwargs", [
    (("a", 1, 2, 3, True, "sixth"), {}),
    (("a", 1, 2), {}),
    (("a", 1, 2, 3), {"bins": 10}),
])
def test_col_stats_rejects_wrong_calls(args, kwargs):
    with pytest.raises(TypeError):
        ColStats(*args, **kwargs)
