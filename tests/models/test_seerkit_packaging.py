"""The model folder's archive of extra files: what models.zip stores and
under which names, what it skips and logs, and models.unzip restoring it
without writing outside the model folder."""
import logging
import os
import shutil
import threading
import warnings
import zipfile

import pytest

from kelvaracore.seerkit import models
from shared_testkit import WAIT, messages


@pytest.fixture
def sdk_log(log_records):
    return log_records("kelvara.core.sdk")


@pytest.fixture
def model_dir(tmp_path):
    d = tmp_path / "model"
    for rel, text in {"model.pkl": "pickle", "config_folder/a.txt": "a", "config_folder/deep/b.txt": "b",
                      "data/weights.bin": "w", "top.txt": "t"}.items():
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_text(text)
    return d


def entries(d):
    with zipfile.ZipFile(d / "model.zip") as z:
        return sorted(z.namelist()), {i.compress_type for i in z.infolist()}


def test_zip_stores_named_items_and_unzip_restores_them(model_dir, tmp_path, sdk_log):
    models.zip(["model.pkl", "config_folder", "data/weights.bin", "missing"], str(model_dir))
    names, kinds = entries(model_dir)
    assert names == ["config_folder/a.txt", "config_folder/deep/b.txt", "weights.bin"]
    assert kinds == {zipfile.ZIP_STORED}
    assert messages(sdk_log, logging.WARNING) == [
        "Skipping model.pkl since model deployment system already uploads it, and adding it to model.zip can "
        "create ambiguity."]
    assert messages(sdk_log, logging.ERROR) == [f"Item {model_dir}/missing does not exist and was skipped."]
    assert "Added data/weights.bin to model.zip" in messages(sdk_log, logging.INFO)
    target = tmp_path / "restored"
    target.mkdir()
    shutil.copy(model_dir / "model.zip", target)
    models.unzip(str(target))
    assert (target / "config_folder/deep/b.txt").read_text() == "b" and (target / "weights.bin").read_text() == "w"
    assert (target / "model.zip").exists()


@pytest.mark.parametrize("item", [".", "../model"])
def test_a_folder_holding_the_archive_never_adds_it(model_dir, item):
    (model_dir / "model.zip").write_bytes(b"an older archive")
    models.zip([item], str(model_dir))
    names, _ = entries(model_dir)
    assert "model.zip" not in names and "model.pkl" in names and "top.txt" in names
    assert "config_folder/deep/b.txt" in names  # files in a folder item are added whatever their names


def test_an_item_naming_the_archive_by_another_path_is_skipped(model_dir, sdk_log):
    models.zip(["./model.pkl", "./model.zip"], str(model_dir))
    assert entries(model_dir)[0] == ["model.pkl"]  # only the exact recognised names are skipped
    assert messages(sdk_log, logging.WARNING)[0].startswith("Skipping ./model.zip since")


def test_links_out_of_a_folder_item_are_skipped(model_dir, tmp_path, sdk_log):
    secret = tmp_path / "credentials"
    secret.write_text("aws_secret_access_key = hunter2")
    os.symlink(secret, model_dir / "config_folder/creds")
    os.symlink(model_dir / "config_folder/a.txt", model_dir / "config_folder/deep/a_link")
    models.zip(["config_folder"], str(model_dir))
    names, _ = entries(model_dir)
    assert "config_folder/creds" not in names and "config_folder/deep/a_link" in names
    assert messages(sdk_log, logging.ERROR) == [
        f"Item {model_dir}/config_folder/creds links outside config_folder and was skipped."]
    with zipfile.ZipFile(model_dir / "model.zip") as z:
        assert all(b"hunter2" not in z.read(n) for n in z.namelist())


def test_empty_list_and_default_folder(model_dir, monkeypatch, sdk_log):
    (model_dir / "model.zip").write_bytes(b"old")
    monkeypatch.chdir(model_dir)
    models.zip([])
    assert entries(model_dir)[0] == []
    assert messages(sdk_log, logging.INFO)[:2] == [f"Defaulting model_dir to {model_dir}", "Removing existing model.zip"]
    os.remove(model_dir / "model.zip")
    with pytest.raises(FileNotFoundError, match=f"^{model_dir}/model.zip not found$"):
        models.unzip()


