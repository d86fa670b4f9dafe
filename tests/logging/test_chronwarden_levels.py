"""Level lookup, level files, the per-logger list and building the logging
configuration. Nothing here applies a configuration to this process."""
import copy
import enum

import pytest

SYS_LOGGERS = ["root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j",
               "sqlalchemy", "sqlalchemy.engine", "sqlalchemy.engine.Engine", "alembic", "alembic.runtime",
               "alembic.runtime.migration"]


@pytest.fixture(autouse=True)
def _chronwarden():
    # Imported inside a test: importing configures logging and opens the log
    # file under HOME, which only points at a temporary folder during a test.
    global cw, Chronwarden, Log, set_logging_level
    from kelvaracore import chronwarden as cw
    from kelvaracore.chronwarden import Chronwarden, Log, set_logging_level


@pytest.fixture
def levels(tmp_path, monkeypatch):
    """Level files in a folder of their own and no level variables."""
    conf = tmp_path / "conf"
    conf.mkdir()
    monkeypatch.setattr(Chronwarden, "_default_log_level_file", str(conf / "log_level.conf"))
    monkeypatch.setattr(Chronwarden, "_modules_log_level_file", str(conf / "modules_log_level.conf"))
    for name in ("KVR_LOG_LEVEL", "KVR_MODULES_LOG_LEVEL"):
        monkeypatch.delenv(name, raising=False)
    return conf


@pytest.fixture
def base():
    """A private copy of the base configuration, so the shared one is untouched."""
    return copy.deepcopy(Chronwarden._log_conf_base_dict)


def _gen(base, default=None, sys_logs=None, enum_cls=None, custom="", force=False):
    return Chronwarden.generate_log_conf_dict(base, default, sys_logs, enum_cls, custom, force)


@pytest.mark.parametrize("getter, env, file, content, expected", [
    ("get_default_log_level", None, None, None, "INFO"),
    ("get_default_log_level", "", None, None, "INFO"),
    ("get_default_log_level", "debug", "log_level.conf", "ERROR", "debug"),
    ("get_default_log_level", "", "log_level.conf", "  ERROR\n", "ERROR"),
    ("get_default_log_level", None, "log_level.conf", "", ""),
    ("get_modules_log_level", None, None, None, ""),
    ("get_modules_log_level", " a:INFO ", "modules_log_level.conf", "b:DEBUG", " a:INFO "),
    ("get_modules_log_level", "", "modules_log_level.conf", "\nb:DEBUG\n", "b:DEBUG"),
])
def test_level_lookup_precedence(levels, monkeypatch, getter, env, file, content, expected):
    var = "KVR_LOG_LEVEL" if getter == "get_default_log_level" else "KVR_MODULES_LOG_LEVEL"
    if env is not None:
        monkeypatch.setenv(var, env)
    if file:
        (levels / file).write_text(content)
    assert getattr(Chronwarden, getter)() == expected


@pytest.mark.parametrize("setter, var, file", [
    ("set_default_log_level", "KVR_LOG_LEVEL", "log_level.conf"),
    ("set_modules_log_level", "KVR_MODULES_LOG_LEVEL", "modules_log_level.conf"),
])
def test_setters_update_environment_and_keep_files_in_step(levels, monkeypatch, setter, var, file):
    import os
    set_ = getattr(Chronwarden, setter)
    set_("ERROR")
    assert os.environ[var] == "ERROR"
    assert not (levels / file).exists()  # not created unless asked
    set_("WARNING", write_homeshelf=True)
    assert (levels / file).read_bytes() == b"WARNING"
    set_("DEBUG")  # an existing file is always rewritten
    assert (levels / file).read_bytes() == b"DEBUG"
    assert sorted(p.name for p in levels.iterdir()) == [file]  # no temporary left behind
    with pytest.raises(TypeError):
        set_(10)


@pytest.mark.parametrize("setter, file", [
    ("set_default_log_level", "log_level.conf"),
    ("set_modules_log_level", "modules_log_level.conf"),
])
def test_setters_write_through_a_linked_level_file_and_keep_its_mode(levels, tmp_path, setter, file):
    import os
    import stat
    real = tmp_path / "dotfiles" / file
    real.parent.mkdir()
    real.write_text("INFO")
    real.chmod(0o640)
    (levels / file).symlink_to(real)
    getattr(Chronwarden, setter)("ERROR")
    assert (levels / file).is_symlink() and real.read_bytes() == b"ERROR"
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    assert sorted(p.name for p in real.parent.iterdir()) == [file]


