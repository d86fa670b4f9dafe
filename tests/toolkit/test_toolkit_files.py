"""Files written whole (kvr/files.hpp): a temporary file beside the target,
renamed onto it once complete; whole or nothing, owner-only when asked."""
import os
import stat

import pytest

from kelvaracore import _kvrtest as t


@pytest.fixture
def folder(tmp_path):
    """An empty folder of its own (the home folder of the tests lies beside it)."""
    made = tmp_path / "files"
    made.mkdir()
    return made


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class FailingOs:
    """The os module, with one call failing."""

    def __init__(self, failing):
        self.failing = failing

    def __getattr__(self, name):
        if name == self.failing:
            def fail(*a, **k):
                raise OSError(f"{name} failed")
            return fail
        return getattr(os, name)


def write_text(path, how, osmod=os):
    t.write_file_whole(osmod, str(path), "new content\n", **how)


def stream_half_then_fail(path, how, osmod=os):
    def write(f):
        f.write("new con")
        f.flush()
        raise OSError("writer failed")
    t.stream_file_whole(osmod, str(path), write, **how)


def write_half_then_fail(path, how, osmod=os):
    def fill(tmp):
        with open(tmp, "w") as f:
            f.write("new con")
        raise OSError("writer failed")
    t.fill_file_whole(osmod, str(path), fill, **how)


@pytest.mark.parametrize("how", [{}, {"temp_suffix": ".temp"}, {"owner_only": True, "sync": True}],
                         ids=["own name", "fixed name", "owner-only synced"])
@pytest.mark.parametrize("fail", [
    lambda p, how: t.write_file_whole(os, str(p), "new \u20ac", encoding="ascii", **how),  # fails mid-write
    lambda p, how: t.write_file_whole(os, str(p), "text", "wb", **how),
    lambda p, how: stream_half_then_fail(p, how),
    lambda p, how: write_half_then_fail(p, how),
    lambda p, how: write_text(p, how, FailingOs("replace")),
    lambda p, how: write_text(p, dict(how, sync=True), FailingOs("fsync")),
    lambda p, how: write_text(p, dict(how, keep_mode=True), FailingOs("chmod")),
], ids=["encoding", "str as bytes", "file writer", "path writer", "rename", "fsync", "chmod"])
def test_a_failed_write_leaves_the_old_file_and_no_temporary_file(folder, how, fail):
    target = folder / "conf.json"
    target.write_text("old content\n")
    with pytest.raises((OSError, UnicodeError, TypeError)):
        fail(target, how)
    assert target.read_text() == "old content\n"
    assert os.listdir(folder) == ["conf.json"]


@pytest.mark.parametrize("before, how, after", [
    (None, {}, 0o666),
    (0o644, {}, 0o666),                                  # a replaced file gets a new file's mode
    (None, {"owner_only": True}, 0o600),
    (0o644, {"owner_only": True}, 0o600),                # tightened back to the owner's alone
    (0o640, {"keep_mode": True}, 0o640),
    (None, {"owner_only": True, "keep_mode": True}, 0o600),
    (0o644, {"owner_only": True, "keep_mode": True}, 0o644),
])
@pytest.mark.parametrize("write", [
    write_text,
    lambda p, how: t.stream_file_whole(os, str(p), lambda f: f.write("x"), **how),
    lambda p, how: t.fill_file_whole(os, str(p), lambda tmp: None, **how),
], ids=["data", "file writer", "path writer"])
def test_the_mode_of_the_file_written(folder, before, how, after, write):
    target = folder / "secret.yaml"
    if before is not None:
        target.write_text("old")
        target.chmod(before)
    write(target, how)
    expected = after if how.get("keep_mode") and before is not None else after & ~umask()
    assert mode(target) == expected
    assert os.listdir(folder) == ["secret.yaml"]


@pytest.mark.parametrize("data, write_mode, how, expected", [
    ("a\nb\u20ac\n", "w", {"encoding": "utf-8"}, "a\nb\u20ac\n".encode("utf-8")),
    ("a\nb\n", "wt", {"newline": "\r\n"}, b"a\r\nb\r\n"),
    ("\u00e9", "w", {"encoding": "latin-1"}, b"\xe9"),
    (b"\x00\xff\n", "wb", {"sync": True}, b"\x00\xff\n"),
])
def test_content_is_written_as_open_would(folder, data, write_mode, how, expected):
    target = folder / "f"
    target.write_bytes(b"a longer old content that must not remain")
    t.write_file_whole(os, str(target), data, write_mode, **how)
    assert target.read_bytes() == expected
    assert os.listdir(folder) == ["f"]


def test_a_link_followed_stays_a_link(folder):
    real = folder / "dotfiles" / "core.conf"
    real.parent.mkdir()
    real.write_text("old")
    link = folder / "core.conf"
    link.symlink_to(real)
    t.write_file_whole(os, str(link), "new", follow_link=True)
    assert link.is_symlink() and real.read_text() == "new"
    assert os.listdir(real.parent) == ["core.conf"]


def test_a_link_not_followed_is_replaced(folder):
    real = folder / "elsewhere"
    real.write_text("old")
    link = folder / "conf"
    link.symlink_to(real)
    t.write_file_whole(os, str(link), "new")
    assert not link.is_symlink() and link.read_text() == "new" and real.read_text() == "old"


def test_a_fixed_temporary_name_never_writes_through_what_is_there(folder):
    victim = folder / "victim"
    victim.write_text("keep")
    target = folder / "sheet.kvr"
    (folder / "sheet.kvr.temp").symlink_to(victim)
    t.write_file_whole(os, str(target), b"zip", "wb", temp_suffix=".temp")
    assert target.read_bytes() == b"zip" and victim.read_text() == "keep"
    assert sorted(os.listdir(folder)) == ["sheet.kvr", "victim"]


def test_a_sweep_removes_only_leftovers_of_the_file(folder):
    leftovers = [".core.conf.abcd1234.tmp", ".core.conf.x_y_z_09.tmp"]
    kept = [".core.conf.abc.tmp", ".other.conf.abcd1234.tmp", "core.conf.abcd1234.tmp"]
    for name in leftovers + kept:
        (folder / name).write_text("x")
    t.write_file_whole(os, str(folder / "core.conf"), "new", sweep=True)
    assert sorted(os.listdir(folder)) == sorted(kept + ["core.conf"])
    t.write_file_whole(os, str(folder / "other.conf"), "new")  # no sweep: nothing removed
    assert ".other.conf.abcd1234.tmp" in os.listdir(folder)


def test_the_writer_gets_an_empty_temporary_file_beside_the_target(folder):
    seen = []

    def fill(tmp):
        seen.append((os.path.dirname(tmp), os.path.basename(tmp), os.path.getsize(tmp)))
        with open(tmp, "w") as f:
            f.write("rows")

    target = folder / "out.csv"
    target.write_text("old rows")
    t.fill_file_whole(os, str(target), fill, sync=True)
    assert target.read_text() == "rows"
    [(folder, name, size)] = seen
    assert folder == str(folder) and name.startswith(".out.csv.") and name.endswith(".tmp") and size == 0
