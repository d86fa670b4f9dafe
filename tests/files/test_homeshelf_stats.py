"""Read statistics: the record, worksheet files and workbooks, CSV estimates
from two raw blocks, other files with a preview, folders from their first
file; and the content tests (binary bytes, ZIP archives, openable names,
JSON previews, encoding detection)."""
import io
import json
import logging
import os
import pickle

import pandas as pd
import pytest

import kelvaracore.homeshelf as homeshelf_module
from kelvaracore.homeshelf import Homeshelf, HomeshelfReadStats, LeafbookFile
from shared_testkit import messages


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return str(path)


# --- the record -------------------------------------------------------------

def test_record_fields_and_text():
    r = HomeshelfReadStats(file_size=0, estimated_rows=0, estimated_sec_to_process_1_mb=0, encoding="utf-8",
                           encoding_confidence=0.0)
    assert list(vars(r)) == ["file_size", "estimated_rows", "estimated_sec_to_process_1_mb", "encoding",
                             "encoding_confidence", "preview_text", "preview_df"]
    assert (r.preview_text, r.preview_df) == (None, None)
    assert str(r) == "file_size: 0 estimated_rows: 0 estimated_sec_to_process_1_mb: 0 encoding: utf-8 encoding_confidence: 0.0 "
    r.estimated_rows = None
    assert "estimated_rows: None " in str(r)
    df = pd.DataFrame({"a": [1]})
    r = HomeshelfReadStats(10, 3, 0.1, "ascii", 1.0, "text", df)
    assert r.preview_df is df and str(r).endswith("estimated_sec_to_process_1_mb: 0.1 encoding: ascii encoding_confidence: 1.0 ")


# --- worksheet files and workbooks --------------------------------------------

def kvr(path, present):
    LeafbookFile.save_leafbook_file(str(path), "{}", io.StringIO("o\n1\n"),
                                    None if present is None else io.StringIO(present))
    return str(path)


@pytest.mark.parametrize("present, rows, preview_rows", [
    ("col1,col2\n" + "".join(f"{i:04d},{i * 11:04d}\n" for i in range(3)), 3, 3),
    ("a" * 99 + "\n" + ("x" * 99 + "\n") * 999 + ("y" * 99 + "\n") * 1000, 1999, 500),  # 204,800 bytes
    ("only,header\n", 1, 0),
    ("a," + "b" * 102_400 + "\n1,2\n", 10, 1),  # no line feed in the first 102,400 bytes
])
def test_worksheet_file_statistics(d, hs, present, rows, preview_rows):
    stats = hs.get_file_read_stats(kvr(d / "w.kvr", present))
    assert stats.file_size == len(present.encode())
    assert stats.estimated_rows == rows
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("utf-8", 0.0, "")
    assert isinstance(stats.estimated_sec_to_process_1_mb, float)
    assert len(stats.preview_df) == preview_rows


def test_worksheet_file_without_present_data(d, hs):
    stats = hs.get_file_read_stats(kvr(d / "w.kvr", None))
    assert str(stats) == "file_size: 0 estimated_rows: 0 estimated_sec_to_process_1_mb: 0 encoding: utf-8 encoding_confidence: 0.0 "
    assert (stats.preview_text, stats.preview_df) == ("", None)


def test_worksheet_file_with_empty_present_data_fails_in_the_preview(d, hs):
    with pytest.raises(pd.errors.EmptyDataError):
        hs.get_file_read_stats(kvr(d / "w.kvr", ""))


def test_workbooks(d, hs, core_log):
    path = str(d / "book.xlsx")
    pd.DataFrame({"n": range(1200), "t": ["x"] * 1200}).to_excel(path, index=False)
    stats = hs.get_file_read_stats(path)
    assert (stats.file_size, stats.estimated_rows) == (os.path.getsize(path), 1200)
    assert (stats.estimated_sec_to_process_1_mb, stats.encoding, stats.preview_text) == (0, "utf-8", "")
    assert len(stats.preview_df) == 1200

    fake = write(d / "fake.xlsx", "not a workbook")
    stats = hs.get_file_read_stats(fake)
    assert (stats.file_size, stats.estimated_rows, stats.preview_df) == (14, None, None)
    assert [r for r in core_log if r.getMessage() == "Could not read df from Excel file " + fake
            and r.levelno == logging.DEBUG and r.exc_info]


# --- CSV estimates ---------------------------------------------------------------