def test_unzip_writes_nothing_outside_the_model_folder(tmp_path):
    d = tmp_path / "m" / "model"
    d.mkdir(parents=True)
    with zipfile.ZipFile(d / "model.zip", "w") as z:
        for name in ("../evil", "../../evil2", "/abs/evil3", "./ok/x.txt"):
            z.writestr(name, "data")
    models.unzip(str(d))
    assert sorted(str(p.relative_to(d)) for p in d.rglob("*") if p.is_file()) == [
        "abs/evil3", "evil", "evil2", "model.zip", "ok/x.txt"]
    assert not (tmp_path / "m" / "evil").exists() and not (tmp_path / "evil2").exists()


def test_unzip_never_writes_through_a_link_out_of_the_folder(tmp_path):
    d, outside = tmp_path / "model", tmp_path / "outside"
    d.mkdir()
    outside.mkdir()
    (outside / "victim").write_text("kept")
    os.symlink(outside / "victim", d / "victim")
    os.symlink(outside, d / "sub")
    with zipfile.ZipFile(d / "model.zip", "w") as z:
        z.writestr("victim", "data")
        z.writestr("sub/evil", "data")  # a folder link on the way: the archive is refused before writing
    with pytest.raises(ValueError, match="through a link"):
        models.unzip(str(d))
    assert (d / "victim").is_symlink()
    with zipfile.ZipFile(d / "model.zip", "w") as z:
        z.writestr("victim", "data")  # a link of the entry's name: replaced by the entry's file
    models.unzip(str(d))
    assert (outside / "victim").read_text() == "kept" and sorted(p.name for p in outside.iterdir()) == ["victim"]
    assert not (d / "victim").is_symlink() and (d / "victim").read_text() == "data"


@pytest.mark.parametrize("member", ["sub/new/", "sub/new/deeper/"])
def test_unzip_makes_no_folder_through_a_link_out_of_the_folder(tmp_path, member):
    d, outside = tmp_path / "model", tmp_path / "outside"
    d.mkdir()
    outside.mkdir()
    os.symlink(outside, d / "sub")
    write_archive(d, ["ok.txt", member])
    with pytest.raises(ValueError, match="through a link"):
        models.unzip(str(d))
    assert list(outside.iterdir()) == [] and sorted(os.listdir(d)) == ["model.zip", "sub"]


@pytest.mark.parametrize("member", ["h", "sub/h"])
def test_unzip_replaces_a_hard_link_and_leaves_the_file_it_shares(tmp_path, member):
    d, outside = tmp_path / "model", tmp_path / "out"
    (d / "sub").mkdir(parents=True)
    outside.mkdir()
    (outside / "victim").write_text("kept")
    os.chmod(outside / "victim", 0o640)
    os.link(outside / "victim", d / member)
    write_archive(d, [member])
    models.unzip(str(d))
    assert (outside / "victim").read_text() == "kept" and os.stat(outside / "victim").st_nlink == 1
    assert (d / member).read_text() == "0" and os.stat(d / member).st_mode & 0o777 == 0o640
    assert not [n for n in os.listdir(d) + os.listdir(d / "sub") if n.endswith(".tmp")]


@pytest.mark.parametrize("short_by", [13, 0])
@pytest.mark.parametrize("folder", ["", "sub/"])
def test_unzip_extracts_names_up_to_the_file_system_limit(tmp_path, short_by, folder):
    # The new file each entry is written to first is named apart from the
    # entry, so a name the file system takes whole extracts.
    d = tmp_path / "model"
    d.mkdir()
    name = folder + "n" * (os.pathconf(d, "PC_NAME_MAX") - short_by)
    write_archive(d, ["ok.txt", name])
    beside = sorted(os.listdir(tmp_path))
    models.unzip(str(d))
    assert (d / name).read_text() == "1" and (d / "ok.txt").read_text() == "0"
    places = [d] + ([d / "sub"] if folder else [])
    assert not [n for place in places for n in os.listdir(place) if n.endswith(".tmp")]
    assert sorted(os.listdir(tmp_path)) == beside