def test_setter_without_config_folder_fails_after_setting_environment(levels, monkeypatch):
    import os
    monkeypatch.setattr(Chronwarden, "_default_log_level_file", str(levels / "missing" / "log_level.conf"))
    with pytest.raises(FileNotFoundError):
        Chronwarden.set_default_log_level("ERROR", True)
    assert os.environ["KVR_LOG_LEVEL"] == "ERROR"


@pytest.mark.parametrize("text, custom, new, reported", [
    (" urllib3 : DEBUG , requests:ERROR ", {"urllib3": "DEBUG", "requests": "ERROR"}, [], []),
    ("urllib3:INFO,urllib3:DEBUG", {"urllib3": "DEBUG"}, [], []),
    ("*:DEBUG,mine:ERROR,mine:INFO", {"*": "DEBUG", "mine": "INFO"}, ["*", "mine", "mine"], []),
    ("urllib3,a:b:c,requests:ERROR,", {"requests": "ERROR"}, [], ["urllib3", "a:b:c", ""]),
    ("", {}, [], []),
])
def test_parse_per_logger_list(capsys, text, custom, new, reported):
    got = Chronwarden.parse_modules_custom_log_levels(text, SYS_LOGGERS)
    assert got == (custom, new)
    err = capsys.readouterr().err
    assert err.splitlines() == [f"Could not parse custom log conf: {p}" for p in reported]


def test_parse_reads_stored_list_when_none_given(levels, monkeypatch):
    (levels / "modules_log_level.conf").write_text("x:DEBUG")
    assert Chronwarden.parse_modules_custom_log_levels(None, []) == ({"x": "DEBUG"}, ["x"])


@pytest.mark.parametrize("name, custom, default, system, expected", [
    ("urllib3", {"urllib3": "ERROR", "*": "DEBUG"}, "INFO", True, "ERROR"),
    ("urllib3", {"*": "DEBUG"}, "INFO", True, "DEBUG"),
    ("urllib3", {}, "DEBUG", True, "WARNING"),
    ("kelvara.core", {}, "DEBUG", False, "DEBUG"),
    ("kelvara.core", {}, "", False, "CRITICAL"),
    ("kelvara.core", {}, None, False, "CRITICAL"),
])
def test_level_of_one_logger(levels, monkeypatch, name, custom, default, system, expected):
    monkeypatch.setenv("KVR_LOG_LEVEL", "CRITICAL")
    assert Chronwarden._get_log_level(name, custom, default, system) == expected


@pytest.mark.parametrize("file_logging_off, handlers", [(False, ["default", "file"]), (True, ["default"])])
def test_generated_configuration_defaults(levels, base, monkeypatch, file_logging_off, handlers):
    monkeypatch.setattr(cw, "disable_file_logging", file_logging_off)
    conf = _gen(base)
    loggers = conf["loggers"]
    assert list(loggers) == SYS_LOGGERS + [m.value for m in Log]
    for name, entry in loggers.items():
        expected = "WARNING" if name in SYS_LOGGERS else "INFO"
        assert entry == {"handlers": handlers, "level": expected, "propagate": False}
        assert list(entry) == ["handlers", "level", "propagate"]
    assert conf["loggers"] is base["loggers"]  # shallow copy: entries land in the base


def test_generated_configuration_with_per_logger_list(levels, base):
    conf = _gen(base, custom="*:DEBUG,urllib3:ERROR,kelvara.core.sdk:CRITICAL")
    loggers = conf["loggers"]
    assert loggers["urllib3"]["level"] == "ERROR"
    assert loggers["kelvara.core.sdk"]["level"] == "CRITICAL"
    assert {e["level"] for n, e in loggers.items() if n not in ("urllib3", "kelvara.core.sdk")} == {"DEBUG"}
    assert "*" in loggers
    # A later configuration without the list keeps the earlier extra entries.
    later = _gen(base, default="INFO")
    assert later["loggers"]["*"]["level"] == "DEBUG"
    assert later["loggers"]["urllib3"]["level"] == "WARNING"


def test_additional_loggers_and_enumerations(levels, base):
    class Extra(enum.Enum):
        SDK = "kelvara.core.sdk"
        MINE = "my.app"

    conf = _gen(base, default="ERROR", sys_logs=["kelvara.core.git", "lib.x"], enum_cls=Extra)
    names = list(conf["loggers"])
    assert names.count("kelvara.core.sdk") == 1 and names[-1] == "my.app"
    assert conf["loggers"]["kelvara.core.git"]["level"] == "ERROR"  # package level wins
    assert conf["loggers"]["lib.x"]["level"] == "WARNING"
    assert conf["loggers"]["my.app"]["level"] == "ERROR"