@pytest.mark.parametrize("text, rows, preview_rows", [
    ("".join(f"{i:048d}\n" for i in range(100)), 99, 99),  # 5,000 bytes, 100 line feeds
    ("a,b,c", 10, 0),  # one line without a line feed
    ("a,b\n1,2", 1, 1),
    ("a,b\n1,2\n", 1, 1),
])
def test_csv_estimates(d, hs, text, rows, preview_rows):
    stats = hs.get_file_read_stats(write(d / "data.csv", text))
    assert stats.file_size == len(text)
    assert stats.estimated_rows == rows
    assert stats.preview_text is None
    assert len(stats.preview_df) == preview_rows
    assert stats.encoding == "ascii" and stats.encoding_confidence == 1.0


class ScriptedReadings:
    """Monotonic clock readings scripted in advance: the given offsets in
    seconds, one a reading, in order (the timing's phases take set lengths,
    which a clock moving at a fixed tick cannot give)."""

    def __init__(self, *offsets):
        self.times = [5000.0 + s for s in offsets]

    def now(self):
        return self.times.pop(0)


def test_csv_estimate_worked_example(d, hs, monkeypatch):
    """1,024,000 bytes, 1,000 line feeds in the top block and 1,200 in the
    bottom one; top read 0.004 s, bottom 0.006 s, parse 0.05 s."""
    top = (b"1234567,abc\n" * 1000).ljust(102_400, b"x")
    bottom = (b"7,z\n" * 1200).rjust(102_400, b"y")
    middle = b"m" * (1_024_000 - 2 * 102_400 - 1) + b"\n"
    path = write(d / "big.csv", top + middle + bottom)
    monkeypatch.setattr(homeshelf_module, "_monotonic", ScriptedReadings(0, 0.004, 1, 1.006, 2, 2.05).now)
    stats = hs.get_file_read_stats(path)
    assert stats.estimated_rows == 10_999
    assert stats.estimated_sec_to_process_1_mb == pytest.approx(0.04096 * 0.6 + 0.512 * 0.4)
    assert len(stats.preview_df) == 1000  # at most lines_top data rows


def test_part_files_are_measured_as_csv_and_capitals_are_not(d, hs):
    text = "a,b\n1,2\n3,4\n"
    assert hs.get_file_read_stats(write(d / "x.part", text)).estimated_rows == 2
    upper = hs.get_file_read_stats(write(d / "x.CSV", text))
    assert (upper.estimated_rows, upper.preview_df, upper.preview_text) == (None, None, text)


def test_zero_byte_csv_fails_with_the_encoding_message(d, hs, core_log):
    path = write(d / "empty.csv", b"")
    with pytest.raises(OSError) as info:
        hs.get_file_read_stats(path)
    assert str(info.value) == (
        "Could not read file with detected encoding 'None' (detection confidence is 0.0%).\nFile can be "
        "corrupted, please consider exporting from the source system again, ideally with 'utf-8' encoding."
        "\n\nFile path: " + path)
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    assert [r for r in core_log if r.getMessage() == "Could not get file stats " + path
            and r.levelno == logging.ERROR and r.exc_info]


def test_unknown_detected_encoding_fails_with_its_confidence(d, hs, monkeypatch):
    path = write(d / "x.csv", "a,b\n1,2\n")
    monkeypatch.setattr(Homeshelf, "_detect_encoding", lambda self, top, bottom=None: ("no-such-codec", 0.73123))
    with pytest.raises(OSError, match=r"^Could not read file with detected encoding 'no-such-codec' "
                                      r"\(detection confidence is 73\.12%\)"):
        hs.get_file_read_stats(path)


def test_latin1_csv(d, hs):
    text = "name,city\n" + "".join(f"Zoë{i},Besançon Château Genève\n" for i in range(300))
    path = write(d / "latin.csv", text.encode("latin-1"))
    stats = hs.get_file_read_stats(path)
    assert stats.encoding.lower() in ("iso-8859-1", "windows-1252")
    assert stats.preview_df["city"].iloc[0] == "Besançon Château Genève"


def test_missing_path(d, hs):
    missing = str(d / "nope.csv")
    for call in (hs.get_file_read_stats, hs._get_file_read_stats):
        with pytest.raises(FileNotFoundError) as info:
            call(missing)
        assert str(info.value) == "File not found " + missing


# --- other files --------------------------------------------------------------

def test_other_text_files_get_a_tidied_preview(d, hs):
    stats = hs.get_file_read_stats(write(d / "doc.json", '{"a":1}'))
    assert stats.preview_text == '{\n    "a": 1\n}'
    assert (stats.estimated_rows, stats.estimated_sec_to_process_1_mb, stats.preview_df) == (None, 0, None)
    assert stats.encoding == "ascii"
    no_ext = hs.get_file_read_stats(write(d / "README", "hello"))  # taken for .txt
    assert no_ext.preview_text == "hello" and no_ext.estimated_rows is None


