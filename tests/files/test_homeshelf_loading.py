"""Sampled loading of local CSV files and folders: sample sizes, methods,
the bottom and random block reads (their sizing, text-mode reading and
fallback), folder walks, encodings by path and the other file types."""
import logging
import os
import time
import types

import pandas as pd
import pytest
import requests

import kelvaracore.homeshelf as homeshelf_module
from kelvaracore.homeshelf import Homeshelf, HomeshelfReadStats
from kelvaracore.sampling import SamplingSettings
from standins.hostile import HostilePeer


def numbered(path, rows, start=0, newline="\n", width=6):
    """A CSV of fixed-width rows: id, a text column."""
    with open(path, "w", newline="") as f:
        f.write("id,name" + newline)
        f.write("".join(f"{i:0{width}d},n{i:0{width}d}{newline}" for i in range(start, start + rows)))
    return str(path)


def settings(method, app=None, worker=None):
    return SamplingSettings(sampling_method=method, sample_size_app=app, sample_size_worker=worker)


def read_bytes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar")).split()[1])


# --- one file -------------------------------------------------------------------

@pytest.mark.parametrize("worker, app, rows", [(5000, 20000, 5000), (None, 20000, 20000), (None, None, 10000)])
def test_sample_sizes(d, hs, worker, app, rows):
    path = numbered(d / "a.csv", 30_000)
    df = hs.load_csv(path, settings("TOP", app, worker), encoding="utf-8")
    assert len(df) == rows and df.index[0] == 0


def test_a_sample_size_of_zero_is_used_as_given(d, hs):
    with pytest.raises(ValueError):  # the chunked reader refuses chunks of 0 rows
        hs.load_csv(numbered(d / "a.csv", 10), settings("TOP", 0, None), encoding="utf-8")


def test_methods_on_one_file(d, hs):
    path = numbered(d / "a.csv", 20_000)
    top = hs.load_csv(path, settings("TOP", 1000))
    assert top["id"].tolist() == list(range(1000))
    bottom = hs.load_csv(path, settings("BOTTOM", 1000))
    assert bottom["id"].tolist() == list(range(19_000, 20_000))
    assert bottom.index.tolist() == list(range(1000))
    random = hs.load_csv(path, settings("RANDOM", 1000))
    assert len(random) == 1000 and random.index.tolist() == list(range(1000))
    assert random["id"].is_unique and random["id"].between(0, 19_999).all()
    assert random["id"].max() > 15_000 and random["id"].min() < 5_000  # drawn across the file
    assert (random["name"] == "n" + random["id"].map("{:06d}".format)).all()
    everything = hs.load_csv(path, settings("ALL"))
    assert len(everything) == 20_000 and list(everything.columns) == ["id", "name"]


def test_unknown_and_undecided_methods(d, hs, core_log, run_py_optimized):
    path = numbered(d / "a.csv", 10)
    with pytest.raises(AttributeError, match="^Unknown sampling method top$"):
        hs.load_csv(path, settings("top"), encoding="utf-8")
    with pytest.raises(AssertionError, match="^Auto sampling settings must be decided in advance$"):
        hs.load_csv(path, settings(None), encoding="utf-8")
    with pytest.raises(AssertionError, match="^Auto sampling must be set in advance$"):
        hs.load_csv(str(d), settings(None), encoding="utf-8")
    empty = hs.load_csv(str(d), settings("top"), encoding="utf-8")
    assert empty.empty and "Returning empty dataframe" in [r.getMessage() for r in core_log
                                                           if r.levelno == logging.ERROR]
    out = run_py_optimized(f"""
        from kelvaracore.homeshelf import Homeshelf, HomeshelfReadStats
        from kelvaracore.sampling import SamplingSettings
        h, s = Homeshelf(), SamplingSettings(sampling_method=None)
        print(len(h.load_csv({str(d)!r}, s, encoding="utf-8")))
        try:
            h.load_csv({path!r}, s, encoding="utf-8")
        except AttributeError as e:
            print(e)
    """)
    lines = out.stdout.splitlines()
    assert "0" in lines and "Unknown sampling method None" in lines, out.stderr