def test_forced_json_console_persists(levels, base, capsys):
    _gen(base, default="INFO", force=True)
    assert _gen(base, default="INFO")["handlers"]["default"]["formatter"] == "json_formatter"
    no_console = {"version": 1, "handlers": {}, "loggers": {}}
    conf = _gen(no_console, default="INFO", force=True)
    assert capsys.readouterr().out == "ERROR: Could not force formatter to json: 'default'\n"
    assert conf["loggers"]["kelvara.core"]["level"] == "INFO"
    with pytest.raises(KeyError):
        _gen({"handlers": {}}, default="INFO")


@pytest.mark.parametrize("env, file, warning", [
    ({"KVR_LOG_LEVEL": "debug"}, None, "unknown log level 'debug'"),
    ({}, "", "unknown log level ''"),
    ({"KVR_LOG_LEVEL": "LOUD"}, None, "unknown log level 'LOUD'"),
])
def test_unknown_stored_default_level_falls_back_to_info(levels, base, monkeypatch, capsys, env, file, warning):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    if file is not None:
        (levels / "log_level.conf").write_text(file)
    conf = _gen(base, custom=None)
    assert conf["loggers"]["kelvara.core"]["level"] == "INFO"
    assert warning in capsys.readouterr().err


def test_unknown_stored_per_logger_level_is_ignored(levels, base, monkeypatch, capsys):
    monkeypatch.setenv("KVR_MODULES_LOG_LEVEL", "urllib3:loud,requests:DEBUG,kelvara.core:10")
    conf = _gen(base, default="INFO", custom=None)
    assert conf["loggers"]["urllib3"]["level"] == "WARNING"
    assert conf["loggers"]["requests"]["level"] == "DEBUG"
    assert conf["loggers"]["kelvara.core"]["level"] == "INFO"  # "10" is no level name
    err = capsys.readouterr().err
    assert "'loud' for logger 'urllib3'" in err and "'10' for logger 'kelvara.core'" in err


def test_failing_lookup_in_per_logger_levels_reaches_the_caller(levels, base, monkeypatch):
    class Refusing(dict):
        def __contains__(self, key):
            raise RuntimeError("lookup refused")

    monkeypatch.setattr(Chronwarden, "parse_modules_custom_log_levels", staticmethod(lambda s, m: (Refusing(), [])))
    before = copy.deepcopy(base)
    with pytest.raises(RuntimeError, match="lookup refused"):
        _gen(base, default=None, custom="x:DEBUG")
    assert base == before


def test_explicit_levels_are_passed_on_unchanged(levels, base, monkeypatch):
    monkeypatch.setenv("KVR_LOG_LEVEL", "debug")
    conf = _gen(base, default="debug", custom="urllib3:loud")
    assert conf["loggers"]["kelvara.core"]["level"] == "debug"
    assert conf["loggers"]["urllib3"]["level"] == "loud"


@pytest.mark.parametrize("var", ["AIRFLOW_HOME", "AIRFLOW_CTX_DAG_ID"])
def test_skip_configuring_inside_workflow_service(monkeypatch, capsys, var):
    monkeypatch.delenv("AIRFLOW_HOME", raising=False)
    monkeypatch.delenv("AIRFLOW_CTX_DAG_ID", raising=False)
    assert Chronwarden.skip_configuring() is False
    monkeypatch.setenv(var, "")
    assert Chronwarden.skip_configuring() is True
    assert capsys.readouterr().out.startswith("Skipping to configure custom logging since kelvaracore")


@pytest.mark.parametrize("kwargs, message", [
    ({}, "You must set log_level, modules_log_level or both"),
    ({"log_level": "", "modules_log_level": ""}, "You must set log_level, modules_log_level or both"),
    ({"log_level": "debug"},
     "Incorrect log level 'debug'. Must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL"),
])
def test_set_logging_level_rejects_bad_arguments(levels, monkeypatch, kwargs, message):
    import os
    with pytest.raises(ValueError) as e:
        set_logging_level(**kwargs)
    assert str(e.value) == message
    assert "KVR_LOG_LEVEL" not in os.environ


def test_additional_loggers_leave_the_class_list_unchanged(levels, base):
    conf = _gen(base, sys_logs=["lib.x"], custom="lib.y:DEBUG")
    assert {"lib.x", "lib.y"} <= set(conf["loggers"])
    assert Chronwarden._sys_modules == SYS_LOGGERS
