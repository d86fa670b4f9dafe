"""The worksheet file container: what a save writes, what a read gives back,
the version messages for documents that cannot be decoded, atomic
replacement, and archives that would expand past the memory limit, hold a
name twice or claim more than they hold."""
import base64
import contextlib
import io
import json
import os
import tracemalloc
import warnings
import zipfile
import zlib

import pytest

import kelvaracore.homeshelf as homeshelf_module
from kelvaracore.homeshelf import Homeshelf, LeafbookFile

DOC = {"leafbook_name": "sales", "step_list": [{"step_type": "LOAD"}], "note": "née ✓"}


def archive(path, members):
    """A ZIP file holding exactly the given members (name -> bytes or text)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return str(path)


def meta(doc):
    return base64.b64encode(base64.b64encode(json.dumps(doc).encode())).decode()


def test_save_writes_the_members_in_order_and_reads_back(tmp_path):
    path = tmp_path / "out" / "w.kvr"  # the folder does not exist yet
    present = io.StringIO("a,b\n1,é\n")
    present.read()  # the stream is rewound before it is read
    LeafbookFile.save_leafbook_file(path=str(path), leafbook_data_json=json.dumps(DOC),
                                    original_df_str_io=io.StringIO("a,b\n0,x\n"), present_df_str_io=present)
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        assert [i.filename for i in infos] == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
        assert {i.compress_type for i in infos} == {zipfile.ZIP_DEFLATED}
        assert zf.read("core_version") == b"25.5.0"
        assert zf.read("meta_data").decode() == meta(DOC)
    assert not os.path.exists(str(path) + ".temp")

    back = LeafbookFile.read_leafbook_file(str(path))
    assert isinstance(back, LeafbookFile)
    assert back.saving_core_version == "25.5.0"
    assert back.leafbook_data_dict == DOC
    assert back.present_data_bytes_io.read() == "a,b\n1,é\n".encode()
    assert back.present_data_size == len("a,b\n1,é\n".encode())
    assert back.original_data_bytes_io.read() == b"a,b\n0,x\n" and back.original_data_size == 8


def test_new_record_and_saves_without_data(tmp_path, monkeypatch):
    assert vars(LeafbookFile()) == {"saving_core_version": None, "leafbook_data_dict": None,
                                    "original_data_bytes_io": None, "original_data_size": 0,
                                    "present_data_bytes_io": None, "present_data_size": 0}
    monkeypatch.chdir(tmp_path)
    LeafbookFile.save_leafbook_file("plain.kvr", "{}")  # no folder part: the working folder
    with zipfile.ZipFile(tmp_path / "plain.kvr") as zf:
        assert zf.namelist() == ["core_version", "meta_data"]
    back = LeafbookFile.read_leafbook_file("plain.kvr")
    assert back.leafbook_data_dict == {}
    assert (back.present_data_bytes_io, back.present_data_size) == (None, 0)
    assert (back.original_data_bytes_io, back.original_data_size) == (None, 0)


def test_empty_streams_give_empty_members(tmp_path):
    path = str(tmp_path / "e.kvr")
    LeafbookFile.save_leafbook_file(path, "{}", io.StringIO(), io.StringIO())
    back = LeafbookFile.read_leafbook_file(path)
    assert back.present_data_bytes_io.read() == b"" and back.present_data_size == 0
    assert back.original_data_bytes_io.read() == b"" and back.original_data_size == 0


@pytest.mark.parametrize("with_original", [True, False])
def test_preview_leaves_the_original_data_unread(tmp_path, monkeypatch, with_original):
    path = str(tmp_path / "p.kvr")
    LeafbookFile.save_leafbook_file(path, "{}", io.StringIO("o\n1\n") if with_original else None,
                                    io.StringIO("p\n2\n"))
    calls = []
    real = Homeshelf.extract_zip

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(Homeshelf, "extract_zip", staticmethod(spy))
    back = LeafbookFile.read_leafbook_file(path, preview_only=True)
    assert calls == [((path,), {"ignored_files": ["original_data.csv"]})]
    assert back.original_data_bytes_io.read() == b"" and back.original_data_size == 0
    assert back.present_data_bytes_io.read() == b"p\n2\n"


def test_save_replaces_the_old_file_and_a_stale_temporary_file(tmp_path):
    path = str(tmp_path / "w.kvr")
    LeafbookFile.save_leafbook_file(path, json.dumps({"v": 1}))
    with open(path + ".temp", "wb") as f:
        f.write(b"left over from a failed save")
    LeafbookFile.save_leafbook_file(path, json.dumps({"v": 2}))
    assert LeafbookFile.read_leafbook_file(path).leafbook_data_dict == {"v": 2}
    assert not os.path.exists(path + ".temp")


def test_a_failed_rename_leaves_no_temporary_file(tmp_path):
    target = tmp_path / "w.kvr"
    target.mkdir()  # a folder cannot be replaced by the archive
    with pytest.raises(OSError):
        LeafbookFile.save_leafbook_file(str(target), "{}")
    assert not os.path.exists(str(target) + ".temp")


def test_a_stale_temporary_link_is_removed_not_written_through(tmp_path):
    path = str(tmp_path / "w.kvr")
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    os.symlink(victim, path + ".temp")
    LeafbookFile.save_leafbook_file(path, "{}")
    assert victim.read_text() == "keep me"
    assert LeafbookFile.read_leafbook_file(path).leafbook_data_dict == {}


@pytest.mark.parametrize("bad", [
    dict(leafbook_data_json="{\"x\": \"\udc80\"}"),  # text UTF-8 cannot carry
    dict(leafbook_data_json="{}", present_df_str_io=io.StringIO("a\n\udc80\n")),
    dict(leafbook_data_json=None),
])
def test_a_failed_save_leaves_the_old_file_untouched(tmp_path, bad):
    folder = tmp_path / "d"
    folder.mkdir()
    path = str(folder / "w.kvr")
    LeafbookFile.save_leafbook_file(path, json.dumps({"v": 1}))
    with pytest.raises((UnicodeEncodeError, AttributeError)):
        LeafbookFile.save_leafbook_file(path=path, **bad)
    assert LeafbookFile.read_leafbook_file(path).leafbook_data_dict == {"v": 1}
    assert os.listdir(folder) == ["w.kvr"]


def test_the_new_file_replaces_the_old_one_in_one_step(tmp_path, monkeypatch):
    """The old worksheet is never deleted ahead of the rename."""
    path = str(tmp_path / "w.kvr")
    LeafbookFile.save_leafbook_file(path, json.dumps({"v": 1}))
    removed, replaced = [], []
    monkeypatch.setattr(os, "remove", lambda p, *a, **k: removed.append(p))
    real_replace = os.replace
    monkeypatch.setattr(os, "replace", lambda a, b: (replaced.append((a, b)), real_replace(a, b)))
    LeafbookFile.save_leafbook_file(path, json.dumps({"v": 2}))
    assert removed == [] and replaced == [(path + ".temp", path)]


@pytest.mark.parametrize("version, message", [
    (b"99.0.0", "File was saved with a newer version 99.0.0 and you have 25.5.0\n\nPlease upgrade Kelvara "
                "Benchloom and try opening the file again. "),
    (b"1.0.0", "Could not load worksheet metadata. File was saved with version:1.0.0\n\nPlease consider "
               "upgrading or re-installing Kelvara Benchloom. "),
    (b"not a version", "Could not load worksheet metadata. File was saved with version:not a version"),
    (b"\xff\xfe", "Could not load worksheet metadata. File was saved with version:None"),
    (None, "Could not load worksheet metadata. File was saved with version:None\n\n"),
])
def test_undecodable_document_messages(tmp_path, version, message):
    members = {"meta_data": "not base64!"}
    if version is not None:
        members = {"core_version": version, **members}
    path = archive(tmp_path / "bad.kvr", members)
    with pytest.raises(SystemError) as info:
        LeafbookFile.read_leafbook_file(path)
    text = str(info.value)
    assert text.startswith(message)
    cause = info.value.__cause__
    assert cause is not None and text.endswith(str(cause))


def test_a_newer_file_whose_document_decodes_is_read(tmp_path):
    path = archive(tmp_path / "new.kvr", {"core_version": "99.0.0", "meta_data": meta({"a": 1})})
    back = LeafbookFile.read_leafbook_file(path)
    assert (back.saving_core_version, back.leafbook_data_dict) == ("99.0.0", {"a": 1})


@pytest.mark.parametrize("members, error, message", [
    ({"core_version": "25.5.0"}, SystemError,
     "Could not find worksheet meta_data. File was saved with version:25.5.0"),
    ({"meta_data": ""}, SystemError, "Could not find worksheet metadata. File was saved with version:None"),
    ({"meta_data": b"\xff"}, UnicodeDecodeError, None),
    ({"meta_data": base64.b64encode(base64.b64encode(b"{not json"))}, json.JSONDecodeError, None),
])
def test_missing_or_broken_documents(tmp_path, members, error, message):
    path = archive(tmp_path / "bad.kvr", members)
    with pytest.raises(error) as info:
        LeafbookFile.read_leafbook_file(path)
    if message:
        assert str(info.value) == message


def test_not_an_archive(tmp_path):
    path = tmp_path / "x.kvr"
    path.write_text("plain text")
    with pytest.raises(zipfile.BadZipFile):
        LeafbookFile.read_leafbook_file(str(path))
    with pytest.raises(FileNotFoundError):
        LeafbookFile.read_leafbook_file(str(tmp_path / "missing.kvr"))


# --- reading archives into memory ---------------------------------------------

def test_extract_zip_reads_members_in_order_and_skips_ignored(tmp_path):
    path = archive(tmp_path / "a.zip", {"b.txt": b"B", "dir/": b"", "a.txt": b"A" * 3_000_000})
    assert Homeshelf.extract_zip(path) == {"b.txt": b"B", "dir/": b"", "a.txt": b"A" * 3_000_000}
    assert list(Homeshelf.extract_zip(path, [])) == ["b.txt", "dir/", "a.txt"]
    assert Homeshelf.extract_zip(path, ignored_files=["a.txt"]) == {"b.txt": b"B", "dir/": b""}
    with open(path, "rb") as f:  # an open byte stream is accepted too
        assert Homeshelf.extract_zip(io.BytesIO(f.read()), ["b.txt", "dir/"]) == {"a.txt": b"A" * 3_000_000}


def test_extract_zip_refuses_an_archive_past_the_limit(tmp_path, monkeypatch):
    path = archive(tmp_path / "big.zip", {"small": b"x" * 10, "large": b"\0" * 5000})
    monkeypatch.setattr(homeshelf_module, "ZIP_EXTRACT_LIMIT_BYTES", 1000)
    with pytest.raises(zipfile.BadZipFile, match="Archive member large .*limit of 1000 bytes"):
        Homeshelf.extract_zip(path)
    assert Homeshelf.extract_zip(path, ["large"]) == {"small": b"x" * 10}
    assert homeshelf_module.ZIP_EXTRACT_LIMIT_BYTES == 1000
    monkeypatch.undo()
    assert homeshelf_module.ZIP_EXTRACT_LIMIT_BYTES == 4 * 1024 ** 3


def test_extract_zip_never_reads_past_the_declared_size(tmp_path):
    """A member whose central directory understates its size fails its check
    instead of handing back more (or other) data than declared."""
    path = tmp_path / "lying.zip"
    archive(path, {"m": b"y" * 100_000})
    data = bytearray(path.read_bytes())
    central = data.index(b"PK\x01\x02")
    data[central + 24:central + 28] = (10).to_bytes(4, "little")  # uncompressed size
    path.write_bytes(bytes(data))
    with pytest.raises(zipfile.BadZipFile):
        Homeshelf.extract_zip(str(path))


def test_extract_zip_reports_damage(tmp_path):
    path = tmp_path / "damaged.zip"
    archive(path, {"m": b"hello world" * 100})
    data = bytearray(path.read_bytes())
    start = data.index(b"PK\x03\x04") + 30 + 1  # inside the compressed data
    data[start + 5] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises((zipfile.BadZipFile, zlib.error)):
        Homeshelf.extract_zip(str(path))


# --- hostile archives ---------------------------------------------------------------

@contextlib.contextmanager
def peak_memory():
    """The peak of the interpreter's allocations inside the block, in box["peak"]."""
    box = {}
    tracemalloc.start()
    try:
        yield box
    finally:
        box["peak"] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()