def test_unzip_refuses_a_name_longer_than_the_file_system_takes_before_writing(tmp_path):
    d = tmp_path / "model"
    d.mkdir()
    most = os.pathconf(d, "PC_NAME_MAX")
    name = "n" * (most + 1)
    write_archive(d, ["ok.txt", name])
    with pytest.raises(ValueError) as caught:
        models.unzip(str(d))
    assert str(caught.value) == (f"Refused archive {str(d / 'model.zip')!r}: entry {name!r} has a name of "
                                 f"{len(name)} bytes; at most {most} can be extracted here")
    assert os.listdir(d) == ["model.zip"]


def test_unzip_leaves_the_old_file_when_an_entry_does_not_read(tmp_path):
    # A damaged entry (its checksum does not match) fails the extraction and
    # leaves the file at its place as it was, with no new file beside it.
    d = tmp_path / "model"
    d.mkdir()
    (d / "a.txt").write_text("old")
    write_archive(d, ["a.txt"])
    data = bytearray((d / "model.zip").read_bytes())
    at = data.index(b"PK\x03\x04") + 30 + len("a.txt")  # the entry's data, after its local header
    data[at] ^= 0xFF
    (d / "model.zip").write_bytes(bytes(data))
    with pytest.raises(zipfile.BadZipFile):
        models.unzip(str(d))
    assert sorted(os.listdir(d)) == ["a.txt", "model.zip"] and (d / "a.txt").read_text() == "old"


def test_absolute_item_outside_the_folder_round_trips_inside(model_dir, tmp_path):
    extra = tmp_path / "extra"
    extra.mkdir()
    (extra / "e.txt").write_text("e")
    models.zip([str(extra)], str(model_dir))
    assert entries(model_dir)[0] == ["../extra/e.txt"]
    target = tmp_path / "t" / "restored"
    target.mkdir(parents=True)
    shutil.copy(model_dir / "model.zip", target)
    models.unzip(str(target))
    assert (target / "extra/e.txt").read_text() == "e" and not (tmp_path / "t" / "extra").exists()


def test_zip_reads_regular_files_only(model_dir, sdk_log):
    pipes = [model_dir / "config_folder" / "pipe", model_dir / "top_pipe"]
    for pipe in pipes:
        os.mkfifo(pipe)
    os.symlink(model_dir / "gone", model_dir / "config_folder" / "dangling")
    done = threading.Thread(target=models.zip, args=([".", "top_pipe"], str(model_dir)), daemon=True)
    done.start()
    done.join(WAIT)
    if done.is_alive():  # blocked opening a pipe: let it read an empty one, then fail
        for pipe in pipes:
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("models.zip opened a named pipe")
    names, _ = entries(model_dir)
    assert "config_folder/a.txt" in names and not {"config_folder/pipe", "config_folder/dangling", "top_pipe"} & set(
        names)
    assert sorted(m for m in messages(sdk_log, logging.WARNING) if "regular" in m) == [
        f"Skipping {model_dir}/./config_folder/dangling since it is not a regular file.",
        f"Skipping {model_dir}/./config_folder/pipe since it is not a regular file.",
        f"Skipping {model_dir}/./top_pipe since it is not a regular file.",
        f"Skipping {model_dir}/top_pipe since it is not a regular file."]


def test_unzip_refuses_an_entry_without_a_name_before_writing(tmp_path):
    d = tmp_path / "model"
    d.mkdir()
    with zipfile.ZipFile(d / "model.zip", "w") as z:
        z.writestr("first.txt", "data")
        z.writestr(zipfile.ZipInfo(""), "data")
    with pytest.raises(ValueError) as caught:
        models.unzip(str(d))
    assert str(caught.value) == f"Refused archive {str(d / 'model.zip')!r}: it holds an entry without a name"
    assert os.listdir(d) == ["model.zip"]


