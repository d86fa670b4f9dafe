"""The configuration file store: reading over the default file, typed and
validated reads, and the whole-file save (atomic, owner-only)."""
import configparser
import contextlib
import logging
import os
import stat
import threading

import pytest

from basetuning_testkit import (DEFAULT_FILE, count_saves, logs, make, read_only_folder, user_file,  # noqa: F401
                                write_user)


STATE = ["default_config", "config", "write_lock", "raise_validation_error", "validation_error", "_proxy_enabled"]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_without_user_file_reads_defaults_and_writes_nothing(make, home):
    conf = make()
    assert conf.config.sections() == conf.default_config.sections()
    assert conf.cloud__upload_chunk_mb == 10
    assert not (home / ".kelvara" / "core.conf").exists()
    assert conf.get_config_file_path() == str(home / ".kelvara" / "core.conf")
    assert conf.get_default_config_file_path() == str(DEFAULT_FILE)
    assert conf.log_path == str(home / ".kelvara" / "logs" / "kelvara.log")


def test_first_save_creates_owner_only_folder_and_whole_file(make, home, user_file):
    folder = home / ".kelvara"
    if folder.exists():  # the logging module may have made it already
        for p in sorted(folder.rglob("*"), reverse=True):
            p.rmdir() if p.is_dir() else p.unlink()
        folder.rmdir()
    conf = make()
    conf.container__engine = "podman"
    assert mode(folder) == 0o700
    assert mode(user_file) == 0o600
    saved = configparser.ConfigParser()
    saved.read(user_file, encoding="utf-8")
    assert saved["container"]["engine"] == "podman"
    assert saved["cloud"]["upload_chunk_mb"] == "10"  # the whole configuration, not just the change
    assert not [p for p in folder.iterdir() if p.name.endswith(".tmp")]


def test_save_retightens_existing_folder_and_file(make, home, user_file):
    write_user(home, "[container]\nengine = docker\n")
    os.chmod(home / ".kelvara", 0o755)
    os.chmod(user_file, 0o644)
    conf = make()
    conf.container__engine = "podman"
    assert mode(home / ".kelvara") == 0o700
    assert mode(user_file) == 0o600


@pytest.mark.parametrize("folder_exists", [False, True])
def test_windows_folder_hidden_only_when_created(make, home, monkeypatch, folder_exists):
    from kelvaracore.util import OSHelper

    folder = home / ".kelvara"
    if folder_exists:
        folder.mkdir(exist_ok=True)
    elif folder.exists():
        import shutil
        shutil.rmtree(folder)
    hidden = []
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
    monkeypatch.setattr(OSHelper, "make_windows_file_hidden", staticmethod(hidden.append))
    conf = make()
    conf.container__engine = "podman"
    assert hidden == ([] if folder_exists else [str(folder)])
    assert configparser.ConfigParser().read(folder / "core.conf")


def test_missing_key_is_copied_from_defaults_and_saved(make, user_file, logs):
    conf = make(user="[container]\nengine = docker\n")
    assert conf.cloud__upload_chunk_mb == 10  # whole section missing from the user file
    assert "[cloud][upload_chunk_mb] was not found in core.conf file, using default value = 10" in logs.messages()
    saved = configparser.ConfigParser()
    saved.read(user_file)
    assert saved["cloud"]["upload_chunk_mb"] == "10"


def test_multi_line_default_is_copied_like_any_other(make, user_file):
    # a value the files themselves hold (continuation lines) is no value to refuse
    conf = make(user="[other]\na = 1\n", default="[notes]\ntext = first\n  second\n")
    assert conf._get("notes", "text") == "first\nsecond"
    saved = configparser.ConfigParser()
    saved.read(user_file)
    assert saved["notes"]["text"] == "first\nsecond"


def test_key_in_neither_file_raises_key_error(make, logs):
    conf = make()
    with pytest.raises(KeyError):
        conf._get("cloud", "no_such_key")
    assert "Could not find default value for [cloud][no_such_key]" in logs.messages(logging.DEBUG)