def test_top_reader_is_closed_when_taking_the_chunk_fails(d, hs, monkeypatch):
    closed = []

    class Reader:
        def get_chunk(self, n):
            raise RuntimeError("broken chunk")

        def close(self):
            closed.append(True)

    fake_pd = types.SimpleNamespace(**{k: getattr(pd, k) for k in ("DataFrame", "concat")},
                                    read_csv=lambda *a, **k: Reader())
    monkeypatch.setattr(homeshelf_module, "pd", fake_pd)
    with pytest.raises(RuntimeError, match="broken chunk"):
        hs.load_csv(numbered(d / "a.csv", 10), settings("TOP"), encoding="utf-8")
    assert closed == [True]


def test_all_retries_with_the_python_engine(d, hs, monkeypatch):
    engines = []

    def read_csv(path, **kw):
        engines.append(kw["engine"])
        if kw["engine"] == "c":
            raise ValueError("c engine failed")
        return pd.read_csv(path, **kw)

    monkeypatch.setattr(homeshelf_module, "pd", types.SimpleNamespace(read_csv=read_csv))
    df = hs.load_csv(numbered(d / "a.csv", 5), settings("ALL"), encoding="utf-8")
    assert engines == ["c", "python"] and len(df) == 5


# --- bottom read ------------------------------------------------------------------

def test_bottom_of_a_small_file_keeps_one_header(d, hs):
    path = numbered(d / "a.csv", 50)
    df = hs._load_bottom(path, "utf-8", 100)
    assert df["id"].tolist() == list(range(50)) and list(df.columns) == ["id", "name"]


def test_bottom_block_starting_at_a_line_drops_that_line(d, hs, monkeypatch):
    path = numbered(d / "a.csv", 1000)  # 15-byte rows after an 8-byte header
    # 100 rows estimated in 15,008 bytes: 150.08 bytes a row; 1.05 * 10 rows is
    # 1,575.84 -> 1,576 bytes, which starts 1 byte into a line.
    df = hs._load_bottom(path, "utf-8", 10, 100)
    assert df["id"].tolist() == list(range(990, 1000))
    # An estimate of 7.5 bytes a row: round(1.05 * 200 * 7.5) = 1,575 bytes,
    # exactly the last 105 rows; the first of them is dropped as well. That
    # leaves the block short of 200 rows, so a second read reaches further back.
    parsed = []

    def read_table(buffer, **kw):
        parsed.append(buffer.getvalue())
        return pd.read_table(buffer, **kw)

    monkeypatch.setattr(homeshelf_module, "pd", types.SimpleNamespace(read_table=read_table))
    df = hs._load_bottom(path, "utf-8", 200, os.path.getsize(path) / 7.5)
    assert parsed[0] == "id,name\n" + "".join(f"{i:06d},n{i:06d}\n" for i in range(896, 1000))
    assert len(parsed) == 2 and df["id"].tolist() == list(range(800, 1000))
    assert df.index.tolist() == list(range(200))


def rising(path, rows):
    """A CSV whose rows grow wider toward its end: unpadded ids."""
    with open(path, "w") as f:
        f.write("id,name\n" + "".join(f"{i},item\n" for i in range(rows)))
    return str(path)


@pytest.mark.parametrize("rows, samples, estimate", [
    (20_000, 1_000, 0),  # estimated from the read statistics
    (20_000, 1_000, None),
    (200_000, 10_000, 0),
    (20_000, 1_000, 200_000),  # an estimate far above the file's rows
    (500, 1_000, 50_000),  # fewer rows than asked: all of them
])
def test_bottom_gives_the_whole_sample_when_rows_widen_toward_the_end(d, hs, rows, samples, estimate):
    path = rising(d / "a.csv", rows)
    df = hs.load_csv(path, settings("BOTTOM", samples), encoding="utf-8", estimated_row_count=estimate)
    last = list(range(max(rows - samples, 0), rows))
    assert df["id"].tolist() == last and df.index.tolist() == list(range(len(last)))


def test_a_short_bottom_block_reads_on_only_as_far_as_needed(d, hs):
    path = rising(d / "big.csv", 1_000_000)  # 11.9 MB, rows of 7 to 12 bytes
    estimate = hs.get_file_read_stats(path).estimated_rows
    before = read_bytes()
    df = hs._load_bottom(path, "utf-8", 10_000, estimate)
    spent = read_bytes() - before
    assert df["id"].tolist() == list(range(990_000, 1_000_000))
    # A first block of about 113,000 bytes, then one twice as long: not the file.
    assert spent < 400_000


