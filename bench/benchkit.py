"""What every benchmark shares: its sizes in a full and a quick form, and
the timing of its runs (the best of several; two sides in alternating
blocks).

`make bench` runs each benchmark at its full size, the one its figure is
quoted at. With KVR_BENCH_QUICK=1 each runs once at small sizes in a few
seconds, so CI can see that every benchmark still runs to its figure; quick
timings are printed like full ones, never compared with anything.
"""
import gc
import os
import statistics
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


def timed_block(fn, calls, cpu_clock=time.process_time):
    """(wall time, CPU time) per call of `calls` calls of fn(), the collector
    run before and held off while they run. The CPU time is this process's,
    or what `cpu_clock` counts (time.thread_time: the calling thread's
    alone)."""
    gc.collect()
    gc.disable()
    try:
        start, cpu = time.perf_counter(), cpu_clock()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - start) / calls, (cpu_clock() - cpu) / calls
    finally:
        gc.enable()


def alternating(ours, theirs, calls, pairs):
    """Each side called 3 times untimed, then `pairs` timed blocks of `calls`
    calls of each, alternating which goes first, so a change of load falls on
    both: (ours' best block's time per call, theirs', the median ratio of
    neighbouring blocks' wall times, the same of their CPU times)."""
    for _ in range(3):
        ours()
        theirs()
    o, t = [], []
    for i in range(pairs):
        if i % 2 == 0:
            o.append(timed_block(ours, calls))
            t.append(timed_block(theirs, calls))
        else:
            t.append(timed_block(theirs, calls))
            o.append(timed_block(ours, calls))
    return (min(a for a, _ in o), min(b for b, _ in t), statistics.median(a[0] / b[0] for a, b in zip(o, t)),
            statistics.median(a[1] / b[1] for a, b in zip(o, t)))