@pytest.fixture
def stored_twice(tmp_path):
    """A worksheet file holding present_data.csv three times, 32 MiB of zeros each
    (about 32 kB each on disk)."""
    path = tmp_path / "twice.kvr"
    zeros = bytes(32 << 20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the zip writer warns of the repeated name
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("core_version", "25.5.0")
            zf.writestr("meta_data", meta(DOC))
            for _ in range(3):
                zf.writestr("present_data.csv", zeros)
    return str(path)


@pytest.mark.parametrize("read", [
    LeafbookFile.read_leafbook_file,
    lambda p: LeafbookFile.read_leafbook_file(p, preview_only=True),  # what folder listings take
    lambda p: Homeshelf().get_file_read_stats(p),
    lambda p: Homeshelf.extract_zip(p, ["present_data.csv"]),  # a repeated name is refused even when skipped
], ids=["read", "preview", "read-statistics", "extract-skipping-it"])
def test_a_name_stored_twice_is_refused_before_anything_is_inflated(stored_twice, read):
    with peak_memory() as memory, pytest.raises(zipfile.BadZipFile) as info:
        read(stored_twice)
    assert str(info.value) == "Archive member present_data.csv is stored more than once"
    assert memory["peak"] < 4 << 20  # not one of the 32 MiB members


@pytest.fixture
def overclaiming(tmp_path):
    """A worksheet file of a few hundred bytes whose present data claims 3.9 GiB."""
    path = tmp_path / "claims.kvr"
    archive(path, {"core_version": "25.5.0", "meta_data": meta(DOC), "present_data.csv": "a,b\n1,2\n"})
    data = bytearray(path.read_bytes())
    claim = (39 * 2 ** 30 // 10).to_bytes(4, "little")
    local = data.index(b"present_data.csv") - 30
    central = data.index(b"present_data.csv", local + 31) - 46
    data[local + 22:local + 26] = claim  # uncompressed size, local header
    data[central + 24:central + 28] = claim  # uncompressed size, central directory
    path.write_bytes(bytes(data))
    assert path.stat().st_size < 500
    return str(path)


@pytest.mark.parametrize("preview_only", [False, True])
def test_a_claimed_size_is_not_reserved_before_the_data_arrives(overclaiming, preview_only):
    with peak_memory() as memory, pytest.raises(zipfile.BadZipFile,
                                                 match="^Archive member present_data.csv ends before its declared size$"):
        LeafbookFile.read_leafbook_file(overclaiming, preview_only=preview_only)
    assert memory["peak"] < 4 << 20
