"""What every benchmark shares: its sizes in a full and a quick form.

`make bench` runs each benchmark at its full size, the one its figure is
quoted at. With KVR_BENCH_QUICK=1 each runs once at small sizes in a few
seconds, so CI can see that every benchmark still runs to its figure; quick
timings are printed like full ones, never compared with anything.
"""
import os
import time

QUICK = os.environ.get("KVR_BENCH_QUICK", "") not in ("", "0")


def size(full, quick):
    """`full`, or `quick` under KVR_BENCH_QUICK=1."""
    return quick if QUICK else full


def best(fn, rounds):
    """(the shortest of `rounds` timed runs of fn(), in seconds; fn's last result)."""
    times, result = [], None
    for _ in range(rounds):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result
