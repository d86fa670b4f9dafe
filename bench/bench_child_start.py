"""Starting a child: the package's run_child (through the starter, bound to
the calling thread, its handshake) against subprocess.run of the same
program, one after another and from eight threads at once."""
import subprocess
import threading
import time

from benchkit import best, size
from kelvaracore.basetuning import run_child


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
    n = size(400, 16)
    for threads in (1, 8):
        ours, _ = best(lambda: many(run_child, n, threads), size(3, 1))
        plain, _ = best(lambda: many(subprocess.run, n, threads), size(3, 1))
        print(f"{n} starts of `true`, {threads} thread(s)   run_child {ours / n * 1e6:8.1f} us  "
              f"subprocess.run {plain / n * 1e6:8.1f} us  ratio {ours / plain:5.2f}")


if __name__ == "__main__":
    main()
