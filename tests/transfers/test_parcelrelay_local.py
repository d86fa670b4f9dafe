"""Local-to-local copy handler: files copied with their times, unchanged
copies skipped, target roots that stay below the target folder, and the
first target record of a path deciding (looked up through an index)."""
import os

import pytest

from kelvaracore import parcelrelay as pr
from kelvaracore.api_def import FileStatus

from relay_testkit import EPOCH, lines, write


def copy(src_list, target, cut, **kw):
    h = pr.LocalToLocalParcelrelay([str(s) for s in src_list], str(target), source_path_to_cut=cut, **kw)
    assert h.load_source_file_status().success and h.load_target_file_status().success
    h.transfer()
    return h


def test_copies_keep_their_times_and_a_second_run_skips_them_all(tmp_path, progress, core_log):
    src = tmp_path / "data" / "in"
    write(src / "a.txt", b"alpha", EPOCH)
    write(src / "deep" / "b.txt", b"beta", EPOCH + 0.123456)
    os.chmod(src / "a.txt", 0o640)
    h = copy([src], tmp_path / "backup", str(tmp_path / "data") + "/", on_file_package_transferred=progress)
    assert h.target_path_list == [str(tmp_path / "backup" / "in")]
    for name in ("a.txt", "deep/b.txt"):
        mine, theirs = tmp_path / "backup" / "in" / name, src / name
        assert mine.stat().st_mtime == theirs.stat().st_mtime == mine.stat().st_atime  # before reading it
        assert mine.read_bytes() == theirs.read_bytes()
    assert (tmp_path / "backup" / "in" / "a.txt").stat().st_mode & 0o777 == 0o640
    assert progress.calls == [(str(src / "a.txt"), 5), (str(src / "deep" / "b.txt"), 4)]
    assert f"Saved file {tmp_path / 'backup' / 'in' / 'a.txt'}" in lines(core_log)
    progress.calls.clear()
    copy([src], tmp_path / "backup", str(tmp_path / "data") + "/", on_file_package_transferred=progress)
    assert progress.calls == []
    assert lines(core_log).count(f"File not changed, will not be copied. {src / 'a.txt'}") == 1


def test_a_cut_without_its_trailing_separator_keeps_the_target_folder(tmp_path, progress):
    """Rule A once let "/in" replace the target folder: the target was listed
    under an unrelated folder and no file was ever found unchanged."""
    src = tmp_path / "data" / "in"
    write(src / "a.txt", b"alpha")
    cut = str(tmp_path / "data")
    h = copy([src], tmp_path / "backup", cut)
    assert h.target_path_list == [str(tmp_path / "backup" / "in")]
    copy([src], tmp_path / "backup", cut, on_file_package_transferred=progress)
    assert progress.calls == []


@pytest.mark.parametrize("source, folder, cut, expected", [
    ("/data/in/a.txt", "/backup", "/data/", "/backup/in/a.txt"),
    ("/data/in/a.txt", "/backup", "/data", "/backup/in/a.txt"),
    ("/x/y/x/z", "/b", "/x", "/b/y/x/z"),      # the first occurrence only
    ("\\w\\a.txt", "/b", None, "/b/w\\a.txt"),  # one leading backslash goes
    ("/a.txt", "/b", "", "/b/a.txt"),
])
def test_target_path_of_one_file(source, folder, cut, expected):
    assert pr.LocalToLocalParcelrelay._generate_path_for_target(source, folder, cut) == expected


@pytest.mark.parametrize("roots, cut, expected", [
    (["/x/y/x/z"], "/x", ["/b/y/z"]),          # every occurrence goes from a root
    (["/data/in"], "/data/", ["/b/in"]),
    (["/data/in"], "/data", ["/b/in"]),
    (["/data"], "/data", ["/b/"]),
    ([], None, []),
])
def test_target_roots(roots, cut, expected):
    assert pr.LocalToLocalParcelrelay(roots, "/b", source_path_to_cut=cut).target_path_list == expected


def test_a_missing_cut_fails_construction():
    with pytest.raises(AssertionError):
        pr.LocalToLocalParcelrelay(["/a"], "/b")