@pytest.mark.parametrize("stored, expected", [
    ("  TRUE  ", True), ("true", True), ("yes", False), ("1", False), ("", False),
])
def test_bool_conversion(make, stored, expected, logs):
    conf = make()
    conf.config.set("network", "bypass_ssl_verification", stored)
    assert conf._get("network", "bypass_ssl_verification", bool) is expected
    assert not logs.messages(logging.WARNING)


@pytest.mark.parametrize("stored", ["1.5", ""])
def test_unconvertible_int_falls_back_without_saving(make, user_file, stored, logs):
    conf = make(user=f"[cloud]\nupload_chunk_mb = {stored}\n")
    saves = count_saves(conf)
    assert conf.cloud__upload_chunk_mb == 10
    warning, = logs.messages(logging.WARNING)
    assert warning.startswith(f"Configuration error occurred while reading [cloud] upload_chunk_mb = {stored} "
                              "from core.conf. Type needs to be <class 'int'>. \nUsing default value 10. \nError msg: ")
    assert saves == [] and f"upload_chunk_mb = {stored}\n" in user_file.read_text()
    conf.container__engine = "podman"  # the next save carries the corrected value
    assert "upload_chunk_mb = 10\n" in user_file.read_text()


def test_unsupported_key_type(make):
    with pytest.raises(SystemError, match="Unsupported key_type: <class 'list'>"):
        make()._get("cloud", "upload_chunk_mb", list)


@pytest.mark.parametrize("prop, stored, message", [
    ("cloud__upload_chunk_mb", 1001, "Must be <= 1000"),
    ("cloud__upload_chunk_mb", 0, "Must be > 0"),
    ("cloud__download_chunk_mb", 1001, "Must be <= 1000"),
])
def test_failed_validation_falls_back_to_default_and_saves(make, user_file, logs, prop, stored, message):
    key = prop.split("__")[1]
    conf = make(user=f"[cloud]\n{key} = {stored}\n")
    assert getattr(conf, prop) == 10
    assert conf.validation_error == message
    assert f"[cloud] {key} value {stored} is not valid. {message}" in logs.messages(logging.WARNING)
    assert f"{key} = 10\n" in user_file.read_text()


def test_failed_validation_raises_when_asked(make, user_file):
    conf = make(user="[cloud]\ndownload_chunk_mb = 5000\n")
    conf.raise_validation_error = True
    with pytest.raises(ValueError) as err:
        conf.cloud__download_chunk_mb
    assert err.value.args == ("Must be <= 1000",)
    assert conf.raise_validation_error is False
    assert "download_chunk_mb = 5000" in user_file.read_text()  # not saved
    assert conf.cloud__download_chunk_mb == 10  # the default replaced it in memory


BAD_DEFAULT = "[cloud]\nupload_chunk_mb = 2000\n"


def test_failed_validation_without_a_default_raises_key_error(make):
    conf = make(user="[cloud]\nupload_chunk_mb = 5000\n", default="[cloud]\nother = 1\n")
    with pytest.raises(KeyError):
        conf.cloud__upload_chunk_mb


def test_default_failing_its_validator_is_an_assertion(make):
    conf = make(user="[cloud]\nupload_chunk_mb = 5000\n", default=BAD_DEFAULT)
    with pytest.raises(AssertionError, match=r"Default configuration value fails validation: \[cloud\] "
                                             r"upload_chunk_mb value 5000 is not valid. Must be <= 1000. \n"
                                             r"Please re-install Kelvara AI"):
        conf.cloud__upload_chunk_mb


