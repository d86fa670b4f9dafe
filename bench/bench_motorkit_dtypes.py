"""Splitting the date columns out of a dtype dictionary (DataFrameUtil.split_dates)
and sizing an executor heap (SparkHelper._calculate_spark_memory_request),
each against the same work written in plain Python, on a 20,000-column dtype
dictionary and a 64 GB executor pod. Results must be equal."""
import timeit

from kelvaracore.motorkit import DataFrameUtil, SparkHelper
from benchkit import size  # noqa: E402

COLUMNS = size(20_000, 1_000)
KINDS = ["int64", "object", "datetime64[ns]", "float64", "datetime64[ns, UTC]", "bool"]


def py_split_dates(dtype_dict):
    rest, dates = {}, None
    for col, dtype in dtype_dict.items():
        if dtype.startswith("datetime"):
            if dates is None:
                dates = []
            dates.append(col)
        else:
            rest[col] = dtype
    return rest, dates


def py_memory_request(target, f=0.1, m=384):
    if target < m:
        return m
    overhead = int(target * f)
    if overhead < m:
        return target - m
    best, best_distance = 0, 1_000_000_000
    for c in range(m, target - m):
        distance = abs(c + int(c * 0.1) - target)
        if distance < best_distance:
            best, best_distance = c, distance
        else:
            break
    return min(best, target - m)


def bench(name, native, reference, number):
    assert native() == reference(), name
    t_native = min(timeit.repeat(native, number=number, repeat=5)) / number
    t_ref = min(timeit.repeat(reference, number=number, repeat=5)) / number
    print(f"{name:<28} native {t_native * 1e6:10.1f} us   python {t_ref * 1e6:10.1f} us   "
          f"ratio {t_ref / t_native:6.2f}x")


def main():
    dtypes = {f"col_{i}": KINDS[i % len(KINDS)] for i in range(COLUMNS)}
    bench("split_dates (20k columns)", lambda: DataFrameUtil.split_dates(dtypes), lambda: py_split_dates(dtypes), 20)
    bench("memory request (64 GB)", lambda: SparkHelper._calculate_spark_memory_request(65536),
          lambda: py_memory_request(65536), 20)


if __name__ == "__main__":
    main()