def write_archive(d, names):
    """model.zip in d holding the entries in order, the n-th file entry's data "n"."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of a name written twice
        with zipfile.ZipFile(d / "model.zip", "w") as z:
            for n, name in enumerate(names):
                z.writestr(name, "" if name.endswith("/") else str(n))


def tree(d):
    """What the folder holds besides the archive: path -> file data, or "/" for a folder."""
    return {str(p.relative_to(d)): "/" if p.is_dir() else p.read_text()
            for p in d.rglob("*") if p.name != "model.zip"}


def make_tree(d, paths):
    for rel in paths:
        (d / rel.rstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        if rel.endswith("/"):
            (d / rel).mkdir()
        else:
            (d / rel).write_text("old")


# Entries that need one place as a file and as a folder, whatever their
# order; a place on disk that is the other kind clashes the same way.
@pytest.mark.parametrize("before, names, why", [
    ([], ["ok.txt", "a", "a/"], "entry 'a' is a file where entry 'a/' needs a folder"),
    ([], ["ok.txt", "a", "a/b"], "entry 'a' is a file where entry 'a/b' needs a folder"),
    ([], ["ok.txt", "a/", "a"], "entry 'a' is a file where entry 'a/' needs a folder"),
    ([], ["ok.txt", "a/b", "a"], "entry 'a' is a file where entry 'a/b' needs a folder"),
    ([], ["ok.txt", "a/b", "a/b/c"], "entry 'a/b' is a file where entry 'a/b/c' needs a folder"),
    ([], ["ok.txt", "a", "./a/b"], "entry 'a' is a file where entry './a/b' needs a folder"),
    (["a"], ["ok.txt", "a/b"], "entry 'a/b' needs a folder where '{d}/a' is no folder"),
    (["a/"], ["ok.txt", "a"], "entry 'a' is a file where '{d}/a' is a folder"),
    ([], ["ok.txt", "./model.zip", "z.txt"],
     "entry './model.zip' would be written over the archive being read, at '{d}/model.zip'"),
], ids=["file then folder", "file then file under it", "folder then file", "file under it then file",
        "deeper", "through a '.' step", "a file on disk", "a folder on disk", "the archive's own place"])
def test_unzip_refuses_a_place_wanted_as_file_and_folder_before_writing(tmp_path, before, names, why):
    d = tmp_path / "model"
    d.mkdir()
    make_tree(d, before)
    write_archive(d, names)
    held = tree(d)
    with pytest.raises(ValueError) as caught:
        models.unzip(str(d))
    assert str(caught.value) == f"Refused archive {str(d / 'model.zip')!r}: " + why.format(d=d)
    assert tree(d) == held


# Entries that meet at one place as the same kind, as they did before: the
# last file written wins.
@pytest.mark.parametrize("before, names, after", [
    ([], ["a", "a"], {"a": "1"}),
    ([], ["./a", "a"], {"a": "1"}),
    ([], ["a/", "a/"], {"a": "/"}),
    ([], ["a/", "a/b"], {"a": "/", "a/b": "1"}),
    ([], ["a/b", "a/"], {"a": "/", "a/b": "0"}),
    (["a/b"], ["a/b", "a/c"], {"a": "/", "a/b": "0", "a/c": "1"}),
], ids=["file twice", "file twice by two names", "folder twice", "folder then file in it",
        "file in it then folder", "over an earlier extraction"])
def test_unzip_takes_entries_that_meet_as_the_same_kind(tmp_path, before, names, after):
    d = tmp_path / "model"
    d.mkdir()
    make_tree(d, before)
    write_archive(d, names)
    models.unzip(str(d))
    assert tree(d) == after


def call_in_thread(fn, *args, unblock=()):
    """fn(*args) run on a thread: its error, or None. A call still running
    after a generous wait is let go by opening `unblock` (named pipes) for
    writing and for reading, and the test fails instead of hanging."""
    caught = []

    def run():
        try:
            fn(*args)
        except BaseException as e:  # noqa: B902 - handed to the test
            caught.append(e)
        else:
            caught.append(None)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(WAIT)
    if worker.is_alive():
        for pipe in unblock:
            os.close(os.open(pipe, os.O_RDONLY | os.O_NONBLOCK))     # a writer waiting for a reader
            try:
                os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))  # a reader waiting for a writer
            except OSError:
                pass                                                  # none left reading
        pytest.fail(f"{fn.__name__} blocked")
    return caught[0]


@pytest.mark.parametrize("make", [
    lambda path: os.mkfifo(path),
    lambda path: os.symlink("/dev/zero", path),
    lambda path: path.mkdir(),
], ids=["named pipe", "link to a device", "folder"])
def test_unzip_opens_a_regular_archive_only(tmp_path, make):
    d = tmp_path / "model"
    d.mkdir()
    archive = d / "model.zip"
    make(archive)
    error = call_in_thread(models.unzip, str(d), unblock=[archive] if archive.is_fifo() else [])
    assert isinstance(error, ValueError)
    assert str(error) == f"Refused archive {str(archive)!r}: it is not a regular file"
    assert os.listdir(d) == ["model.zip"]


def unix_socket(path):
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()  # the socket file stays


def null_device(path):
    """A character device like /dev/null: what is written there is lost."""
    import stat
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no permission to make a device")


@pytest.mark.parametrize("make", [os.mkfifo, unix_socket, null_device], ids=["named pipe", "socket", "device"])
@pytest.mark.parametrize("member", ["a.txt", "sub/a.txt"])
def test_unzip_refuses_a_special_file_at_a_members_place_without_opening_it(tmp_path, make, member):
    d = tmp_path / "model"
    (d / "sub").mkdir(parents=True)
    place = d / member
    make(place)
    write_archive(d, ["ok.txt", member])
    error = call_in_thread(models.unzip, str(d), unblock=[place] if place.is_fifo() else [])
    assert isinstance(error, ValueError)
    assert str(error) == (f"Refused archive {str(d / 'model.zip')!r}: entry {member!r} is a file where "
                          f"{str(place)!r} is no regular file")
    assert not (d / "ok.txt").exists() and not place.is_file()   # nothing written, the place as it was


def test_unzip_reads_an_archive_through_a_link(model_dir, tmp_path):
    models.zip(["top.txt"], str(model_dir))
    d = tmp_path / "restored"
    d.mkdir()
    os.symlink(model_dir / "model.zip", d / "model.zip")
    models.unzip(str(d))
    assert (d / "top.txt").read_text() == "t"


@pytest.mark.parametrize("files_to_add, named", [
    ("/x", "str '/x'"),  # taken letter by letter, its "/" would be the whole file system
    (b"/x", "bytes b'/x'"),
    (["top.txt", 7], "a list holding int 7"),
    (["top.txt", b"data"], "a list holding bytes b'data'"),
])
def test_zip_refuses_what_is_no_list_of_names_before_touching_the_archive(model_dir, files_to_add, named):
    models.zip(["top.txt"], str(model_dir))
    before = (model_dir / "model.zip").read_bytes()
    with pytest.raises(TypeError) as caught:
        models.zip(files_to_add, str(model_dir))
    assert str(caught.value) == f"files_to_add must be a list of file and folder names, not {named}"
    assert (model_dir / "model.zip").read_bytes() == before


def test_zip_takes_any_iterable_of_names_and_keeps_the_archive_when_none_is_given(model_dir, tmp_path):
    models.zip((name for name in ["top.txt", tmp_path / "model" / "data"]), str(model_dir))
    assert entries(model_dir)[0] == ["data/weights.bin", "top.txt"]
    with pytest.raises(TypeError):
        models.zip(None, str(model_dir))  # not iterable: refused before the old archive goes
    assert entries(model_dir)[0] == ["data/weights.bin", "top.txt"]
