"""The local file tree (Shelfatlas): listing order, records and levels,
roots, links, time zones, and the Windows branch (run here with the platform
test and the hidden-attribute look-up replaced; the real Windows calls are
not reachable on this machine)."""
import datetime
import os
from pathlib import Path

import pytest
from dateutil import tz

from kelvaracore import shelfatlas as atlas_mod
from kelvaracore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.shelfatlas import Shelfatlas
from kelvaracore.util import OSHelper

LOADED = StorageMetaChildrenLoadStatus.LOADED
EPOCH = 1_600_000_000.25


def touch(path, data=b"", epoch=EPOCH):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return path


@pytest.fixture
def tree(tmp_path):
    """B.txt, a.txt, folder A (with x.csv and folder sub/deep.txt), .profile."""
    root = tmp_path / "root"
    touch(root / "B.txt", b"bbb")
    touch(root / "a.txt", b"a")
    touch(root / ".profile", b"p")
    touch(root / "A" / "x.csv", b"1,2\n")
    touch(root / "A" / "sub" / "deep.txt", b"d")
    return root


@pytest.fixture
def windows(monkeypatch):
    """The platform answers Windows; `hidden` holds the names whose hidden
    attribute is set."""
    hidden = set()
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(Shelfatlas, "has_hidden_attribute",
                        staticmethod(lambda filepath: os.path.basename(filepath) in hidden))
    return hidden


def utc(epoch):
    return datetime.datetime.fromtimestamp(epoch, tz.tzutc())


def test_entries_sorted_case_blind_hidden_left_out_and_expanded_one_level(tree):
    recs = Shelfatlas().get_tree(str(tree))
    assert [r.name for r in recs] == ["A", "a.txt", "B.txt"]
    a, a_txt, b_txt = recs
    prefix = str(tree)
    assert (a.key, a.prefix, a.is_folder, a.level, a.children_loaded) == (f"{prefix}/A", prefix, True, 0, LOADED)
    assert a.size is None and a.last_modified is None
    assert (b_txt.key, b_txt.prefix, b_txt.is_folder, b_txt.level, b_txt.size) == (f"{prefix}/B.txt", prefix,
                                                                                   False, 0, 3)
    assert b_txt.last_modified == utc(EPOCH) and b_txt.last_modified.tzinfo == tz.tzutc()
    assert [c.name for c in a.children] == ["sub", "x.csv"]
    sub, x = a.children
    assert (sub.level, sub.prefix, sub.key, x.size) == (1, f"{prefix}/A", f"{prefix}/A/sub", 4)
    # a folder at the last level keeps the record's defaults
    assert sub.children is None and sub.children_loaded == ObjectStorageMeta().children_loaded
    # each record equals the one the record's own constructor makes from the same fields
    assert b_txt == ObjectStorageMeta(key=b_txt.key, name="B.txt", prefix=prefix, is_folder=False, level=0,
                                      size=3, last_modified=utc(EPOCH))
    assert b_txt.model_fields_set == {"key", "name", "prefix", "is_folder", "level", "size", "last_modified"}
    assert a.model_fields_set == {"key", "name", "prefix", "is_folder", "level", "children", "children_loaded"}
    assert ObjectStorageMeta.model_validate(a.model_dump()) == a


@pytest.mark.parametrize("max_level, expanded", [(0, []), (1, ["A"]), (2, ["A", "sub"])])
def test_max_level_bounds_expansion(tree, max_level, expanded):
    seen = []

    def walk(recs):
        for r in recs:
            if r.is_folder and r.children_loaded == LOADED:
                seen.append(r.name)
                walk(r.children)

    walk(Shelfatlas(max_level=max_level).get_tree(str(tree)))
    assert seen == expanded


def test_each_call_gives_new_records(tree):
    s = Shelfatlas()
    first, second = s.get_tree(str(tree)), s.get_tree(str(tree))
    assert first == second and first is not second
    assert all(x is not y for x, y in zip(first, second))
    assert first[0].children is not second[0].children


def test_path_normal_form_and_root_keys(tree):
    recs = Shelfatlas().get_tree(str(tree) + "//A/./")
    assert {r.prefix for r in recs} == {str(tree / "A")}
    assert Shelfatlas().get_tree(Path(tree) / "A") == recs
    roots = Shelfatlas(max_level=0).get_tree("/")
    assert roots and all(r.prefix == "/" and r.key == "/" + r.name for r in roots)


