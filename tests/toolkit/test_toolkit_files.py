"""Files written whole (kvr/files.hpp): a temporary file beside the target,
renamed onto it once complete; whole or nothing, owner-only when asked."""
import errno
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
    lambda p, how: write_text(p, dict(how, owner_only=False), FailingOs("chmod")),  # the kept mode
], ids=["encoding", "str as bytes", "file writer", "path writer", "rename", "fsync", "chmod"])
def test_a_failed_write_leaves_the_old_file_and_no_temporary_file(folder, how, fail):
    target = folder / "conf.json"
    target.write_text("old content\n")
    with pytest.raises((OSError, UnicodeError, TypeError)):
        fail(target, how)
    assert target.read_text() == "old content\n"
    assert os.listdir(folder) == ["conf.json"]


NEW = "a new file's mode"  # 0666 less the umask


@pytest.mark.parametrize("before, how, after", [
    (None, {}, NEW),
    (0o640, {}, 0o640),                                  # a replaced file keeps its mode
    (0o604, {}, 0o604),
    (0o640, {"keep_mode": False}, NEW),
    (None, {"owner_only": True}, 0o600),
    (0o644, {"owner_only": True}, 0o600),                # tightened back to the owner's alone
    (0o666, {"owner_only": True, "keep_mode": True}, 0o600),  # keeping a mode never loosens owner-only
    (0o400, {"owner_only": True}, 0o600),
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
    assert mode(target) == (0o666 & ~umask() if after == NEW else after)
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


@pytest.fixture
def dotfiles(folder):
    """A folder of its own for the files that links lead to."""
    made = folder / "dotfiles"
    made.mkdir()
    return made


@pytest.mark.parametrize("how", [{}, {"temp_suffix": ".temp"}, {"sweep": True, "sync": True}],
                         ids=["own name", "fixed name", "swept"])
@pytest.mark.parametrize("links", [1, 3])
def test_a_link_stays_a_link_and_its_file_keeps_its_mode(folder, dotfiles, links, how):
    real = dotfiles / "log_level.conf"
    real.write_text("INFO")
    real.chmod(0o640)
    path = real
    for n in range(links):  # a chain of links, each in its own place
        link = folder / f"link{n}"
        link.symlink_to(path)
        path = link
    t.write_file_whole(os, str(path), "DEBUG", **how)
    assert real.read_text() == "DEBUG" and mode(real) == 0o640
    assert all((folder / f"link{n}").is_symlink() for n in range(links))
    assert os.listdir(dotfiles) == ["log_level.conf"]  # the temporary file was beside the real one
    assert sorted(os.listdir(folder)) == sorted(["dotfiles"] + [f"link{n}" for n in range(links)])


def test_a_linked_secret_is_made_owner_only(folder, dotfiles):
    real = dotfiles / "token"
    real.write_text("old")
    real.chmod(0o644)
    (folder / "token").symlink_to(real)
    t.write_file_whole(os, str(folder / "token"), "new", owner_only=True)
    assert (folder / "token").is_symlink() and real.read_text() == "new" and mode(real) == 0o600


def test_a_dangling_link_gets_the_file_it_names(folder, dotfiles):
    (folder / "core.conf").symlink_to(dotfiles / "core.conf")
    t.write_file_whole(os, str(folder / "core.conf"), "new", owner_only=True)
    assert (folder / "core.conf").is_symlink() and (dotfiles / "core.conf").read_text() == "new"
    assert mode(dotfiles / "core.conf") == 0o600


def test_a_loop_of_links_is_the_systems_error_and_stays(folder):
    (folder / "a").symlink_to(folder / "b")
    (folder / "b").symlink_to(folder / "a")
    with pytest.raises(OSError) as caught:
        t.write_file_whole(os, str(folder / "a"), "new")
    assert caught.value.errno == errno.ELOOP
    assert sorted(os.listdir(folder)) == ["a", "b"] and (folder / "a").is_symlink()


def test_a_link_not_followed_is_replaced(folder):
    real = folder / "elsewhere"
    real.write_text("old")
    link = folder / "conf"
    link.symlink_to(real)
    t.write_file_whole(os, str(link), "new", follow_link=False)
    assert not link.is_symlink() and link.read_text() == "new" and real.read_text() == "old"


@pytest.mark.parametrize("how, added", [({}, len(".") + len(".abcd1234.tmp")), ({"temp_suffix": ".temp"}, 5)])
def test_the_longest_name_leaves_room_for_the_temporary_name(folder, how, added):
    longest = t.whole_name_max(os, str(folder), **how)
    assert longest == os.pathconf(folder, "PC_NAME_MAX") - added
    t.write_file_whole(os, str(folder / ("n" * longest)), "fits", **how)
    with pytest.raises(OSError) as caught:
        t.write_file_whole(os, str(folder / ("m" * (longest + 1))), "too long", **how)
    assert caught.value.errno == errno.ENAMETOOLONG
    assert os.listdir(folder) == ["n" * longest]
    assert t.whole_name_max(os, str(folder / "missing"), **how) == 255 - added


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


@pytest.mark.parametrize("existing", [True, False], ids=["chain of links", "dangling link"])
def test_the_settings_file_saved_through_links_stays_linked_and_owner_only(home, folder, dotfiles, existing):
    from kelvaracore.basetuning import Basetuning
    real = dotfiles / "core.conf"
    if existing:
        real.write_text("[container]\nengine = docker\n")
        real.chmod(0o644)
    (folder / "middle.conf").symlink_to(real)
    (home / ".kelvara").mkdir(mode=0o700, exist_ok=True)
    (home / ".kelvara" / "core.conf").symlink_to(folder / "middle.conf")
    Basetuning().container__engine = "podman"
    assert (home / ".kelvara" / "core.conf").is_symlink() and (folder / "middle.conf").is_symlink()
    assert "engine = podman" in real.read_text() and mode(real) == 0o600
    assert os.listdir(dotfiles) == ["core.conf"]
