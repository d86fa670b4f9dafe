"""Sampled loading of a large local CSV: Homeshelf.load_csv BOTTOM and RANDOM
of 10,000 rows (no row estimate given, as the worksheet manager passes it;
encoding detected) against pandas reading the whole file and taking its
tail or a random sample. Prints the times, the ratio and the bytes each read
(rchar of /proc/self/io). The sampled loads read only the blocks they need;
the BOTTOM rows must equal the file's tail."""
import os
import tempfile
import time

import numpy as np
import pandas as pd

from kelvaracore.homeshelf import Homeshelf
from kelvaracore.sampling import SamplingSettings
from benchkit import size  # noqa: E402

ROWS = size(10_000_000, 200_000)
SAMPLE = 10_000
CHUNK = size(500_000, 50_000)


TEMPLATE = b"00000000,c000,00000.00,2024-00-00\n"


def digits(out, start, width, values):
    """Write `values` as zero-padded decimals into columns start..start+width."""
    for k in range(width - 1, -1, -1):
        out[:, start + k] = ord("0") + values % 10
        values = values // 10


def generate(path):
    """Fixed-width rows (id, code, amount, day), built a block at a time."""
    with open(path, "wb") as f:
        f.write(b"id,code,amount,day\n")
        for start in range(0, ROWS, CHUNK):
            i = np.arange(start, start + CHUNK, dtype=np.int64)
            rows = np.tile(np.frombuffer(TEMPLATE, dtype=np.uint8), (CHUNK, 1))
            digits(rows, 0, 8, i)
            digits(rows, 10, 3, i % 997)
            digits(rows, 14, 5, (i * 37) % 100000)
            digits(rows, 20, 2, i % 100)
            digits(rows, 28, 2, i % 12 + 1)
            digits(rows, 31, 2, i % 28 + 1)
            f.write(rows.tobytes())


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def measure(fn, repeat=1):
    best, result, spent = float("inf"), None, 0
    for _ in range(repeat):
        before, t = rchar(), time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
        spent = rchar() - before
    return best, result, spent


def main():
    with tempfile.TemporaryDirectory(prefix="kvr-bench-") as folder:
        path = os.path.join(folder, "big.csv")
        t = time.perf_counter()
        generate(path)
        size = os.path.getsize(path)
        print(f"generated {ROWS:,} rows, {size / 1e6:.0f} MB in {time.perf_counter() - t:.1f} s")

        hs = Homeshelf()
        for method, reference in (("BOTTOM", lambda df: df.tail(SAMPLE)), ("RANDOM", lambda df: df.sample(SAMPLE))):
            settings = SamplingSettings(sampling_method=method, sample_size_app=SAMPLE)
            ours_t, ours, ours_bytes = measure(
                lambda: hs.load_csv(path, settings, encoding=None, estimated_row_count=0), repeat=3)
            ref_t, ref, ref_bytes = measure(lambda: reference(pd.read_csv(path)))
            assert len(ours) == SAMPLE and list(ours.columns) == list(ref.columns)
            if method == "BOTTOM":
                assert ours.equals(ref.reset_index(drop=True)), "BOTTOM rows differ from the tail"
            else:
                assert ours["id"].is_unique and ours["id"].between(0, ROWS - 1).all()
            print(f"{method:6} {SAMPLE:,} rows: load_csv {ours_t * 1e3:8.1f} ms, {ours_bytes / 1e6:7.2f} MB read | "
                  f"read_csv+{'tail' if method == 'BOTTOM' else 'sample'} {ref_t * 1e3:8.1f} ms, "
                  f"{ref_bytes / 1e6:7.1f} MB read | ratio {ref_t / ours_t:6.1f}x (target >= 10x)")


if __name__ == "__main__":
    main()