def test_bottom_reads_only_its_block(d, hs):
    path = numbered(d / "big.csv", 400_000)  # 5.6 MB
    before = read_bytes()
    df = hs.load_csv(path, settings("BOTTOM", 100), encoding="utf-8", estimated_row_count=None)
    spent = read_bytes() - before
    assert df["id"].tolist() == list(range(399_900, 400_000))
    assert spent < 600_000  # the statistics' two blocks and the bottom block, not the file


def test_bottom_line_ends_and_undecodable_bytes(d, hs):
    crlf = numbered(d / "crlf.csv", 200, newline="\r\n")
    assert hs._load_bottom(crlf, "utf-8", 5, 200)["name"].tolist() == [f"n{i:06d}" for i in range(195, 200)]
    cr = numbered(d / "cr.csv", 200, newline="\r")
    assert hs._load_bottom(cr, "utf-8", 5, 200)["id"].tolist() == list(range(195, 200))
    bad = d / "bad.csv"
    bad.write_bytes(b"id,name\n" + b"".join(b"%d,x\xff%d\n" % (i, i) for i in range(100)))
    assert hs._load_bottom(str(bad), "utf-8", 2, 100)["name"].tolist() == ["x\ufffd98", "x\ufffd99"]


def test_bottom_of_a_latin1_file(d, hs):
    path = d / "latin.csv"
    path.write_bytes(("id,city\n" + "".join(f"{i:04d},Genève{i:04d}\n" for i in range(3000))).encode("latin-1"))
    df = hs.load_csv(str(path), settings("BOTTOM", 3), estimated_row_count=0)
    assert df["city"].tolist() == ["Genève2997", "Genève2998", "Genève2999"]
    assert df.index.tolist() == [0, 1, 2]


def test_bottom_failures_reach_the_caller(d, hs):
    with pytest.raises(FileNotFoundError):
        hs._load_bottom(str(d / "missing.csv"), "utf-8", 10, 100)
    path = numbered(d / "a.csv", 10)
    with pytest.raises(LookupError):
        hs._load_bottom(path, "no-such-codec", 10, 100)

    class NoRows(Homeshelf):
        def get_file_read_stats(self, file_path):
            return HomeshelfReadStats(0, 0, 0, "utf-8", 0.0)

    with pytest.raises(ZeroDivisionError):
        NoRows()._load_bottom(path, "utf-8", 10)  # an estimate that stays 0
    ragged = d / "ragged.csv"
    ragged.write_text("a,b\n1,2\n3,4,5,6\n")
    with pytest.raises(pd.errors.ParserError):  # the bottom parse skips no bad lines
        hs._load_bottom(str(ragged), "utf-8", 10, 2)


# --- random read -------------------------------------------------------------------