def test_missing_folder_lists_empty_and_a_file_is_refused(tree):
    assert Shelfatlas().get_tree(str(tree / "nope")) == []
    with pytest.raises(NotADirectoryError):
        Shelfatlas().get_tree(str(tree / "a.txt"))


def test_sort_by_unicode_lower_case_keeps_listing_order_of_equal_names(tmp_path):
    folder = tmp_path / "u"
    names = ["zeta", "Zeta", "Éclair", "eclair", "ärger", "Ärger", "b", "ÿ", "_x", "10", "9"]
    for n in names:
        touch(folder / n)
    # a name that is not valid UTF-8 is listed as os.listdir decodes it
    with open(os.path.join(os.fsencode(folder), b"caf\xe9"), "wb"):
        pass
    got = [r.name for r in Shelfatlas().get_tree(str(folder))]
    assert got == sorted(os.listdir(folder), key=str.lower)


def test_links_followed_dangling_left_out_and_loops_bounded(tree):
    (tree / "to_A").symlink_to(tree / "A")
    (tree / "to_b").symlink_to(tree / "B.txt")
    (tree / "broken").symlink_to(tree / "gone")
    (tree / "A" / "up").symlink_to(tree)
    recs = {r.name: r for r in Shelfatlas(max_level=2).get_tree(str(tree))}
    assert "broken" not in recs
    assert recs["to_b"].size == 3 and not recs["to_b"].is_folder
    assert recs["to_A"].is_folder and [c.name for c in recs["to_A"].children] == ["sub", "up", "x.csv"]
    up = {c.name: c for c in recs["A"].children}["up"]
    # the link back to the listed folder is expanded again, down to max_level only
    assert up.is_folder and up.level == 1 and [c.name for c in up.children][:2] == ["A", "a.txt"]
    assert all(c.children_loaded != LOADED for c in up.children)


@pytest.mark.parametrize("ns", [
    1_600_000_000_250_000_000, 1_600_000_000_000_000_500, 1_600_000_000_000_001_500, 1_600_000_000_999_999_999,
    0, 123_456_789, -1_000_000_001, -86_400_999_999_500, 253_402_300_799_000_000_000,
])
def test_modification_time_as_the_interpreter_gives_it(tmp_path, ns):
    f = tmp_path / "t" / "f"
    touch(f)
    os.utime(f, ns=(ns, ns))
    rec, = Shelfatlas().get_tree(str(f.parent))
    assert rec.last_modified == datetime.datetime.fromtimestamp(os.stat(f).st_mtime, tz.tzutc())
    assert rec.last_modified.tzinfo == tz.tzutc()
    assert Shelfatlas()._get_last_modified(str(f)) == rec.last_modified


def test_local_zone_is_the_same_instant(tree):
    rec = Shelfatlas(get_dates_in_utc=False).get_tree(str(tree))[1]
    assert isinstance(rec.last_modified.tzinfo, tz.tzlocal)
    assert rec.last_modified == utc(EPOCH)
    assert rec.last_modified.utcoffset() == tz.tzlocal().utcoffset(rec.last_modified)


def test_size_and_time_of_unreadable_paths(tmp_path):
    s = Shelfatlas()
    assert s._get_size(str(tmp_path / "nope")) is None
    assert s._get_last_modified(str(tmp_path / "nope")) is None
    assert Shelfatlas._get_size(str(touch(tmp_path / "f", b"12345"))) == 5


def test_constructor_and_record_makers():
    s = Shelfatlas()
    assert (s.max_level, s.time_zone, s.logger.name) == (1, tz.tzutc(), "kelvara.core")
    assert list(vars(s)) == ["logger", "max_level", "time_zone"]
    assert isinstance(Shelfatlas(3, False).time_zone, tz.tzlocal)
    f = Shelfatlas._create_file_meta("n.txt", "/p", 2, 7, None)
    assert (f.key, f.name, f.prefix, f.level, f.size, f.is_folder) == ("/p/n.txt", "n.txt", "/p", 2, 7, False)
    d = Shelfatlas._create_folder_meta("/abs", "/p", 0)
    assert (d.key, d.is_folder, d.children) == ("/abs", True, None)
    assert Shelfatlas._create_folder_meta("C:\\", "", 0).key == "C:\\"


@pytest.mark.parametrize("prefix", [None, ""])
def test_roots_off_windows_and_not_on_a_worker(home, prefix):
    root, = Shelfatlas().get_tree(prefix)  # no /Volumes on this machine
    assert (root.key, root.name, root.prefix, root.level, root.is_folder) == (str(home), str(home), str(home), 0,
                                                                              True)
    assert root.children is None


