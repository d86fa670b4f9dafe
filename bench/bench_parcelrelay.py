"""Unchanged-file skipping of a transfer handler at the file limit: 10000
listed source files, each with an unchanged copy in a target listing of
10000 records (in reverse order, so a scan walks half the list on average).
Nothing is copied; the time is that of deciding, for every file, that it
is unchanged.

  (a) LocalToLocalParcelrelay.transfer (native: one index of the first
      target record per path, built once);
  (b) the same loop in plain Python with the linear scan per file (target
      path, first record with that path, size and time test).

Prints t(b)/t(a) for 1000 and 10000 files; best of 3 wall times (one run of
(b) at 10000)."""

import logging
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from benchkit import size  # noqa: E402
from kelvaracore.api_def import FileStatus  # noqa: E402
from kelvaracore.parcelrelay import LocalToLocalParcelrelay  # noqa: E402

EPOCH = 1_700_000_000.5


def lists(n):
    sources = [FileStatus(file_path=f"/data/in/dir{i % 37}/file{i}.csv", file_size=1000 + i, file_epoch=EPOCH + i)
               for i in range(n)]
    targets = [FileStatus(file_path=f"/backup/in/dir{i % 37}/file{i}.csv", file_size=1000 + i,
                          file_epoch=EPOCH + i) for i in reversed(range(n))]
    return sources, targets


def target_path(source_path, target_dir_path, source_path_to_cut=None):
    if source_path_to_cut:
        source_path = source_path.replace(source_path_to_cut, "", 1)
    if source_path.startswith("/"):
        source_path = source_path[1:]
    elif source_path.startswith("\\"):
        source_path = source_path[1:]
    return os.path.join(target_dir_path, source_path)


def python_transfer(h):
    """The skipping loop as plain Python, linear scan per file."""
    skipped = 0
    for s in h.source_file_status_list:
        t = target_path(s.file_path, h.target_dir_path, h.source_path_to_cut)
        found = None
        for r in h.target_file_status_list:
            if r.file_path == t:
                found = r
                break
        if found is not None and h.skip_unmodified_files and s.file_size == found.file_size \
                and abs(s.file_epoch - found.file_epoch) < 1e-4:
            h.logger.debug("File not changed, will not be copied. " + s.file_path)
            skipped += 1
            continue
        raise AssertionError("every file is unchanged here")
    return skipped


def best(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    logging.getLogger("kelvara.core").setLevel(logging.INFO)
    for n, runs_b in size(((1000, 3), (10000, 1)), ((1000, 1),)):
        sources, targets = lists(n)
        h = LocalToLocalParcelrelay([], "/backup", source_path_to_cut="/data/")
        h.source_file_status_list, h.target_file_status_list = sources, targets
        ta = best(h.transfer, 3)
        tb = best(lambda: python_transfer(h), runs_b)
        print(f"{n:6d} files: native index {ta * 1000:9.2f} ms   plain Python scan {tb * 1000:9.2f} ms   "
              f"t(b)/t(a) = {tb / ta:8.1f}")


if __name__ == "__main__":
    main()
