"""Small local files that used to cost minutes or gigabytes, each against a
plain file of the same kind read in the same run:

- a 4 MB worksheet file whose zip holds present_data.csv three times, 1.3 GiB
  of zeros each (opened in preview mode, as folder listings open it), against
  a worksheet file with 1 MB of present data; it must be refused in well under
  a second;
- a few hundred bytes whose member claims 3.9 GiB: time and peak allocation;
- the read statistics of a 20 kB CSV holding one byte above 0x7F and one long
  run of ASCII letters, against a 20 kB Latin-1 CSV of ordinary rows.

Prints the times, the ratios and the peak allocations (tracemalloc)."""
import base64
import json
import os
import struct
import tempfile
import time
import tracemalloc
import zipfile
import zlib

from benchkit import size
from kelvaracore.homeshelf import Homeshelf, LeafbookFile

MEMBER = size(int(1.3 * (1 << 30)), 16 << 20)
PIECE = 64 << 20


def deflated_zeros(size):
    """(raw deflate stream, crc32) of `size` zero bytes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros, parts, crc = bytes(PIECE), [], 0
    for start in range(0, size, PIECE):
        piece = zeros[:min(PIECE, size - start)]
        parts.append(packer.compress(piece))
        crc = zlib.crc32(piece, crc)
    parts.append(packer.flush())
    return b"".join(parts), crc


def write_zip(path, members):
    """A zip of (name, method, stored bytes, crc, size) in order, names repeated as given."""
    with open(path, "wb") as f:
        central = []
        for name, method, data, crc, size in members:
            offset = f.tell()
            encoded = name.encode()
            f.write(struct.pack("<4s2B4HL2L2H", b"PK\x03\x04", 20, 0, 0, method, 0, 0x21, crc, len(data), size,
                                len(encoded), 0))
            f.write(encoded)
            f.write(data)
            central.append(struct.pack("<4s4B4HL2L5H2L", b"PK\x01\x02", 20, 3, 20, 0, 0, method, 0, 0x21, crc,
                                       len(data), size, len(encoded), 0, 0, 0, 0, 0, offset) + encoded)
        start = f.tell()
        for entry in central:
            f.write(entry)
        f.write(struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(central), len(central), f.tell() - start, start, 0))


def stored(name, data):
    return name, 0, data, zlib.crc32(data), len(data)


def head_members():
    doc = base64.b64encode(base64.b64encode(json.dumps({"step_list": []}).encode()))
    return [stored("core_version", b"25.5.0"), stored("meta_data", doc)]


def timed(fn, repeat=size(3, 1)):
    best, outcome = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        try:
            outcome = fn()
        except Exception as e:  # the hostile files are refused
            outcome = e
        best = min(best, time.perf_counter() - t)
    return best, outcome


def peak_of(fn):
    tracemalloc.start()
    try:
        fn()
    except Exception:
        pass
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main():
    hs = Homeshelf()
    with tempfile.TemporaryDirectory(prefix="kvr-bench-") as folder:
        t = time.perf_counter()
        data, crc = deflated_zeros(MEMBER)
        twice = os.path.join(folder, "twice.kvr")
        write_zip(twice, head_members() + [("present_data.csv", 8, data, crc, MEMBER)] * 3)
        plain = os.path.join(folder, "plain.kvr")
        rows = b"".join(b"%07d,abc\n" % i for i in range(size(100_000, 10_000)))
        write_zip(plain, head_members() + [stored("present_data.csv", rows)])
        claims = os.path.join(folder, "claims.kvr")
        small = zlib.compress(b"a,b\n1,2\n")[2:-4]
        write_zip(claims, head_members() + [("present_data.csv", 8, small, zlib.crc32(b"a,b\n1,2\n"),
                                             int(3.9 * (1 << 30)))])
        print(f"generated in {time.perf_counter() - t:.1f} s: {os.path.getsize(twice) / 1e6:.1f} MB with three "
              f"{MEMBER / (1 << 30):.1f} GiB members, {os.path.getsize(claims)} bytes claiming 3.9 GiB")

        ref_t, _ = timed(lambda: LeafbookFile.read_leafbook_file(plain, preview_only=True))
        dup_t, outcome = timed(lambda: LeafbookFile.read_leafbook_file(twice, preview_only=True))
        assert isinstance(outcome, zipfile.BadZipFile), outcome
        print(f"name stored three times: refused in {dup_t * 1000:.1f} ms ({outcome}); plain 1 MB file "
              f"{ref_t * 1000:.1f} ms; ratio {dup_t / ref_t:.2f}; peak "
              f"{peak_of(lambda: LeafbookFile.read_leafbook_file(twice, preview_only=True)) / 1e6:.1f} MB")
        claim_t, outcome = timed(lambda: LeafbookFile.read_leafbook_file(claims))
        assert isinstance(outcome, zipfile.BadZipFile), outcome
        print(f"3.9 GiB claimed: refused in {claim_t * 1000:.1f} ms ({outcome}); ratio {claim_t / ref_t:.2f}; "
              f"peak {peak_of(lambda: LeafbookFile.read_leafbook_file(claims)) / 1e6:.1f} MB")

        run = os.path.join(folder, "run.csv")
        with open(run, "wb") as f:
            f.write(b"a" * 20_000 + b" \xe9")
        latin = os.path.join(folder, "latin.csv")
        with open(latin, "wb") as f:
            f.write("".join(f"Zoë{i},Besançon Château\n" for i in range(1000)).encode("latin-1")[:20_002])
        plain_t, plain_stats = timed(lambda: hs.get_file_read_stats(latin), repeat=1)
        run_t, run_stats = timed(lambda: hs.get_file_read_stats(run), repeat=1)
        print(f"read statistics, 20 kB: a run of letters {run_t:.2f} s ({run_stats.encoding}), plain Latin-1 rows "
              f"{plain_t:.2f} s ({plain_stats.encoding}); ratio {run_t / plain_t:.1f}")


if __name__ == "__main__":
    main()
