"""Shared timing harness for the formula library's benchmarks.

Each row is (name, native_fn, python_twin, args) or (name, native_fn,
python_twin, args, kwargs): the native formula function, a plain-Python
function doing the same work, and typical arguments. `compare` first checks
that both give the same result (or raise the same error), then times both in
this process on the same arguments and prints, per row, the time of each and
the speed-up (python time / native time; above 1 means the native form is
faster), and finally the median speed-up.

    from formula_harness import compare
    compare([("ABS", S.kvr_abs, lambda n: abs(n), (-3,))], title="math row-wise")
"""
import importlib.util
import math
import os
import statistics
import sys
import timeit

import numpy as np

from benchkit import QUICK

__all__ = ["compare", "same", "time_call"]


def load_test_module(name):
    """A test module of tests/formulas (its plain-Python twins are the
    benchmarks' references, written once)."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "formulas")
    # The test modules import their folder's helpers (formulas_testkit) as
    # pytest would find them: from the folder itself.
    if folder not in sys.path:
        sys.path.insert(0, folder)
    path = os.path.join(folder, name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def same(a, b):
    """Whether two results agree: same type and value (NaN equal to NaN),
    Series and arrays element by element with the same dtype and labels."""
    if type(a) is not type(b):
        return False
    if hasattr(a, "equals") and hasattr(a, "dtype"):  # pandas Series / Index
        return a.dtype == b.dtype and a.equals(b)
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        try:
            return bool(np.array_equal(a, b, equal_nan=True))
        except TypeError:
            return bool(np.array_equal(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    try:
        return bool(a == b)
    except Exception:
        return a is b


def _outcome(fn, args, kwargs):
    try:
        return True, fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - an error is an outcome to compare
        return False, e


def time_call(fn, args=(), kwargs=None, min_time=0.05, repeat=5):
    """Seconds per call of fn(*args, **kwargs): the best of `repeat` runs,
    each long enough to last about `min_time` seconds."""
    kwargs = kwargs or {}
    names = [f"a{i}" for i in range(len(args))]
    call = "fn(" + ", ".join(names + [f"{k}=kw_{k}" for k in kwargs]) + ")"
    env = {"fn": fn, **dict(zip(names, args)), **{f"kw_{k}": v for k, v in kwargs.items()}}
    timer = timeit.Timer(call, globals=env)
    if QUICK:  # one short run: the figure is printed, not quoted
        return timer.timeit(number=3) / 3
    number, _ = timer.autorange()
    number = max(1, int(number * min_time / 0.2))
    return min(timer.repeat(repeat=repeat, number=number)) / number


def _fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:8.2f} us"
    return f"{seconds * 1e9:8.1f} ns"


def compare(rows, title=None, check=True):
    """Time each row's native function against its Python twin; print the
    speed-ups and their median. Returns {name: speed-up}."""
    if title:
        print(f"-- {title}")
    ratios = {}
    for row in rows:
        name, native, twin, args = row[:4]
        kwargs = row[4] if len(row) > 4 else {}
        note = ""
        if check:
            ok_n, res_n = _outcome(native, args, kwargs)
            ok_t, res_t = _outcome(twin, args, kwargs)
            if ok_n != ok_t or (ok_n and not same(res_n, res_t)) or (
                    not ok_n and type(res_n) is not type(res_t)):
                note = "  RESULTS DIFFER"
        n = time_call(native, args, kwargs)
        p = time_call(twin, args, kwargs)
        ratios[name] = p / n
        print(f"{name:<28} native {_fmt(n)}  python {_fmt(p)}  speed-up {p / n:6.2f}x{note}")
    if ratios:
        print(f"{'median speed-up':<28} {statistics.median(ratios.values()):.2f}x over {len(ratios)} rows")
    return ratios