def test_random_blocks_are_evenly_spaced_and_sized(d, hs):
    """10,000,000 bytes of 100-byte rows, 100,000 rows estimated, 50 samples:
    5 blocks 2,000,000 bytes apart, 13 rows (1,300 bytes) read from each."""
    path = d / "r.csv"
    row = "{:09d}," + "x" * 89 + "\n"
    with open(path, "w") as f:
        f.write("id," + "h" * 96 + "\n")
        f.write("".join(row.format(i) for i in range(99_999)))
    assert os.path.getsize(path) == 10_000_000
    before = read_bytes()
    df = hs._load_random(str(path), "utf-8", 50, 100_000)
    assert read_bytes() - before < 10_000
    assert len(df) == 50 and df.index.tolist() == list(range(50))
    blocks = {(i + 1) // 20_000 for i in df["id"]}  # row i sits at byte (i + 1) * 100
    assert blocks <= {0, 1, 2, 3, 4}
    offsets = {(i + 1) % 20_000 for i in df["id"]}
    assert max(offsets) <= 12  # whole lines within the first 1,300 bytes of each block


def test_random_with_few_rows_reads_the_whole_file_as_one_block(d, hs):
    path = numbered(d / "a.csv", 30)
    df = hs._load_random(path, "utf-8", 100, 30)
    assert df["id"].tolist() == list(range(30))  # all rows, as parsed
    no_final_lf = d / "b.csv"
    no_final_lf.write_text("id\n1\n2\n3")
    assert hs._load_random(str(no_final_lf), "utf-8", 100, 3)["id"].tolist() == [1, 2]


def test_random_uses_the_statistics_when_no_estimate_is_given(d, hs, monkeypatch):
    path = numbered(d / "a.csv", 2000)
    asked = []
    real = Homeshelf.get_file_read_stats
    monkeypatch.setattr(Homeshelf, "get_file_read_stats", lambda self, p: (asked.append(p), real(self, p))[1])
    hs._load_random(path, "utf-8", 100)
    hs.load_csv(path, settings("RANDOM", 100), encoding="utf-8")  # estimate None: not replaced by 1000
    assert asked == [path, path]


@pytest.mark.parametrize("estimate, samples, expected", [
    (1_000_000, 10_000, list(range(99, 1000, 100))),  # header and every 100th line
    (50, 100, list(range(1000))),  # estimate below the sample: the whole file
])
def test_random_fallback(d, hs, core_log, monkeypatch, estimate, samples, expected):
    path = numbered(d / "a.csv", 1000)
    fake_pd = types.SimpleNamespace(read_csv=pd.read_csv, DataFrame=pd.DataFrame,
                                    read_table=lambda *a, **k: 1 / 0)
    monkeypatch.setattr(homeshelf_module, "pd", fake_pd)
    df = hs._load_random(path, "utf-8", samples, estimate)
    assert df["id"].tolist() == expected
    warning = [r for r in core_log if r.levelno == logging.WARNING]
    assert warning[0].getMessage() == f"Could not load {path} random" and warning[0].exc_info


@pytest.mark.parametrize("estimate, outcome", [
    (float("inf"), OverflowError),  # int() of the block count fails, then the fallback's
    (float("nan"), ValueError),
    (10**30, 0),  # one empty block, then the fallback keeps the header alone
    (-10**9, 20_000),  # blocks that never advance: the fallback reads the whole file
])
def test_random_with_estimates_out_of_range_ends(d, hs, estimate, outcome):
    path = numbered(d / "a.csv", 20_000)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            hs._load_random(path, "utf-8", 10, estimate)
    else:
        df = hs._load_random(path, "utf-8", 10, estimate)
        assert list(df.columns) == ["id", "name"] and len(df) == outcome


@pytest.fixture
def parses(monkeypatch):
    """The number of block parses of the bottom read (the CSV reader of the
    statistics is not counted)."""
    seen = []

    def read_table(*args, **kwargs):
        seen.append(1)
        return pd.read_table(*args, **kwargs)

    monkeypatch.setattr(homeshelf_module, "pd", types.SimpleNamespace(read_csv=pd.read_csv, DataFrame=pd.DataFrame,
                                                                      read_table=read_table))
    return seen


class OddStatistics(Homeshelf):
    """Read statistics whose row estimate is negative."""

    def get_file_read_stats(self, file_path):
        return HomeshelfReadStats(os.path.getsize(file_path), -5, 0, "utf-8", 0.0)


@pytest.mark.parametrize("reader, estimate", [
    (Homeshelf, -5), (Homeshelf, -1), (Homeshelf, 0.5), (OddStatistics, 0), (OddStatistics, -5)])
@pytest.mark.parametrize("samples", [10, 100_000])
def test_bottom_takes_an_estimate_below_one_row_for_none(d, parses, reader, estimate, samples):
    small = numbered(d / "small.csv", 40)  # 608 bytes
    df = reader()._load_bottom(small, "utf-8", samples, estimate)
    assert df["id"].tolist() == list(range(max(40 - samples, 0), 40))
    assert len(parses) <= 2  # one block, and at most one further back


@pytest.mark.parametrize("estimate", [-5, 0.5])
def test_bottom_of_one_long_line_with_an_estimate_below_one_row(d, hs, parses, estimate):
    path = d / "line.csv"
    path.write_text("a," + "x" * 3_000_000)  # a 3 MB header line and no rows
    df = hs._load_bottom(str(path), "utf-8", 1000, estimate)
    assert len(df) == 0 and len(parses) == 1


@pytest.mark.parametrize("samples, estimate, error, text", [
    (5, float("nan"), ValueError, "cannot convert float NaN to integer"),
    (1e308, 1, OverflowError, "cannot convert float infinity to integer"),
])
def test_bottom_block_size_that_is_no_number(d, hs, samples, estimate, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        hs._load_bottom(numbered(d / "a.csv", 10), "utf-8", samples, estimate)


def test_random_of_zero_samples_fails(d, hs):
    with pytest.raises(ZeroDivisionError):
        hs._load_random(numbered(d / "a.csv", 10), "utf-8", 0, 10)


# --- folders ------------------------------------------------------------------------

@pytest.fixture
def three(d):
    """a.csv, b.csv, c.csv of 10,000 rows each, numbered on across the files."""
    return [numbered(d / f"{name}.csv", 10_000, start=k * 10_000) for k, name in enumerate("abc")]


class Spy(Homeshelf):
    def __init__(self):
        self.loaded = []

    def _load_csv(self, file_path, sampling_settings, encoding, estimated_row_count):
        self.loaded.append(os.path.basename(file_path))
        return super()._load_csv(file_path, sampling_settings, encoding, estimated_row_count)


def test_folder_top_stops_once_the_sample_is_collected(d, three):
    spy = Spy()
    df = spy.load_csv(str(d), settings("TOP", 10_000), encoding="utf-8")
    assert spy.loaded == ["a.csv", "b.csv"]
    assert df["id"].tolist() == list(range(10_000)) and df.index.tolist() == list(range(10_000))


def test_folder_bottom_walks_back_and_keeps_joined_numbers(d, three, monkeypatch):
    listing = Homeshelf.get_file_status(str(d), True)
    order = [s.file_path for s in listing]
    monkeypatch.setattr(Homeshelf, "get_file_status", staticmethod(lambda *a, **k: listing))
    spy = Spy()
    df = spy.load_csv(str(d), settings("BOTTOM", 10_000), encoding="utf-8", estimated_row_count=10_000)
    assert spy.loaded == ["c.csv", "b.csv"]
    assert df["id"].tolist() == list(range(20_000, 30_000))
    assert df.index.tolist() == list(range(10_000, 20_000))
    assert [s.file_path for s in listing] == order  # walked back over a copy


def test_folder_all_and_random(d, hs):
    numbered(d / "a.csv", 3)
    (d / "notes.txt").write_text("not loaded")
    (d / "sub").mkdir()
    numbered(d / "sub" / "b.csv", 2, start=3)
    df = hs.load_csv(str(d), settings("ALL"), encoding="utf-8")
    assert df["id"].tolist() == [0, 1, 2, 3, 4] and df.index.tolist() == list(range(5))
    df = hs.load_csv(str(d), settings("RANDOM", 100), encoding="utf-8")
    assert sorted(df["id"]) == [0, 1, 2, 3, 4] and df.index.tolist() == list(range(5))
    df = hs.load_csv(str(d), settings("RANDOM", 3), encoding="utf-8")
    assert len(df) == 3 and df.index.tolist() == [0, 1, 2]


def test_folder_without_csv_files_fails_to_join(d, hs):
    (d / "notes.txt").write_text("x")
    with pytest.raises(ValueError, match="No objects to concatenate"):
        hs.load_csv(str(d), settings("ALL"), encoding="utf-8")


# --- encodings by path and other file types ----------------------------------------------

def test_encoding_of_a_file_and_of_a_folder(d):
    latin = d / "a.csv"
    latin.write_bytes("id,c\n1,Genève Zoë\n".encode("latin-1"))
    utf8 = d / "b.csv"
    utf8.write_bytes("id,c\n1,Genève xy\n".encode("utf-8"))
    assert latin.stat().st_size == utf8.stat().st_size

    class Seen(Homeshelf):
        def _get_file_read_stats(self, file_path):
            self.seen = file_path
            return super()._get_file_read_stats(file_path)

    h = Seen()
    assert h._detect_encoding_from_path(str(d)) == h._detect_encoding_from_path(str(latin))
    assert h.seen == str(latin)  # the first of the largest
    (d / "big.txt").write_text("x" * 1000)
    h._detect_encoding_from_path(str(d))
    assert h.seen == str(d / "big.txt")  # of any file type


def test_encoding_of_an_empty_folder(d, hs):
    with pytest.raises(ValueError):
        hs._detect_encoding_from_path(str(d))


def test_load_non_csv(d):
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    frame.to_excel(d / "t.xlsx", index=False)
    frame.to_json(d / "t.json")
    frame.to_pickle(d / "t.pickle")
    for name in ("t.xlsx", "t.json", "t.pickle"):
        assert Homeshelf.load_non_csv(str(d / name)).equals(frame)
    with pytest.raises(NotImplementedError, match="^File type not supported yet. report.XLSX$"):
        Homeshelf.load_non_csv("report.XLSX")


# --- names that are addresses: fetched through the gateway or refused, never by pandas -----

FRAME = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})


