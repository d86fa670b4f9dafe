"""Column helpers of the formula library against plain-Python functions of
the same algorithm: get_pdx, get_column passing a column through, and
get_column broadcasting a literal (bound by pandas' Series constructor).
Targets: get_pdx and the pass-through at least 3x, the broadcast at least 1x."""
import os
import sys

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from formula_harness import compare, load_test_module  # noqa: E402

from kelvaracore.shapewright2 import ShapewrightC2 as S  # noqa: E402

# The reference written once, in the tests.
get_column = load_test_module("test_shapewright2_frame").get_column_twin


def get_pdx(engine):
    import pandas
    return pandas


def get_column_n(pdx, length, value):
    return value


def main():
    col = pd.Series(range(1000))
    texts = pd.Series(["x"] * 1000)
    compare([
        ("get_pdx", S.get_pdx, get_pdx, ("PANDAS",)),
        ("get_column pass-through", S.get_column, get_column, (pd, 1000, "string", col)),
        ("get_column pass-through ''", S.get_column, get_column, (pd, 1000, "", texts)),
        ("get_column literal float", S.get_column, get_column, (pd, 1000, "float", 5)),
        ("get_column literal string", S.get_column, get_column, (pd, 1000, "string", "x")),
        ("get_column literal ''", S.get_column, get_column, (pd, 1000, "", 5)),
        ("get_column_n", S.get_column_n, get_column_n, (pd, 1000, col)),
    ], title="column helpers")


if __name__ == "__main__":
    main()