def test_binary_files_get_no_preview(d, hs, core_log):
    path = write(d / "blob.bin", bytes(range(256)))
    stats = hs.get_file_read_stats(path)
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text, stats.estimated_rows,
            stats.estimated_sec_to_process_1_mb) == ("?", 0.0, None, None, 0)
    assert "File detected as binary, skipping preview: " + path in messages(core_log, logging.DEBUG)


def test_a_top_block_cut_inside_a_character_has_no_preview(d, hs, core_log):
    # two-byte characters after one ASCII byte: byte 102,400 falls inside one
    path = write(d / "notes.txt", b"a" + ("é" * 60_000).encode())
    stats = hs.get_file_read_stats(path)
    assert stats.preview_text is None and stats.encoding == "utf-8" and stats.encoding_confidence > 0
    assert "Could not get preview info for: " + path in messages(core_log, logging.WARNING)


# --- folders -------------------------------------------------------------------

def test_folder_statistics_come_from_the_first_file(d, hs):
    row = "x" * 99 + "\n"
    write(d / "a.csv", "h" * 99 + "\n" + row * 9999)  # 1,000,000 bytes, estimated at 9,999 rows
    write(d / "b.csv", row * 10_000)
    (d / "sub").mkdir()
    write(d / "sub" / "c.csv", row * 10_000)
    write(d / ".hidden.csv", row * 50_000)  # left out
    write(d / "noext", row * 50_000)  # left out
    stats = hs.get_file_read_stats(str(d))
    assert (stats.file_size, stats.estimated_rows) == (3_000_000, 30_000)
    assert len(stats.preview_df) == 1024  # the first file's preview (lines of its top block)


@pytest.mark.parametrize("files", [
    {"a.txt": "text", "b.csv": "a,b\n1,2\n"},  # first file not CSV-like
    {},  # nothing eligible
    {"a.csv": "a,b"},  # 10-row fallback on 3 bytes: less than a byte a row
    {"a.kvr": None},  # a worksheet file without present data: no rows
])
def test_folders_without_a_total(d, hs, files):
    for name, text in files.items():
        if name.endswith(".kvr"):
            kvr(d / name, None)
        else:
            write(d / name, text)
    assert hs.get_file_read_stats(str(d)) is None


def test_hidden_folder_has_no_statistics(d, hs):
    hidden = d / ".cache"
    hidden.mkdir()
    write(hidden / "a.csv", "a,b\n1,2\n")
    assert hs.get_file_read_stats(str(hidden)) is None


def test_no_statistics_or_listing_unpickles(d, hs):
    """Pickles run code when read: only an explicit pickle load reads one."""
    marker = d.parent / "unpickled"

    class Trap:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    (d / "data.pickle").write_bytes(pickle.dumps(Trap()))
    write(d / "z.csv", "a,b\n1,2\n")
    from kelvaracore.sampling import SamplingSettings
    hs.get_file_read_stats(str(d))
    hs.get_file_read_stats(str(d / "data.pickle"))
    Homeshelf.get_file_status(str(d), True)
    hs.load_csv(str(d), SamplingSettings(sampling_method="ALL"), encoding="utf-8")
    assert not marker.exists()
    Homeshelf.load_non_csv(str(d / "data.pickle"))
    assert marker.exists()


# --- content tests ------------------------------------------------------------------

@pytest.mark.parametrize("data, binary", [
    (b"", False),
    (b"\0", True),
    (b"tab\tcr\rlf\nff\fbell\abs\besc\x1b", False),
    ("é".encode(), False),
    (b"abc\x7f", True),
    (b"abc\x0b", True),
    ("abc".encode("utf-16-le"), True),
    (bytearray(b"plain"), False),
])
def test_is_binary_string(hs, data, binary):
    assert hs.is_binary_string(data) is binary


@pytest.mark.parametrize("value", ["text", None, 5, memoryview(b"abc")])
def test_is_binary_string_of_other_values(hs, core_log, value):
    assert hs.is_binary_string(value) is True
    assert messages(core_log, logging.WARNING) == ["Could not detect if file is binary"]


@pytest.mark.parametrize("path, ok", [
    (None, False), ("", False), ("a.csv", True), ("a.kvr", True), ("d/a.parquet", True), ("a.part", True),
    ("a.xlsx", True), ("a.CSV", False), ("a.csv.gz", False), ("a.xls", False), ("a.json", False),
    ("a.txt", False), ("folder", False),
])
def test_can_app_open(path, ok):
    assert Homeshelf.can_app_open(path) is ok


