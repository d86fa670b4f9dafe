"""Row-wise math formulas against plain-Python twins of the same algorithm
(imports inside the function body included), on typical cell values.
Target: median speed-up at least 3x, no formula below 1x."""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from formula_harness import compare, load_test_module  # noqa: E402

from kelvaracore.shapewright2 import ShapewrightC2 as S  # noqa: E402


def load_twins():
    return load_test_module("test_shapewright2_math_rowwise").TWINS


# Typical arguments: what a cell or a formula literal holds.
ARGS = {
    "kvr_abs": (-3.5,), "kvr_acos": (0.5,), "kvr_asin": (0.5,), "kvr_atan": (1.5,), "kvr_cos": (1.2,),
    "kvr_cot": (0.7,), "kvr_acot": (2.0,), "kvr_degrees": (1.0,), "kvr_fact": (10,), "kvr_int": (-2.7,),
    "kvr_int2": (42.9,), "kvr_log": (100.0,), "kvr_log2": (8.0,), "kvr_log10": (1234.5,), "kvr_mod": (-7, 3),
    "kvr_power": (2.5, 2), "kvr_radians": (180,), "kvr_around": (3.7,), "kvr_round": (2.675, 2),
    "kvr_trunc": (3.14159, 2), "kvr_quotient": (7.5, 2), "kvr_sumsq": (3, 4.5, 2), "kvr_product": (2, 3.5, 4),
    "kvr_sinh": (1.5,), "kvr_cosh": (1.5,), "kvr_tanh": (0.5,), "kvr_arcsinh": (2.0,), "kvr_arccosh": (2.0,),
    "kvr_arctanh": (0.5,), "kvr_sin": (1.0,), "kvr_sign": (-2.5,), "kvr_sqrt": (16.0,), "kvr_tan": (0.5,),
    "kvr_pi": (), "kvr_sqrtpi": (2.0,), "kvr_ceiling": (2.12, 0.1), "kvr_floor": (2.12, 0.1),
    "kvr_ceiling2": (2.1,), "kvr_floor2": (-2.1,), "kvr_exp": (1.5,), "kvr_ln": (10.0,), "kvr_cbrt": (27.0,),
    "kvr_square": (1.5,), "kvr_negative": (5.5,), "kvr_multinomial": (2, 3, 4), "kvr_base": (255, 16),
    "kvr_decimal": ("ff", 16), "kvr_rand": (), "kvr_randbetween": (1, 10), "kvr_median": (3.5, 1.0, 2.0),
    "kvr_iseven": (4,), "kvr_isodd": (7,), "kvr_value": ("1.5",), "kvr_float": ("2.5",),
    "kvr_isnumber": ("1,234.5",), "kvr_sum": (1, 2.5, 3), "kvr_nansum": (1.0, float("nan"), 2.0),
    "kvr_nanprod": (2.0, float("nan"), 3.0), "kvr_n": ("2000-01-01 00:00:00",), "kvr_replace_empty_num": (None, 7),
    "kvr_fix": (-2.5,), "kvr_subtract": (5.5, 3), "kvr_multiply": (2.5, 4), "kvr_divide": (7, 2),
    "kvr_gcd": (12, 18), "kvr_lcm": (4, 6), "kvr_add": (1.5, 2), "kvr_remainder": (-7, 3), "kvr_hypot": (3.0, 4.0),
    "kvr_heaviside": (-2.0, 0.5), "kvr_create_indices": (),
}


def main():
    twins = load_twins()
    rows = [(name[4:].upper(), getattr(S, name), twins[name], ARGS[name]) for name in sorted(twins)]
    drawn = {"RAND", "RANDBETWEEN"}
    ratios = compare([r for r in rows if r[0] not in drawn], title="math row-wise (native vs plain Python)")
    # Random draws differ from call to call: time them without comparing results.
    ratios.update(compare([r for r in rows if r[0] in drawn], title="random draws", check=False))
    print(f"{'overall median speed-up':<28} {statistics.median(ratios.values()):.2f}x over {len(ratios)} formulas")
    low = {k: round(v, 2) for k, v in ratios.items() if v < 1}
    print("below 1x:", low or "none")


if __name__ == "__main__":
    main()