def served(kind):
    """FRAME as the bytes of a file of that kind."""
    import io
    out = io.BytesIO()
    {"json": FRAME.to_json, "xlsx": lambda f: FRAME.to_excel(f, index=False),
     "csv": lambda f: FRAME.to_csv(f, index=False), "pickle": FRAME.to_pickle}[kind](out)
    return out.getvalue()


# Every loader that hands pandas a name: (file kind, the call).
LOADERS = {
    "load_non_csv json": ("json", lambda hs, name: Homeshelf.load_non_csv(name)),
    "load_non_csv xlsx": ("xlsx", lambda hs, name: Homeshelf.load_non_csv(name)),
    "_load_csv ALL": ("csv", lambda hs, name: hs._load_csv(name, settings("ALL"), "utf-8", None)),
    "_load_csv TOP": ("csv", lambda hs, name: hs._load_csv(name, settings("TOP", 10), "utf-8", None)),
    "_load_random fallback": ("csv", lambda hs, name: hs._load_random(name, "utf-8", 10, 2)),
    "xlsx read stats": ("xlsx", lambda hs, name: hs._get_xlsx_file_read_stats(name).preview_df),
}


@pytest.fixture
def fetch_timeout(monkeypatch):
    def set_to(seconds):
        monkeypatch.setattr(homeshelf_module, "FETCH_TIMEOUT_SEC", seconds)
    return set_to


