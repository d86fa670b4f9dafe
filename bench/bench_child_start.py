"""Starting a child: the package's run_child (through the starter, bound to
the calling thread, its handshake) against subprocess.run of the same
program, one after another and from eight threads at once.

The two sides run in alternating blocks (benchkit.alternating), so a change
of the machine's load falls on both; the figure is the ratio, run_child's
time over subprocess.run's, the median of neighbouring blocks'. Each line
also gives each side's best block, in microseconds a start."""
import subprocess
import threading
import time

from benchkit import alternating, size
from kelvaracore.basetuning import run_child

STARTS = size(400, 16)  # starts of `true` a block
PAIRS = size(7, 1)      # blocks of each side


def many(run, n, threads):
    def work():
        for _ in range(n // threads):
            run(["true"], stdout=subprocess.DEVNULL)
    workers = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return time.perf_counter() - start


def main():
    for threads in (1, 8):
        ours, plain, ratio, _ = alternating(lambda: many(run_child, STARTS, threads),
                                            lambda: many(subprocess.run, STARTS, threads), 1, PAIRS)
        print(f"{STARTS} starts of `true` a block, {threads} thread(s)   run_child {ours / STARTS * 1e6:7.1f} us  "
              f"subprocess.run {plain / STARTS * 1e6:7.1f} us  ratio run_child / subprocess.run {ratio:5.2f} "
              f"(median of {PAIRS} block pairs)")


if __name__ == "__main__":
    main()
