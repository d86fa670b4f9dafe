"""Local file status listing and file operations: cloud paths, the
synchronisation listing with its skipping rules, links and cycles, name
resolution, folder creation and deletions."""
import logging
import os

import pytest

from kelvaracore.api_def import FileStatus
from kelvaracore.homeshelf import Homeshelf


def touch(path, data="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(data)
    return str(path)


def listed(path, *args, **kwargs):
    return [s.file_path for s in Homeshelf.get_file_status(str(path), *args, **kwargs)]


def info_lines(records):
    return [r.getMessage() for r in records if r.levelno == logging.INFO]


@pytest.mark.parametrize("path, cloud", [("S3://bucket/a.csv", True), ("s3data/a.csv", True),
                                         ("s3a://b/k", True), ("/data/s3/a.csv", False), ("", False)])
def test_is_cloud_file(path, cloud):
    assert Homeshelf.is_cloud_file(path) is cloud


def test_records_of_files_and_missing_paths(d):
    path = touch(d / "a.csv", "12345")
    os.utime(path, (1_700_000_000.25, 1_700_000_000.25))
    [status] = Homeshelf.get_file_status(path, False)
    assert isinstance(status, FileStatus)
    assert (status.file_path, status.file_size, status.file_epoch) == (path, 5, 1_700_000_000.25)
    [missing] = Homeshelf.get_file_status(str(d / "nope"), True)
    assert (missing.file_path, missing.file_size, missing.file_epoch) == (str(d / "nope"), -1, -1.0)


@pytest.mark.parametrize("name, records", [("notes.pyc", 0), ("NOTES.PYC", 1), ("x.so.1", 1), ("x.so", 0),
                                           (".DS_Store", 0)])
def test_ignored_file_types(d, name, records):
    assert len(Homeshelf.get_file_status(touch(d / name), True)) == records


def test_folder_listing_order_depth_and_flags(d):
    for name in ["b.txt", "a.txt", "B.csv", ".hidden.csv", "noext", "sub/x.csv", "sub/deeper/y.csv",
                 "lib.so/z.csv", "folder.d/w.csv", ".git/config.txt"]:
        touch(d / name)
    assert listed(d, True) == [str(d / n) for n in [".hidden.csv", "B.csv", "a.txt", "b.txt", "folder.d/w.csv",
                                                     "lib.so/z.csv", "noext", "sub/deeper/y.csv", "sub/x.csv"]]
    assert listed(d, False) == [str(d / n) for n in [".hidden.csv", "B.csv", "a.txt", "b.txt", "noext"]]
    assert listed(d, True, exclude_hidden=True, exclude_with_no_extension=True) == [
        str(d / n) for n in ["B.csv", "a.txt", "b.txt", "folder.d/w.csv", "lib.so/z.csv", "sub/deeper/y.csv",
                             "sub/x.csv"]]
    assert listed(str(d) + "/", False)[0] == str(d) + "/.hidden.csv"  # no second separator
    assert listed(d / "sub", False, is_top_level=False) == []


def test_hidden_folders_and_the_dot_folders(d, monkeypatch):
    touch(d / ".cache" / "a.csv")
    touch(d / "a.csv")
    assert listed(d / ".cache", True) == []
    assert listed(str(d / ".cache") + "/", True) == [str(d / ".cache") + "/a.csv"]
    monkeypatch.chdir(d)
    # "." and ".." name the working folder and its parent: they are listed.
    assert listed(".", False) == ["./a.csv"]
    assert listed("./", False) == ["./a.csv"]
    monkeypatch.chdir(d / ".cache")
    assert listed(".", False) == ["./a.csv"]
    assert listed("..", False) == ["../a.csv"]


def test_links(d):
    target = touch(d / "real" / "t.csv", "abc")
    os.symlink(d / "real", d / "linked")
    os.symlink(d / "gone", d / "dangling.csv")
    records = Homeshelf.get_file_status(str(d), True)
    by_path = {r.file_path: (r.file_size, r.file_epoch) for r in records}
    assert by_path[str(d / "dangling.csv")] == (-1, -1.0)
    assert by_path[str(d / "linked" / "t.csv")][0] == 3  # links are followed
    assert by_path[target][0] == 3


def test_link_cycles_end(d):
    touch(d / "a" / "f.csv")
    os.symlink(d / "a", d / "a" / "loop")
    os.symlink(d, d / "a" / "up")
    assert listed(d, True) == [str(d / "a" / "f.csv")]


def test_get_full_path(d, monkeypatch):
    models = d / "models"
    touch(models / "data.csv")
    assert Homeshelf.get_full_path("data.csv", str(models)) == str(models / "data.csv")
    monkeypatch.chdir(d)
    touch(d / "only_here.csv")
    assert Homeshelf.get_full_path("only_here.csv", str(models)) == "only_here.csv"
    absolute = touch(d / "abs.csv")
    assert Homeshelf.get_full_path(absolute, "/nowhere") == absolute
    with pytest.raises(FileNotFoundError) as info:
        Homeshelf.get_full_path("missing.csv", "/models")
    assert str(info.value) == "File missing.csv not found in dir /models"


def test_create_folder(d):
    Homeshelf.create_folder(str(d / "x" / "y" / "z"))
    assert (d / "x" / "y" / "z").is_dir()
    Homeshelf.create_folder(str(d / "x"))  # exists: nothing happens
    path = touch(d / "file.txt", "keep")
    Homeshelf.create_folder(path)
    assert (d / "file.txt").read_text() == "keep"
    with pytest.raises(OSError):
        Homeshelf.create_folder(str(d / "file.txt" / "below"))


@pytest.mark.parametrize("path, hidden", [(".env", True), ("a/.git", True), ("a/b.csv", False), ("a/", False),
                                          ("", False)])
def test_is_hidden(path, hidden):
    assert Homeshelf._is_hidden(path) is hidden


@pytest.mark.parametrize("path, has", [("a.csv", True), ("d.d/readme", False), (".bashrc", False),
                                       ("x.tar.gz", True)])
def test_has_file_extension(path, has):
    assert Homeshelf._has_file_extension(path) is has


# --- deletions -------------------------------------------------------------------------

def test_delete_keys(d, core_log):
    h = Homeshelf()
    f = touch(d / "f.txt")
    empty = d / "empty"
    empty.mkdir()
    tree = d / "tree"
    touch(tree / "sub" / "x.txt")
    h.delete_keys([])
    h.delete_keys([f, str(empty)])
    assert not os.path.exists(f) and not empty.exists()
    with pytest.raises(OSError):
        h.delete_keys([str(tree)])  # not empty, and sub keys are not to be deleted
    h.delete_keys([str(tree)], delete_sub_keys=True)
    assert not tree.exists()
    assert info_lines(core_log) == ["Deleted file : " + f, "Deleted empty folder : " + str(empty),
                                    "Deleted all files and folders under key : " + str(tree)]
    with pytest.raises(FileNotFoundError):
        h.delete_keys([str(d / "missing")])


def test_delete_keys_stops_at_the_first_failure(d):
    first, last = touch(d / "1.txt"), touch(d / "3.txt")
    with pytest.raises(FileNotFoundError):
        Homeshelf().delete_keys([first, str(d / "2.txt"), last])
    assert not os.path.exists(first) and os.path.exists(last)


def test_deleting_a_link_to_a_folder_as_a_tree_fails_and_logs_nothing(d, core_log):
    target = d / "target"
    touch(target / "keep.txt")
    link = d / "link"
    os.symlink(target, link)
    h = Homeshelf()
    assert Homeshelf._is_directory(str(link)) is True
    with pytest.raises(OSError):
        h._delete_directory(str(link), delete_sub_keys=True)
    assert (target / "keep.txt").exists() and link.is_symlink()
    assert info_lines(core_log) == []


def test_links_inside_a_deleted_tree_are_removed_as_links(d):
    outside = d / "outside"
    touch(outside / "keep.txt")
    tree = d / "tree"
    touch(tree / "a.txt")
    os.symlink(outside, tree / "to_outside")
    Homeshelf()._delete_directory(key=str(tree), delete_sub_keys=True)
    assert not tree.exists() and (outside / "keep.txt").exists()


def test_delete_file_refuses_folders(d):
    (d / "folder").mkdir()
    with pytest.raises(OSError):
        Homeshelf()._delete_file(str(d / "folder"))
    assert (d / "folder").is_dir()


@pytest.mark.parametrize("kind, expected", [("file", False), ("folder", True), ("missing", False)])
def test_is_directory(d, kind, expected):
    if kind == "file":
        touch(d / "k")
    elif kind == "folder":
        (d / "k").mkdir()
    assert Homeshelf._is_directory(str(d / "k")) is expected
