"""What importing chronwarden does, each case in a fresh interpreter with a
temporary HOME and a controlled environment."""
import json
import os
import stat

import pytest

from shared_testkit import fifo_in_place

# Every variable that steers logging; each run starts without them.
LOGGING_VARS = ("KVR_DISABLE_FILE_LOGGING", "KUBERNETES_SERVICE_HOST", "KVR_INTERACTIVE", "KVR_LOG_LEVEL",
                "KVR_MODULES_LOG_LEVEL", "AIRFLOW_HOME", "AIRFLOW_CTX_DAG_ID")


@pytest.fixture
def fresh(run_py):
    def run(code, **env):
        return run_py(code, env=env, clear_env=LOGGING_VARS)
    return run


def test_import_logs_to_console_and_file_and_levels_change_at_run_time(fresh, home):
    r = fresh("""
        import logging, os
        from kelvaracore.chronwarden import Log, get_logger, set_logging_level
        get_logger(Log.SDK).warning("disk %s is full", "sda")
        get_logger(Log.SDK).info("below the level of the file? no, INFO is on")
        print("urllib3", logging.getLogger("urllib3").level)
        set_logging_level("ERROR")
        print("sdk", logging.getLogger("kelvara.core.sdk").level, os.environ["KVR_LOG_LEVEL"])
        get_logger(Log.SDK).warning("hidden now")
    """, KUBERNETES_SERVICE_HOST="", KVR_MODULES_LOG_LEVEL="urllib3 : DEBUG,bad")
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    # Kubernetes without an interactive session: one JSON object a line on standard output.
    record = json.loads(out[0])
    assert (record["level"], record["name"], record["message"]) == ("WARNING", "kelvara.core.sdk",
                                                                    "disk sda is full")
    assert "urllib3 10" in out
    assert "Changed logging level to: ERROR" in out
    assert "sdk 40 ERROR" in out
    assert "hidden now" not in r.stdout
    assert r.stderr.splitlines() == ["Could not parse custom log conf: bad"]
    log = (home / ".kelvara" / "logs" / "kelvara.log").read_text().splitlines()
    assert log[0].startswith("WARNING: kelvara.core.sdk | ") and log[0].endswith(" | disk sda is full")
    assert len(log) == 2 and "hidden now" not in log[1]
    assert not (home / ".kelvara" / "log_level.conf").exists()