def test_roots_on_a_worker_are_the_home_folder_entries(monkeypatch, tree):
    monkeypatch.setattr(Baseglyphs, "IS_SKYBERTH", True)
    monkeypatch.setattr(Baseglyphs, "NODE_HOME_PATH", str(tree))
    assert Shelfatlas().get_tree() == Shelfatlas().get_tree(str(tree))


def test_hidden_test():
    assert Shelfatlas._is_hidden(Path("/x/.profile")) and not Shelfatlas._is_hidden(Path("/x/a.txt"))
    assert Shelfatlas.has_hidden_attribute("/x/a.txt") is False  # no such attribute off Windows


def test_windows_walk_gives_the_same_records_and_leaves_out_hidden_attributes(tree, windows):
    native = Shelfatlas().get_tree(str(tree))
    (tree / ".profile").unlink()
    assert Shelfatlas().get_tree(str(tree)) == native  # the member-by-member walk
    windows.update({"x.csv", "B.txt"})
    recs = Shelfatlas().get_tree(str(tree))
    assert [r.name for r in recs] == ["A", "a.txt"] and [c.name for c in recs[0].children] == ["sub"]


def test_windows_walk_unreadable_size_and_time(tree, windows, monkeypatch):
    monkeypatch.setattr(Shelfatlas, "_get_size", staticmethod(lambda full_path: None))
    monkeypatch.setattr(Shelfatlas, "_get_last_modified", lambda self, full_path: None)
    rec = Shelfatlas().get_tree(str(tree))[2]
    assert (rec.name, rec.size, rec.last_modified) == ("B.txt", 0, None)


def test_windows_walk_with_a_level_bound_that_does_not_compare_raises_type_error(tree, windows):
    atlas = Shelfatlas()
    atlas.max_level = "1"
    with pytest.raises(TypeError, match="'<' not supported"):
        atlas._get_tree_internal(str(tree), 0)


def test_windows_roots_home_then_existing_drives(home, windows, monkeypatch):
    real_exists = os.path.exists

    def exists(p):
        if p == "Q:\\":
            raise OSError("device not ready")
        return p in ("C:\\", "E:\\") or (len(p) != 3 and real_exists(p))

    monkeypatch.setattr(os.path, "exists", exists)
    recs = Shelfatlas().get_tree()
    assert [(r.key, r.name, r.prefix, r.level, r.is_folder) for r in recs] == [
        (str(home), str(home), str(home), 0, True), ("C:\\", "C:\\", "", 0, True), ("E:\\", "E:\\", "", 0, True)]
    assert all(r.children is None for r in recs)


def test_records_of_another_kind_of_class_go_through_its_constructor(tree, monkeypatch):
    from pydantic import field_validator

    class Upper(ObjectStorageMeta):
        @field_validator("name")
        @classmethod
        def up(cls, v):
            return v.upper()

    monkeypatch.setattr(atlas_mod, "ObjectStorageMeta", Upper)
    recs = Shelfatlas().get_tree(str(tree))
    assert [r.name for r in recs] == ["A", "A.TXT", "B.TXT"] and all(type(r) is Upper for r in recs)
    assert recs[0].children_loaded == LOADED and recs[0].children[1].name == "X.CSV"


def test_a_walk_leaves_the_collector_to_the_rest_of_the_process(tree, monkeypatch):
    """Other threads run while a walk waits on the file system: they see the
    collector as the process set it, a child forked meanwhile keeps it, and a
    change they make stands after the walk."""
    import gc

    seen = []

    class ForkAtFirstStamp:
        """The module's datetime: its first time stamp forks a child and
        notes, in both, whether the collector runs."""
        @staticmethod
        def fromtimestamp(t, zone):
            if not seen:
                pid = os.fork()
                if pid == 0:
                    os._exit(0 if gc.isenabled() else 1)
                _, code = os.waitpid(pid, 0)
                seen.append(("child", os.waitstatus_to_exitcode(code) == 0))
                seen.append(("here", gc.isenabled()))
                gc.disable()
            return datetime.datetime.fromtimestamp(t, zone)

    monkeypatch.setattr(atlas_mod, "datetime", ForkAtFirstStamp)
    assert gc.isenabled()
    try:
        Shelfatlas(get_dates_in_utc=False).get_tree(str(tree))
        left_on = gc.isenabled()
    finally:
        gc.enable()
    assert seen == [("child", True), ("here", True)] and not left_on