@pytest.mark.parametrize("loader", [k for k in LOADERS if k != "xlsx read stats"])
def test_an_http_address_is_read_from_the_gateways_fetch(hs, loader):
    kind, load = LOADERS[loader]
    with HostilePeer("body", prefix=served(kind)) as peer:
        df = load(hs, f"{peer.url}t.{kind}")
    assert df.reset_index(drop=True).equals(FRAME)
    assert b"python-requests" in peer.requests_seen[0]  # the gateway's client, not pandas' own urlopen


@pytest.mark.parametrize("loader", list(LOADERS))
@pytest.mark.parametrize("behaviour", ["byte_drip", "header_drip"])
def test_a_dripping_address_ends_at_the_time_out(hs, loader, behaviour, fetch_timeout):
    kind, load = LOADERS[loader]
    fetch_timeout(1)
    with HostilePeer(behaviour) as peer:
        start = time.monotonic()
        with pytest.raises(requests.ReadTimeout, match="^The file fetch timed out: no whole reply within 1.0 s"):
            load(hs, f"{peer.url}t.{kind}")
        assert time.monotonic() - start < 1 + 3


@pytest.mark.parametrize("loader", ["load_non_csv json", "_load_csv ALL"])
def test_an_endless_address_stops_at_the_body_limit(hs, loader, fetch_timeout):
    kind, load = LOADERS[loader]
    fetch_timeout(60)
    with HostilePeer("endless") as peer, \
            pytest.raises(requests.RequestException, match="^The file fetch: the reply's body is longer than 67108864"):
        load(hs, f"{peer.url}t.{kind}")


def test_a_failed_reply_is_an_error_naming_its_status(hs):
    with HostilePeer("not_utf8", status=404) as peer, \
            pytest.raises(requests.HTTPError, match="^The file fetch failed: 404 Whatever: "):
        Homeshelf.load_non_csv(f"{peer.url}t.json")


def test_a_pickle_named_by_an_address_is_never_fetched(d):
    with HostilePeer("body", prefix=served("pickle")) as peer:
        with pytest.raises(ValueError, match="^A pickle is read only from a local file: unpickling runs"):
            Homeshelf.load_non_csv(f"{peer.url}t.pickle")
        assert peer.requests == 0
    (d / "t.pickle").write_bytes(served("pickle"))
    assert Homeshelf.load_non_csv(str(d / "t.pickle")).equals(FRAME)  # a local one is read


def test_local_files_are_read_without_the_http_client(d, run_py):
    # The HTTP client is imported for a name that is an address only: its
    # imports leave a logging handler whose clean-up at exit needs logging's
    # lock, which a daemon thread stopped by the interpreter may hold.
    (d / "a.csv").write_text("id,name\n1,x\n")
    FRAME.to_json(d / "t.json")
    r = run_py(f"""
        import sys
        from kelvaracore.homeshelf import Homeshelf
        from kelvaracore.sampling import SamplingSettings
        bottom = SamplingSettings(sampling_method="BOTTOM", sample_size_app=10, sample_size_worker=None)
        Homeshelf().load_csv({str(d / "a.csv")!r}, bottom)
        Homeshelf.load_non_csv({str(d / "t.json")!r})
        print(sorted(m for m in ("requests", "urllib3", "charset_normalizer") if m in sys.modules))
    """)
    assert r.stdout.strip() == "[]", r.stderr