def status(path, size=5, epoch=EPOCH):
    return FileStatus(file_path=path, file_size=size, file_epoch=epoch)


@pytest.mark.parametrize("targets, skip, copied", [
    ([status("T", 5, EPOCH + 0.00005)], True, False),
    ([status("T", 5, EPOCH + 0.001)], True, True),
    ([status("T", 6)], True, True),
    ([status("T")], False, True),
    ([status("T", 6), status("T")], True, True),   # the first record of the path decides
    ([status("T"), status("T", 6)], True, False),
    ([status("other"), status("T")], True, False),
])
def test_unchanged_file_test(tmp_path, targets, skip, copied):
    a = write(tmp_path / "s" / "a.txt", b"alpha")
    t = str(tmp_path / "t" / "a.txt")
    h = pr.LocalToLocalParcelrelay([str(a)], str(tmp_path / "t"), None, str(tmp_path / "s"), skip)
    h.load_source_file_status()
    h.target_file_status_list = [FileStatus(file_path=t if r.file_path == "T" else r.file_path,
                                            file_size=r.file_size, file_epoch=r.file_epoch) for r in targets]
    h.transfer()
    assert os.path.exists(t) == copied


class Record:
    """A status record whose path is not plain text (a str subclass)."""

    class Path(str):
        pass

    def __init__(self, path, size, epoch):
        self.file_path, self.file_size, self.file_epoch = Record.Path(path), size, epoch


def test_records_with_paths_that_are_not_plain_text_are_compared_like_a_scan(tmp_path):
    a = write(tmp_path / "s" / "a.txt", b"alpha")
    t = str(tmp_path / "t" / "a.txt")
    h = pr.LocalToLocalParcelrelay([str(a)], str(tmp_path / "t"), None, str(tmp_path / "s"))
    h.load_source_file_status()
    h.target_file_status_list = [Record("x", 1, 1.0), Record(t, 5, EPOCH)]
    h.transfer()
    assert not os.path.exists(t)  # found unchanged


@pytest.mark.parametrize("broken_first", [False, True])
def test_a_record_without_a_path_fails_only_where_a_scan_reaches_it(tmp_path, broken_first):
    a = write(tmp_path / "s" / "a.txt", b"alpha")
    t = str(tmp_path / "t" / "a.txt")
    h = pr.LocalToLocalParcelrelay([str(a)], str(tmp_path / "t"), None, str(tmp_path / "s"))
    h.load_source_file_status()
    match = FileStatus(file_path=t, file_size=5, file_epoch=EPOCH)
    h.target_file_status_list = [None, match] if broken_first else [match, None]
    if broken_first:
        with pytest.raises(AttributeError):
            h.transfer()
    else:
        h.transfer()  # the match comes first: found unchanged
    assert not os.path.exists(t)


def test_no_file_limit_and_nothing_to_copy(tmp_path):
    for i in range(3):
        write(tmp_path / "s" / f"{i}.txt", b"x")
    copy([tmp_path / "s"], tmp_path / "t", str(tmp_path), max_files_count=1)
    assert len(list((tmp_path / "t" / "s").iterdir())) == 3
    h = copy([], tmp_path / "u", None)
    assert h.target_path_list == [] and not (tmp_path / "u").exists()


def test_order_of_failures(tmp_path, progress):
    a = write(tmp_path / "s" / "a.txt", b"alpha")
    h = pr.LocalToLocalParcelrelay([str(a), str(tmp_path / "s" / "gone.txt")], str(tmp_path / "t"), progress,
                                   str(tmp_path / "s"))
    with pytest.raises(AssertionError):
        h.transfer()  # not listed yet
    h.load_source_file_status()
    with pytest.raises(AssertionError):
        h.transfer()  # target not listed yet
    assert not (tmp_path / "t").exists()
    h.load_target_file_status()
    with pytest.raises(FileNotFoundError):
        h.transfer()  # the missing source (listed with size -1, as its missing copy is) is never "unchanged"
    assert (tmp_path / "t" / "a.txt").read_bytes() == b"alpha" and progress.calls == [(str(a), 5)]