def test_is_zip_file(d, capsys):
    path = kvr(d / "w.kvr", "a\n1\n")
    assert Homeshelf.is_zip_file(path) is True
    assert Homeshelf.is_zip_file(write(d / "a.csv", "a,b\n")) is False
    assert Homeshelf.is_zip_file(str(d / "missing.zip")) is False
    assert capsys.readouterr().err == ""
    # A number is not taken for a file descriptor to test (and close).
    r, w = os.pipe()
    try:
        assert Homeshelf.is_zip_file(r) is False
        os.fstat(r)
    finally:
        os.close(r)
        os.close(w)
    assert capsys.readouterr().err == f"Could not detect if {r} is a zip file\n"


@pytest.mark.parametrize("path, text, pretty", [
    ("a.json", '{"k":"v"}', '{\n    "k": "v"\n}'),
    ("a.json", '[1,{"é":2}]', '[\n    1,\n    {\n        "\\u00e9": 2\n    }\n]'),
    ("a.json", '{"k": [1, 2', '{"k": [1, 2'),
    ("a.txt", '{"k":"v"}', '{"k":"v"}'),
])
def test_make_text_pretty(hs, core_log, path, text, pretty):
    assert hs._make_text_pretty(path, text) == pretty
    logged = messages(core_log, logging.DEBUG)
    assert logged == (["Could not make json pretty for a.json"] if text == '{"k": [1, 2' else [])


def test_detect_encoding(hs):
    assert hs._detect_encoding(b"") == ("None", 0.0)
    enc, conf = hs._detect_encoding("Grüße aus Köln, schöne Grüße\n".encode("utf-8") * 20, b"")
    assert enc == "utf-8" and 0 < conf <= 1.0
    enc, conf = hs._detect_encoding(b"plain ascii")
    assert (enc, conf) == ("ascii", 1.0)


# The first kilobyte alone reads as ASCII; the whole as UTF-8.
LATE_UTF8 = b"x" * 2000 + "\u00e9".encode() * 10


@pytest.mark.parametrize("bound, value, top, bottom, expected", [
    (None, None, LATE_UTF8, None, "utf-8"),
    ("ENCODING_DETECTION_SECONDS", 0, LATE_UTF8, None, "ascii"),  # no more than its first piece
    ("ENCODING_DETECTION_LIMIT_BYTES", 1024, LATE_UTF8, None, "ascii"),
    ("ENCODING_DETECTION_LIMIT_BYTES", 2020, LATE_UTF8, None, "utf-8"),
    (None, None, b"x" * 1000, LATE_UTF8, "utf-8"),
    ("ENCODING_DETECTION_LIMIT_BYTES", 3000, b"x" * 1000, LATE_UTF8, "ascii"),  # the blocks share the bound
])
def test_detection_stops_at_its_byte_and_time_bounds(hs, monkeypatch, bound, value, top, bottom, expected):
    if bound:
        monkeypatch.setattr(homeshelf_module, bound, value)
    assert hs._detect_encoding(top, bottom)[0] == expected


@pytest.mark.parametrize("name, data", [
    ("run.txt", b"\xe9 " + b"a" * 10_000),
    ("run.csv", b"a" * 20_000 + b" \xe9"),
    ("long.csv", b"\xe9 " + b"a" * 300_000),
])
def test_a_long_run_of_letters_is_measured_in_bounded_time(d, hs, name, data):
    """One byte above 0x7F and a long run of ASCII letters: the detector's cost
    grows faster than the run's length."""
    stats = hs.get_file_read_stats(write(d / name, data))
    assert (stats.encoding, stats.encoding_confidence) == ("ISO-8859-1", 0.73)


def test_detect_encoding_without_the_detector(run_py):
    out = run_py("""
        import sys, logging
        sys.modules["chardet"] = None
        sys.modules["chardet.universaldetector"] = None
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
        from kelvaracore.homeshelf import Homeshelf
        Homeshelf.logger.setLevel(logging.INFO); Homeshelf.logger.disabled = False
        Homeshelf.logger.propagate = True
        print(Homeshelf()._detect_encoding(b"abc", b"def"))
    """)
    assert out.returncode == 0, out.stderr
    assert "Can't detect encoding" in out.stdout
    assert "('utf-8', 0.0)" in out.stdout


def test_detect_encoding_feeds_only_the_blocks_given(run_py):
    out = run_py("""
        import sys, types
        fed = []
        class UniversalDetector:
            result = {"encoding": None, "confidence": "high"}
            def feed(self, b): fed.append(b)
            def close(self): pass
        mod = types.ModuleType("chardet.universaldetector"); mod.UniversalDetector = UniversalDetector
        sys.modules["chardet"] = types.ModuleType("chardet"); sys.modules["chardet.universaldetector"] = mod
        from kelvaracore.homeshelf import Homeshelf
        print(Homeshelf()._detect_encoding(b"top"), fed)
        print(Homeshelf()._detect_encoding(b"top", b""), fed)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["('None', 0.0) [b'top']", "('None', 0.0) [b'top', b'top', b'']"]