@pytest.mark.parametrize("value, file_logging", [
    (None, True), ("false", True), ("FALSE", True), ("False", True),
    ("true", False), ("1", False), ("0", False), ("no", False), ("", False),
])
def test_disable_file_logging_switch(fresh, home, value, file_logging):
    env = {} if value is None else {"KVR_DISABLE_FILE_LOGGING": value}
    r = fresh("""
        import logging
        from kelvaracore import chronwarden as c
        logging.getLogger("kelvara.core").error("x")
        base = c.Chronwarden._log_conf_base_dict
        print(c.disable_file_logging, "file" in base["handlers"], base["loggers"]["kelvara.core"]["handlers"])
    """, **env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == (
        f"{not file_logging} {file_logging} {['default', 'file'] if file_logging else ['default']}")
    assert (home / ".kelvara" / "logs" / "kelvara.log").exists() == file_logging
    assert (home / ".kelvara").exists() == file_logging


@pytest.mark.parametrize("k8s, interactive, formatter", [
    (None, None, "default"),
    (None, "false", "default"),
    ("", None, "json_formatter"),
    ("10.0.0.1", "1", "json_formatter"),
    ("10.0.0.1", "yes", "json_formatter"),
    ("10.0.0.1", "TRUE", "default"),
    ("", "true", "default"),
])
def test_console_format_follows_kubernetes_and_interactive(fresh, k8s, interactive, formatter):
    env = {"KVR_DISABLE_FILE_LOGGING": "1"}
    if k8s is not None:
        env["KUBERNETES_SERVICE_HOST"] = k8s
    if interactive is not None:
        env["KVR_INTERACTIVE"] = interactive
    r = fresh("""
        from kelvaracore.chronwarden import Chronwarden as C
        print(C._default_formatter, C._log_conf_base_dict["handlers"]["default"]["formatter"])
    """, **env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [formatter, formatter]


def test_folders_are_created_private_and_existing_ones_kept(fresh, home):
    r = fresh("import kelvaracore.chronwarden")
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE((home / ".kelvara").stat().st_mode) == 0o700
    assert (home / ".kelvara" / "logs").is_dir()

    other = home.parent / "home2"
    (other / ".kelvara").mkdir(parents=True)
    os.chmod(other / ".kelvara", 0o755)
    r = fresh("import kelvaracore.chronwarden", HOME=str(other))
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE((other / ".kelvara").stat().st_mode) == 0o755
    assert sorted(p.name for p in (other / ".kelvara").iterdir()) == ["logs"]


@pytest.mark.parametrize("var", ["AIRFLOW_HOME", "AIRFLOW_CTX_DAG_ID"])
def test_import_inside_workflow_service_leaves_logging_alone(fresh, home, var):
    r = fresh("""
        import logging
        from kelvaracore.chronwarden import set_logging_level
        print(logging.getLogger().handlers, logging.getLogger("kelvara.core").level)
        set_logging_level("DEBUG")
        print(logging.getLogger("kelvara.core").level)
    """, **{var: ""})
    assert r.returncode == 0, r.stderr
    skip = ("Skipping to configure custom logging since kelvaracore is running inside Airflow. Please view "
            "kelvaracore logs using Airflow UI or other Airflow aware logging system")
    assert r.stdout.splitlines() == [skip, "[] 0", "Changed logging level to: DEBUG", skip, "0"]
    assert not (home / ".kelvara" / "logs" / "kelvara.log").exists()


@pytest.mark.parametrize("env, level_file, warning", [
    ({"KVR_LOG_LEVEL": "debug"}, None, "'debug'"),
    ({}, "", "''"),
    ({"KVR_MODULES_LOG_LEVEL": "urllib3:loud"}, None, "'loud' for logger 'urllib3'"),
    # Bytes that are not UTF-8 reach os.environ as surrogates.
    ({"KVR_LOG_LEVEL": "d\udcff"}, None, "'d\\udcff'"),
    ({"KVR_MODULES_LOG_LEVEL": "bad\udcff,x\udcff:loud"}, None, "'loud' for logger 'x\\udcff'"),
])
def test_unknown_stored_level_does_not_break_the_import(fresh, home, env, level_file, warning):
    if level_file is not None:
        (home / ".kelvara").mkdir()
        (home / ".kelvara" / "log_level.conf").write_text(level_file)
    r = fresh("""
        import logging
        import kelvaracore.chronwarden
        print(logging.getLogger("kelvara.core").level, logging.getLogger("urllib3").level)
    """, **env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["20", "30"]
    assert "WARNING: Ignoring unknown log level " + warning in r.stderr


def test_explicit_unknown_level_still_reaches_the_caller(fresh):
    r = fresh("""
        from kelvaracore.chronwarden import set_logging_level
        try:
            set_logging_level(modules_log_level="urllib3:loud")
        except ValueError as e:
            print("ValueError", e)
    """, KVR_DISABLE_FILE_LOGGING="1")
    assert r.returncode == 0, r.stderr
    assert "ValueError Unable to configure logger 'urllib3'" in r.stdout


def test_rejected_configuration_does_not_block_later_ones(fresh):
    # A rejected level for a logger outside the built-in lists must not stay
    # in the shared configuration and make every later change fail too.
    r = fresh("""
        import logging
        from kelvaracore.chronwarden import set_logging_level
        try:
            set_logging_level(modules_log_level="mylib:debug")
        except ValueError as e:
            print("ValueError", e)
        set_logging_level("DEBUG")
        print(logging.getLevelName(logging.getLogger("kelvara.core").level))
        set_logging_level(modules_log_level="mylib:ERROR")
        print(logging.getLevelName(logging.getLogger("mylib").level))
    """, KVR_DISABLE_FILE_LOGGING="1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "ValueError Unable to configure logger 'mylib'" in lines
    assert lines[-3:] == ["DEBUG", "Updated modules level log using: mylib:ERROR", "ERROR"]


def test_set_logging_level_with_per_logger_list_and_level_file(fresh, home):
    (home / ".kelvara").mkdir()
    (home / ".kelvara" / "log_level.conf").write_text("WARNING")
    r = fresh("""
        import logging, os
        from kelvaracore.chronwarden import set_logging_level
        set_logging_level(modules_log_level="requests:DEBUG,kelvara.core.git:ERROR")
        lv = lambda n: logging.getLevelName(logging.getLogger(n).level)
        print(lv("requests"), lv("kelvara.core.git"), lv("kelvara.core"), lv("urllib3"))
        set_logging_level(log_level="DEBUG")
        print(lv("requests"), lv("kelvara.core.git"), lv("kelvara.core"), os.environ["KVR_MODULES_LOG_LEVEL"])
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Updated modules level log using: requests:DEBUG,kelvara.core.git:ERROR"
    # The stored default (the level file) applies when only the list is given.
    assert lines[1] == "DEBUG ERROR WARNING WARNING"
    # Only the level given: no per-logger levels in that configuration.
    assert lines[3] == "WARNING DEBUG DEBUG requests:DEBUG,kelvara.core.git:ERROR"
    assert (home / ".kelvara" / "log_level.conf").read_text() == "DEBUG"
    assert not (home / ".kelvara" / "modules_log_level.conf").exists()


def test_module_namespace_in_load_order():
    import copy
    import enum
    import logging.config
    import pathlib
    from datetime import datetime, timezone

    from kelvaracore import chronwarden as c
    names = [k for k in vars(c) if not k.startswith("__")]
    # Imports first; get_logger and set_logging_level come after the class,
    # whose configuration is applied before them.
    assert names == ["json", "logging", "os", "sys", "copy", "datetime", "timezone", "Enum", "Path",
                     "disable_file_logging_str", "disable_file_logging", "JsonFormatter", "Log", "Chronwarden",
                     "get_logger", "set_logging_level"]
    assert (c.copy, c.datetime, c.timezone, c.Enum, c.Path) == (copy.copy, datetime, timezone, enum.Enum,
                                                                pathlib.Path)
    assert c.logging is logging and c.logging.config is logging.config


@pytest.mark.parametrize("linked", [False, True], ids=["fifo", "link to a fifo"])
def test_a_fifo_in_place_of_the_level_file_is_never_opened(fresh, home, linked):
    folder = home / ".kelvara"
    fifo = fifo_in_place(folder, "log_level.conf", linked)
    r = fresh("""
        import logging, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from kelvaracore.chronwarden import Chronwarden
        level = logging.getLevelName(logging.getLogger("kelvara.core").getEffectiveLevel())
        warned = any(issubclass(w.category, RuntimeWarning) and "is not a regular file" in str(w.message)
                     for w in caught)
        try:
            Chronwarden.set_default_log_level("DEBUG", True)
            refused = False
        except OSError as e:
            refused = "is not a regular file" in str(e)
        print("result:", level, warned, refused)
    """)                                    # the import waited for ever before
    assert r.returncode == 0, r.stderr
    assert [line for line in r.stdout.splitlines() if line.startswith("result:")] == ["result: INFO True True"]
    assert (folder / "log_level.conf").is_symlink() == linked and fifo.is_fifo()
