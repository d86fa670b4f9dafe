"""Formula steps on 1M rows, each against its reference in the same process.

P2: a row-wise formula run by the engine's native row loop against the same
compiled formula run through the frame's row-wise apply (the reference); the
two columns must be identical. Target: at least 10x.
P3: a vectorised formula step against the hand-written numpy expression that
sets the same column. Target: step time at most 1.05x the reference.
P4: a row-wise formula step on a Dask frame of 4 partitions (the native row
loop in each partition) against the Dask frame's own row-wise apply of the
same row function; the two columns must be identical. Target: at least 10x."""
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from kelvaracore.shapewright import ShapewrightC  # noqa: E402
from kelvaracore.shapewright2 import ShapewrightC2  # noqa: E402
from kelvaracore.steps import Step, StepParam, StepType  # noqa: E402
from benchkit import size  # noqa: E402

N = int(os.environ.get("KVR_BENCH_ROWS", size(1_000_000, 10_000)))
ENGINE = ShapewrightC()


def step(formula, new="y"):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: new, StepParam.FORMULA_EXPRESSION: formula})


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def rows_bench(label, df, formula):
    assert not ShapewrightC._all_f_has_fast(formula)
    expr = ShapewrightC._convert_to_pandas_function("PANDAS", -1, formula, False)
    code = ShapewrightC._get_lambda_compiled(expr)
    env = {"__builtins__": {"__import__": __import__}}

    def reference():
        return df.apply(lambda row: eval(code, env, {"ShapewrightC2": ShapewrightC2, "_kvr_row": row}), axis=1)

    def native():
        return ENGINE.run_step(df, step(formula))["y"]

    t_ref = best(reference, 1)
    t_nat = best(native, 3)
    pd.testing.assert_series_equal(native(), reference(), check_names=False)
    print(f"P2 row-wise {formula} on {label}, {N} rows: apply {t_ref:.3f}s, native {t_nat:.3f}s, "
          f"speed-up {t_ref / t_nat:.1f}x (target >= 10x)")


def vectorised_bench():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.normal(size=N), "b": rng.normal(size=N), "c": rng.normal(size=N)})
    formula = "IF(col[a] > 0, ABS(col[b]), col[c] * 2)"
    assert ShapewrightC._all_f_has_fast(formula)

    def reference():
        df["y"] = np.where(df["a"] > 0, np.abs(df["b"]), df["c"] * 2)

    def engine():
        ENGINE.run_step(df, step(formula))

    t_ref, t_eng = [], []
    for _ in range(30):  # alternate, so a busy machine slows both alike; best of each
        t_ref.append(best(reference, 1))
        t_eng.append(best(engine, 1))
    expected = np.where(df["a"] > 0, np.abs(df["b"]), df["c"] * 2)
    engine()
    np.testing.assert_array_equal(df["y"].to_numpy(), expected)
    print(f"P3 vectorised formula step, {N} rows: hand-written {min(t_ref) * 1e3:.1f}ms, "
          f"step {min(t_eng) * 1e3:.1f}ms, ratio {min(t_eng) / min(t_ref):.3f} (target <= 1.05)")


def dask_rows_bench(df, formula, partitions=4, repeat=3):
    import dask
    import dask.dataframe as dd

    assert not ShapewrightC._all_f_has_fast(formula)
    ddf = dd.from_pandas(df, npartitions=partitions)
    expr = ShapewrightC._convert_to_pandas_function("DASK", -1, formula, False)

    def reference():
        return ddf.apply(ShapewrightC._FormulaRow(expr), axis=1, meta=("y", "object")).compute()

    def native():
        return ENGINE.run_step(ddf.copy(), step(formula))["y"].compute()

    with dask.config.set(scheduler="threads"):
        t_ref, t_nat = [], []
        for _ in range(repeat):  # alternate, so a busy machine slows both alike; best of each
            t_ref.append(best(reference, 1))
            t_nat.append(best(native, 1))
        pd.testing.assert_series_equal(native(), reference(), check_names=False)
    print(f"P4 Dask row-wise {formula}, {N} rows in {partitions} partitions: Dask apply {min(t_ref):.3f}s, "
          f"native {min(t_nat):.3f}s, speed-up {min(t_ref) / min(t_nat):.1f}x (target >= 10x)")


if __name__ == "__main__":
    rng = np.random.default_rng(1)
    mixed = pd.DataFrame({"a": rng.normal(size=N), "b": rng.integers(-5, 5, size=N),
                          "s": rng.choice(["x", "y", "z"], size=N)})
    rows_bench("float, int and text columns", mixed, "IF(ISTEXT(col[s]), N(col[a]) + N(col[b]), 0)")
    numbers = mixed[["a", "b"]].copy()
    rows_bench("float and int columns", numbers, "IF(col[a] > 0, N(col[b]), -1)")
    # MEDIAN's own cost (about 0.7 us a call) bounds this one.
    rows_bench("float and int columns", numbers, "IF(col[a] > 0, N(col[b]), MEDIAN(col[a], 1))")
    vectorised_bench()
    dask_rows_bench(numbers, "IF(col[a] > 0, N(col[b]), -1)")
