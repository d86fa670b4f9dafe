"""Local file tree listing: Shelfatlas.get_tree against a plain-Python walk
that makes the same records (os.listdir, os.access, os.path.isdir /
getsize / getmtime, a zone-aware datetime per file, ObjectStorageMeta built
with its named fields), on two generated trees:

  (a) one folder of 50,000 files;
  (b) 200 folders of 250 files each, listed from their parent (max_level 1,
      so every folder is expanded).

Both walks must give equal records. Prints the best of 3 wall times of each
and the ratio python/native (target >= 3). Files are made in /dev/shm when
there is one."""

import datetime
import os
import tempfile
import time

from dateutil import tz

from kelvaracore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus
from kelvaracore.shelfatlas import Shelfatlas
from benchkit import size  # noqa: E402

RUNS = size(3, 1)
FLAT = size(50_000, 2_000)
FOLDERS, PER_FOLDER = size((200, 250), (20, 50))
EPOCH = 1_700_000_000.25


def python_walk(path, level, max_level, zone):
    """The reference: the same walk, one record at a time in plain Python."""
    out = []
    if not os.access(path, os.R_OK):
        return out
    try:
        names = sorted(os.listdir(path), key=str.lower)
        for name in names:
            full = os.path.join(path, name)
            if not os.access(full, os.R_OK) or name.startswith("."):
                continue
            if os.path.isdir(full):
                rec = ObjectStorageMeta(key=full, name=name, prefix=path, is_folder=True, level=level)
                if level < max_level:
                    rec.children = python_walk(full, level + 1, max_level, zone)
                    rec.children_loaded = StorageMetaChildrenLoadStatus.LOADED
                out.append(rec)
            else:
                try:
                    size = os.path.getsize(full)
                except OSError:
                    size = 0
                try:
                    when = datetime.datetime.fromtimestamp(os.path.getmtime(full), zone)
                except (OSError, ValueError, OverflowError):
                    when = None
                out.append(ObjectStorageMeta(key=full, name=name, prefix=path, is_folder=False, level=level,
                                             size=size, last_modified=when))
    except PermissionError:
        pass
    return out


def make_files(folder, count, tag):
    for i in range(count):
        p = os.path.join(folder, f"{tag}-File_{i:05d}.csv" if i % 2 else f"{tag}-file_{i:05d}.txt")
        with open(p, "wb") as f:
            f.write(b"x" * (i % 97))
        os.utime(p, (EPOCH + i, EPOCH + i))


def best(fn):
    t_best, result = float("inf"), None
    for _ in range(RUNS):
        t = time.perf_counter()
        result = fn()
        t_best = min(t_best, time.perf_counter() - t)
    return t_best, result


def compare(title, folder):
    atlas = Shelfatlas(max_level=1)
    zone = atlas.time_zone
    native_t, native = best(lambda: atlas.get_tree(folder))
    python_t, python = best(lambda: python_walk(folder, 0, 1, zone))
    assert native == python, "the two walks disagree"
    files = sum(len(r.children) if r.is_folder else 1 for r in native)
    print(f"{title}: {files:,} files  native {native_t * 1e3:8.1f} ms  python {python_t * 1e3:8.1f} ms  "
          f"ratio {python_t / native_t:5.2f}x (target >= 3)")


def main():
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="kvr-bench-atlas-", dir=base) as root:
        flat = os.path.join(root, "flat")
        os.mkdir(flat)
        make_files(flat, FLAT, "f")
        tree = os.path.join(root, "tree")
        os.mkdir(tree)
        for k in range(FOLDERS):
            sub = os.path.join(tree, f"Folder_{k:03d}")
            os.mkdir(sub)
            make_files(sub, PER_FOLDER, f"d{k}")
        print(f"Shelfatlas.get_tree (UTC times), best of {RUNS}, {os.cpu_count()} cores")
        compare(f"one folder of {FLAT:,} files", flat)
        compare(f"{FOLDERS} folders x {PER_FOLDER} files (level 1)", tree)


if __name__ == "__main__":
    main()