@pytest.mark.parametrize("level", [True, 0.0, pytest.param("numpy", id="numpy-int64")])
def test_records_of_a_level_of_another_type_are_the_validated_ones(tree, level):
    if level == "numpy":
        level = pytest.importorskip("numpy").int64(0)
    recs = Shelfatlas()._get_tree_internal(Path(tree), level)
    assert all(type(r.level) is int for r in recs)
    assert recs == Shelfatlas()._get_tree_internal(Path(tree), int(level))
    if recs[0].children is not None:
        assert type(recs[0].children[0].level) is int
    with pytest.raises(ValueError):  # the record refuses a level with a fraction
        Shelfatlas()._get_tree_internal(Path(tree), 0.5)


def _annotated_upper_name():
    from typing import Annotated, Optional

    from pydantic import AfterValidator

    class Upper(ObjectStorageMeta):
        name: Annotated[Optional[str], AfterValidator(lambda v: v and v.upper())] = None
    return Upper


def _config_upper():
    from pydantic import ConfigDict

    class Upper(ObjectStorageMeta):
        model_config = ConfigDict(str_to_upper=True)
    return Upper


def _float_size():
    from typing import Optional

    class Sized(ObjectStorageMeta):
        size: Optional[float] = None
    return Sized


def _aliased_key():
    from typing import Optional

    from pydantic import Field

    class Aliased(ObjectStorageMeta):  # `key` given by its field name is not taken
        key: Optional[str] = Field(default=None, alias="Key")
    return Aliased


@pytest.mark.parametrize("make_cls", [_annotated_upper_name, _config_upper, _float_size, _aliased_key])
def test_records_of_a_model_that_changes_what_it_is_given_are_validated(tree, monkeypatch, make_cls):
    cls = make_cls()
    monkeypatch.setattr(atlas_mod, "ObjectStorageMeta", cls)
    recs = Shelfatlas().get_tree(str(tree))
    b_txt = recs[-1]
    fields = dict(key=str(tree / "B.txt"), name="B.txt", prefix=str(tree), is_folder=False, level=0, size=3,
                  last_modified=utc(EPOCH))
    assert b_txt == cls(**fields) and b_txt.model_dump() == cls(**fields).model_dump()
    assert type(b_txt.size) is type(cls(**fields).size)


def test_children_of_a_model_with_its_own_assignment_go_through_it(tree, monkeypatch):
    assigned = []

    class Watched(ObjectStorageMeta):
        def __setattr__(self, name, value):
            assigned.append(name)
            super().__setattr__(name, value)

    monkeypatch.setattr(atlas_mod, "ObjectStorageMeta", Watched)
    recs = Shelfatlas().get_tree(str(tree))
    assert recs[0].children_loaded == LOADED and assigned == ["children", "children_loaded"]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs to change its effective user")
def test_permission_errors_end_only_the_folder_they_happen_in(run_py, tmp_path):
    """The access test answers for the real user (root) and the listing and
    stats run as the effective one (nobody), so they meet permission errors
    that the access test let through: an unlistable folder is an expanded
    empty folder, and an entry whose stat is refused ends its folder's walk
    with the records before it; the walk above goes on."""
    import shutil
    import tempfile

    top = Path(tempfile.mkdtemp(prefix="kvr-atlas-perm-", dir="/tmp"))
    try:
        top.chmod(0o755)
        touch(top / "a.txt")
        touch(top / "Locked" / "x.txt")
        (top / "Locked").chmod(0o700)
        touch(top / "NoSearch" / "f.txt")
        (top / "NoSearch").chmod(0o744)
        touch(top / "Mixed" / "a.txt")
        (top / "Mixed" / "b_link").symlink_to(top / "NoSearch" / "f.txt")
        touch(top / "Mixed" / "c.txt")
        touch(top / "z.txt")
        r = run_py(f"""
            import os
            from kelvaracore.shelfatlas import Shelfatlas
            atlas = Shelfatlas()
            atlas.get_tree({str(top)!r})  # as root: loads what a walk needs
            os.setresuid(0, 65534, 0)
            for rec in atlas.get_tree({str(top)!r}):
                print(rec.name, [c.name for c in rec.children] if rec.is_folder else rec.size, rec.children_loaded.name)
        """)
    finally:
        shutil.rmtree(top)
    assert r.stdout.splitlines() == ["a.txt 0 NOT_LOADED", "Locked [] LOADED", "Mixed ['a.txt'] LOADED",
                                     "NoSearch [] LOADED", "z.txt 0 NOT_LOADED"], r.stderr