@pytest.mark.parametrize("name, scheme", [
    ("ftp://127.0.0.1:9/t.json", "ftp"),
    ("s3://bucket/t.json", "s3"),
    ("memory://t.json", "memory"),
    ("FILE:///etc/t.json", "file"),
])
def test_addresses_the_gateway_does_not_fetch_are_refused(name, scheme):
    with pytest.raises(ValueError, match=f"^The file fetch: '{scheme}' addresses are not read; give a local path"):
        Homeshelf.load_non_csv(name)


# --- the native block reads against a text-mode file --------------------------------------

def text_mode_random(path, encoding, samples, estimate):
    """The random block phase read through the interpreter's text-mode file
    (seek to byte offsets, read a count of characters)."""
    import io
    import math
    with open(path, encoding=encoding, errors="replace") as f:
        size = f.seek(0, 2)
        per_row = size / estimate
        chunks = int(estimate / samples) or 1
        while chunks > 1 and 10 * per_row > size / chunks:
            chunks -= 1
        if 10 * chunks > samples:
            chunks = max(int(samples / 10), 1)
        need = math.ceil(samples / chunks * 1.3)
        per_chunk = int(size / chunks)
        to_read = min(int(need * per_row), per_chunk)
        parts = []
        for index in range(chunks):
            location = index * per_chunk
            if location > size:
                break
            f.seek(location)
            text = f.read(min(to_read, size - location))
            last = text.rfind("\n")
            if last >= 0:
                parts.append(text[(0 if index == 0 else text.find("\n") + 1):last + 1])
    return pd.read_table(io.StringIO("".join(parts)), sep=",", on_bad_lines="skip")


def text_mode_bottom(path, encoding, samples, estimate):
    """The bottom block read through a text-mode file, read again further
    back (one more block, at least 64 KiB more) while it comes up short."""
    import io
    with open(path, encoding=encoding, errors="replace") as f:
        header = f.readline()
        size = f.seek(0, 2)
        delta = min(round(1.05 * samples * (size / estimate)), size)
        while True:
            f.seek(size - delta)
            block = f.read(delta)
            cut = block.find("\n")
            df = pd.read_table(io.StringIO(header + (block[cut + 1:] if cut >= 0 else block)), sep=",")
            if delta >= size or len(df) >= samples:
                return df
            delta = min(size, delta + max(delta, 1 << 16))


@pytest.fixture
def mixed(d):
    """Rows of varying width with two- and three-byte characters, CR LF and
    lone CR line ends and a few undecodable bytes."""
    path = d / "mixed.csv"
    rows = [b"id,text\r\n"]
    for i in range(3000):
        end = b"\r" if i % 7 == 0 else b"\r\n" if i % 2 else b"\n"
        text = ("é" * (i % 5) + "✓" * (i % 3) + "x" * (i % 11)).encode()
        rows.append(b"%d,%s%s%s" % (i, text, b"\xff" if i % 13 == 0 else b"", end))
    path.write_bytes(b"".join(rows))
    return str(path)


@pytest.mark.parametrize("samples, estimate", [(100, 6000), (300, 9000), (40, 6000), (500, 30_000), (1000, 9000)])
def test_random_blocks_read_as_a_text_file_does(mixed, hs, samples, estimate):
    expected = text_mode_random(mixed, "utf-8", samples, estimate)
    assert 0 < len(expected) <= samples  # returned as parsed, without a draw
    got = hs._load_random(mixed, "utf-8", samples, estimate)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("samples, estimate", [(50, 3000), (10, 2500), (7, 3001), (5000, 3000)])
def test_bottom_block_reads_as_a_text_file_does(mixed, hs, samples, estimate):
    expected = text_mode_bottom(mixed, "utf-8", samples, estimate)
    if len(expected) > samples:
        expected = expected.tail(samples).reset_index(drop=True)
    pd.testing.assert_frame_equal(hs._load_bottom(mixed, "utf-8", samples, estimate), expected)