def test_default_validation_check_skipped_under_optimize(run_py_optimized, home, tmp_path):
    write_user(home, "[cloud]\nupload_chunk_mb = 5000\n")
    (tmp_path / "core.conf").write_text(BAD_DEFAULT)
    r = run_py_optimized(f"""
        from kelvaracore.basetuning import Basetuning
        class C(Basetuning):
            def get_default_config_dir(self):
                return {str(tmp_path)!r}
        print(C().cloud__upload_chunk_mb)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "2000"


def test_lone_percent_in_user_file_is_an_interpolation_error(make, logs):
    conf = make(user="[network]\nproxy_pwd = 50%off\n")
    with pytest.raises(configparser.InterpolationError):
        conf._get("network", "proxy_pwd")
    assert "[network][proxy_pwd] could not be read" in logs.messages(logging.DEBUG)


@pytest.mark.parametrize("value", ["50%off", "a%%b", "%(other)s", "pässwörd€", "%"])
def test_text_values_round_trip_verbatim(make, user_file, value):
    conf = make()
    conf.network__proxy_pwd = value
    assert conf.network__proxy_pwd == value
    assert make().network__proxy_pwd == value  # a new object reads the file back
    plain = configparser.ConfigParser()  # and so does any reader of the file
    plain.read(user_file, encoding="utf-8")
    assert plain["network"]["proxy_pwd"] == value


def test_failed_write_keeps_previous_file(make, user_file, monkeypatch, logs):
    conf = make()
    conf.network__proxy_pwd = "first"
    before = user_file.read_bytes()

    def broken_write(self, fp, *a, **kw):
        fp.write("[cloud]\nupload_ch")  # a process killed half-way through
        raise OSError("disk full")

    with monkeypatch.context() as m:
        m.setattr(configparser.ConfigParser, "write", broken_write)
        conf.network__proxy_pwd = "second"  # the save fails, nothing is raised

    assert user_file.read_bytes() == before
    assert make().network__proxy_pwd == "first"
    assert conf.network__proxy_pwd == "second"  # kept in memory
    assert "Could not save to core config file. Setting will not be preserved." in logs.messages(logging.WARNING)
    assert not [p for p in user_file.parent.iterdir() if p.name.endswith(".tmp")]
    assert not conf.write_lock.locked()


def test_linked_user_file_stays_a_link(make, home, user_file, tmp_path):
    kept = tmp_path / "dotfiles" / "core.conf"
    kept.parent.mkdir()
    kept.write_text("[container]\nengine = docker\n")
    user_file.parent.mkdir(exist_ok=True)
    user_file.symlink_to(kept)
    conf = make()
    conf.container__engine = "podman"
    assert user_file.is_symlink()
    assert make().container__engine == "podman"
    assert mode(kept) == 0o600
    assert not [p for p in kept.parent.iterdir() if p.name.endswith(".tmp")]


def test_unreadable_user_file_is_never_overwritten(make, home, user_file, monkeypatch, logs):
    write_user(home, "[k8s_config_0]\nhost_url = https://a.example\nemail = a@b.c\n")
    before = user_file.read_bytes()
    real_open = open

    def refuse_user_file(name, *a, **kw):
        if str(name) == str(user_file):
            raise PermissionError(13, "Permission denied", str(name))
        return real_open(name, *a, **kw)

    with monkeypatch.context() as m:
        m.setattr(configparser, "open", refuse_user_file, raising=False)
        conf = make()
    assert conf.config.sections() == []
    assert list(vars(conf)) == STATE  # the mark lives outside the instance state
    conf.container__engine = "podman"
    assert conf.cloud__latest_node_number == 0
    assert user_file.read_bytes() == before
    assert "Could not save to core config file. Setting will not be preserved." in logs.messages(logging.WARNING)


def test_save_lock_times_out(make, user_file):
    conf = make()
    assert conf.write_lock.acquire()
    try:
        with pytest.raises(TimeoutError) as err:
            conf.container__engine = "podman"
        assert str(err.value) == (f"Timed out waiting for the settings file {user_file}: "
                                  "another save through this settings object holds it")
    finally:
        conf.write_lock.release()
    # the save that holds the object's lock may carry the change: it stays in memory, nothing written
    assert conf.config["container"]["engine"] == "podman" and not user_file.exists()


@contextlib.contextmanager
def lock_held(conf):
    """Another save through the same object holds its lock."""
    conf.write_lock.acquire()
    try:
        yield
    finally:
        conf.write_lock.release()


@contextlib.contextmanager
def fifo_in_place_of_the_file(user_file):
    """Something other than a file where the user file is, for a while."""
    kept = user_file.with_name("kept")
    user_file.rename(kept)
    os.mkfifo(user_file)
    try:
        yield
    finally:
        user_file.unlink()
        kept.rename(user_file)


FAILED_SAVES = {
    "a home that cannot be written": (lambda conf, f: read_only_folder(f.parent), None),
    "the object's lock timed out": (lambda conf, f: lock_held(conf), TimeoutError),
    "core.conf a FIFO": (lambda conf, f: fifo_in_place_of_the_file(f), OSError),
}


@pytest.mark.parametrize("obstacle, error", FAILED_SAVES.values(), ids=FAILED_SAVES)
def test_a_failed_save_keeps_the_value_for_the_object_and_the_next_save_writes_it(make, user_file, logs,
                                                                                   obstacle, error):
    conf = make()
    conf.container__engine = "docker"
    before = user_file.read_bytes()
    with obstacle(conf, user_file):
        with pytest.raises(error) if error else contextlib.nullcontext():
            conf.container__engine = "podman"             # the save fails
        assert conf.container__engine == "podman"         # the value reads back for the life of the object
    assert user_file.read_bytes() == before               # the file as it was
    if error is None:
        assert "Could not save to core config file. Setting will not be preserved." in logs.messages(logging.WARNING)
    conf.network__proxy_port = "3128"                     # the next save writes the whole working copy
    assert (make().container__engine, make().network__proxy_port) == ("podman", "3128")
    assert not [p for p in user_file.parent.iterdir() if p.name.endswith(".tmp")]


def test_concurrent_saves_leave_a_whole_file(make, user_file):
    conf = make()
    errors = []

    def worker(i):
        try:
            for j in range(20):
                conf._save_value("threads", f"t{i}", str(j))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    saved = configparser.ConfigParser()
    saved.read(user_file)
    assert dict(saved["threads"]) == {f"t{i}": "19" for i in range(4)}


@pytest.mark.parametrize("getter", ["get_instances_dir", "get_key_pairs_dir"])
def test_retired_folders(make, getter):
    conf = make()
    for _ in range(2):
        with pytest.raises(NotImplementedError, match="^Kelvara AI is sunsetting AWS AMI workers. Please use Kubernetes$"):
            getattr(conf, getter)()


# -- values and names the file cannot carry are refused before anything changes --

UNSTORABLE = ["p\rq", "p\nq", "p\r\nq", "line\n", "u\udc80"]


@pytest.mark.parametrize("value", UNSTORABLE)
@pytest.mark.parametrize("store", [
    lambda conf, v: setattr(conf, "network__proxy_host", v),    # compared, then stored through _save_value
    lambda conf, v: setattr(conf, "network__proxy_user", v),    # stored directly, then saved
    lambda conf, v: setattr(conf, "org_config__hash_value", v),
    lambda conf, v: conf._save_value("network", "proxy_pwd", v),
    lambda conf, v: conf._save_section_list("fam_", [{"name": "a"}, {"name": v}]),
], ids=["proxy_host", "proxy_user", "hash_value", "save_value", "section_list"])
def test_unstorable_values_are_refused(make, user_file, store, value):
    conf = make()
    conf.network__proxy_pwd = "secret"
    before_file = user_file.read_bytes()
    before = {s: dict(conf.config.items(s, raw=True)) for s in conf.config.sections()}
    with pytest.raises(ValueError) as err:
        store(conf, value)
    assert value not in str(err.value)  # the value may be a password
    assert {s: dict(conf.config.items(s, raw=True)) for s in conf.config.sections()} == before
    assert user_file.read_bytes() == before_file
    conf.network__proxy_pwd = "next"  # later saves still work
    assert make().network__proxy_pwd == "next"


@pytest.mark.parametrize("section, key", [("new\udc80", "key"), ("new", "k\udc80"), ("a\rb", "key")])
def test_names_utf8_cannot_encode_are_refused(make, user_file, section, key):
    conf = make(user="[other]\na = 1\n")
    with pytest.raises(ValueError):
        conf._save_value(section, key, "v")
    assert conf.config.sections() == ["other"]
    conf._save_value("other", "b", "2")
    assert make().config["other"]["b"] == "2"


def test_line_break_in_a_saved_value_leaves_the_package_importable(run_py, home):
    r = run_py("""
        from kelvaracore.basetuning import basetuning_glbl
        try:
            basetuning_glbl.network__proxy_host = "p\\rq"
        except ValueError as e:
            print("refused:", e)
        basetuning_glbl.network__proxy_user = "user"
    """, env={"HOME": str(home)})
    assert r.returncode == 0, r.stderr
    assert "refused: Values holding a line break cannot be stored in the configuration file" in r.stdout
    r = run_py("import kelvaracore.basetuning as b; print(repr(b.basetuning_glbl.network__proxy_user))",
               env={"HOME": str(home)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "'user'"


# -- temporary files of killed saves ---------------------------------------------

def test_next_save_removes_what_a_killed_save_left(run_py, home, user_file, make):
    # A save killed while it writes: its owner-only temporary file stays behind.
    r = run_py("""
        import configparser, io, os, signal
        from kelvaracore.basetuning import Basetuning
        conf = Basetuning()
        conf.network__proxy_pwd = "first"
        write = configparser.ConfigParser.write
        def killed(self, fp, *a, **k):
            if isinstance(fp, io.StringIO):  # a copy in memory, not the file
                return write(self, fp, *a, **k)
            fp.write("[network]\\nproxy_pwd = hunter2\\n")
            fp.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        configparser.ConfigParser.write = killed
        conf.network__proxy_pwd = "hunter2"
    """, env={"HOME": str(home)})
    assert r.returncode == -9
    left = [p for p in user_file.parent.iterdir() if p.name.endswith(".tmp")]
    assert len(left) == 1 and left[0].name.startswith(".core.conf.") and mode(left[0]) == 0o600
    assert "hunter2" in left[0].read_text()

    conf = make()
    assert conf.network__proxy_pwd == "first"
    conf.network__proxy_pwd = "second"
    assert not left[0].exists()
    assert make().network__proxy_pwd == "second"


def test_leftover_clean_up_touches_only_unlocked_files_of_the_exact_pattern(make, user_file, tmp_path):
    import fcntl
    conf = make()
    conf.network__proxy_pwd = "first"
    folder = user_file.parent
    leftovers = [".core.conf.abcd1234.tmp", ".core.conf.x_y_z_09.tmp"]
    kept = [".core.conf.abc.tmp", ".core.conf.ABCD1234.tmp", "core.conf.abcd1234.tmp",
            ".other.conf.abcd1234.tmp", ".core.conf.abcd1234.tmp.bak", ".core.confXabcd1234.tmp",
            ".core.conf.inflight.tmp"]
    for name in leftovers + kept:
        (folder / name).write_text("secret")
    (folder / ".core.conf.somedir_.tmp").mkdir()
    outside = tmp_path / "outside"
    outside.write_text("keep me")
    (folder / ".core.conf.linklink.tmp").symlink_to(outside)
    # a save in progress in another process holds its file locked
    with open(folder / ".core.conf.inflight.tmp") as busy:
        fcntl.flock(busy, fcntl.LOCK_EX)
        conf.network__proxy_pwd = "second"
    names = {p.name for p in folder.iterdir()}
    assert not names & set(leftovers)
    assert set(kept) | {"core.conf", "core.conf.lock", ".core.conf.somedir_.tmp", ".core.conf.linklink.tmp"} == names
    assert outside.read_text() == "keep me"
    assert make().network__proxy_pwd == "second"


# -- a failed lookup inside a member is the interpreter's error ----------------------

def test_failed_lookups_in_members_raise(make):
    from kelvaracore.basetuning import Basetuning, ConfBase

    class Broken(Basetuning):
        @property
        def container__engine(self):
            raise RuntimeError("engine unreadable")

    with pytest.raises(AttributeError, match="CONFIG_DIR"):
        ConfBase.get_config_dir(None)
    with pytest.raises(RuntimeError, match="engine unreadable"):
        Broken().cnt_eng
    with pytest.raises(AttributeError):
        ConfBase._save(object())
