"""The notebooks facade without runs: settings, history, environment checks
and the two path helpers of the runs."""
import os
import stat

import pytest

from kelvaracore import pagekit
from kelvaracore.pagekit import ValidationFailedError, notebooks
from shared_testkit import leveled_messages as messages


def test_module_surface():
    import kelvaracore
    assert kelvaracore.notebooks is notebooks
    assert ValidationFailedError.__bases__ == (Exception,) and ValidationFailedError.__doc__ is None
    assert pagekit.notebooks_logger.name == "kelvara.core.notebooks"
    members = [k for k in vars(notebooks) if not k.startswith("__") or k == "__init__"]
    assert members == ["__init__", "default_output_folder", "default_failed_output_folder",
                       "successful_notebooks", "failed_notebooks", "configure", "reset_history", "view_history",
                       "validate_history", "get_venv_name", "validate_venv", "_remove_home_dir", "_copy_failed",
                       "execute_notebook", "find_notebooks", "execute_notebooks"]
    with pytest.raises(SystemError) as e:
        notebooks()
    assert str(e.value) == ("notebooks class cannot be instantiated. Please call methods directly, "
                            "e.g. notebooks.some_method()")


# -- configure ---------------------------------------------------------------------

@pytest.mark.parametrize("args, output, failed", [
    ((), None, None),
    (("~/runs",), "{home}/runs/2026-12-17/01-00-00", None),
    (("~/runs", "/f"), "{home}/runs/2026-12-17/01-00-00", "/f/2026-12-17/01-00-00"),
    (("~", None, False), "{home}", None),
    (("data/~x", "~~/x", False), "data/~x", "{home}~/x"),
    (("", "", False), None, None),
])
def test_configure_folders(moment, home, logs, args, output, failed):
    notebooks.configure(*args)
    assert notebooks.default_output_folder == (output and output.format(home=home))
    assert notebooks.default_failed_output_folder == (failed and failed.format(home=home))
    assert messages(logs) == [("INFO", "Configuring notebook execution.")]


def test_configure_keeps_folders_and_stamps_again(moment, home):
    notebooks.configure("/out", "/failed", add_time_stamp_to_output=False)
    moment.value = moment.value.replace(hour=13, minute=5, second=9)
    notebooks.configure()
    notebooks.configure("")
    assert notebooks.default_output_folder == "/out/2026-12-17/13-05-09/2026-12-17/13-05-09"
    assert notebooks.default_failed_output_folder == "/failed/2026-12-17/13-05-09/2026-12-17/13-05-09"


@pytest.mark.parametrize("reset", [True, False])
def test_configure_history(reset):
    kept = notebooks.successful_notebooks
    kept.append("a.ipynb")
    notebooks.failed_notebooks.append("b.ipynb")
    notebooks.configure(add_time_stamp_to_output=False, reset_history=reset)
    assert notebooks.successful_notebooks == ([] if reset else ["a.ipynb"])
    assert notebooks.failed_notebooks == ([] if reset else ["b.ipynb"])
    assert kept == ["a.ipynb"]  # a list had before a reset keeps its entries


# -- history -----------------------------------------------------------------------

@pytest.mark.parametrize("ok, failed, expected", [
    (0, 0, [("INFO", "There are no notebook runs in history")]),
    (0, 2, [("WARNING", "2 notebooks failed")]),
    (3, 1, [("WARNING", "1 notebooks failed"), ("INFO", "3 notebooks completed successfully")]),
])
def test_view_history(logs, ok, failed, expected):
    notebooks.successful_notebooks.extend(f"s{i}" for i in range(ok))
    notebooks.failed_notebooks.extend(f"f{i}" for i in range(failed))
    notebooks.view_history()
    assert messages(logs) == expected


@pytest.mark.parametrize("ok, failed, expected", [
    (0, 0, "There are no notebook runs in history."),
    (2, 0, "Validation successful: All 2 notebook(s) executed successfully."),
])
def test_validate_history_passes(logs, ok, failed, expected):
    notebooks.successful_notebooks.extend(f"s{i}" for i in range(ok))
    notebooks.validate_history()
    assert messages(logs) == [("INFO", expected)]


def test_validate_history_fails_until_reset():
    notebooks.successful_notebooks.extend(["a", "b", "c"])
    notebooks.failed_notebooks.append("a")  # a path in both lists counts twice
    for _ in range(2):
        with pytest.raises(ValidationFailedError) as e:
            notebooks.validate_history()
        assert str(e.value) == "1 notebook execution(s) was not successful out of total 4."
    notebooks.reset_history()
    notebooks.validate_history()


# -- the virtual environment -----------------------------------------------------------

@pytest.mark.parametrize("executable, name", [
    ("/usr/bin/python3", "kelvara"),
    ("/usr/local/bin/python3", "local"),
    ("/home/u/.venvs/ml/bin/python", "ml"),
])
def test_get_venv_name(monkeypatch, executable, name):
    monkeypatch.setattr(pagekit.sys, "executable", executable)
    assert notebooks.get_venv_name() == name


@pytest.mark.parametrize("on_worker, hint", [
    (True, "Please make sure you are using the correct Kelvara AI worker image, and notebook kernel."),
    (False, "Please consider running this code on a Kelvara AI Worker with the correct image and notebook kernel."),
])
def test_validate_venv(monkeypatch, logs, on_worker, hint):
    monkeypatch.setattr(pagekit.sys, "executable", "/opt/envs/ml/bin/python")
    if on_worker:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    else:
        monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID", raising=False)
    assert notebooks.validate_venv("ml") is None
    assert messages(logs) == [("DEBUG", "Current Python virtual environment is 'ml'")]
    with pytest.raises(EnvironmentError) as e:
        notebooks.validate_venv("ML")
    assert str(e.value) == "Current Python virtual environment 'ml' does not match the requested 'ML'. \n" + hint


# -- path helpers ----------------------------------------------------------------------

@pytest.mark.parametrize("path, expected", [
    ("{home}/a/b.ipynb", "a/b.ipynb"),
    ("/srv/x.ipynb", "srv/x.ipynb"),
    ("{home}", ""),
    ("x.ipynb", "x.ipynb"),
    ("{home}/", ""),
    ("{home}//a.ipynb", "a.ipynb"),
    ("/mnt{home}/y.ipynb", "mnt{home}/y.ipynb"),  # the home folder only where the path starts
    ("/mnt/backup{home}/a.ipynb", "mnt/backup{home}/a.ipynb"),
    ("{home}2/a.ipynb", "{rel}2/a.ipynb"),  # a sibling folder is not below the home folder
    ("{home}.ipynb", "{rel}.ipynb"),
    ("x{home}/a.ipynb", "x{home}/a.ipynb"),
])
def test_remove_home_dir(home, path, expected):
    got = notebooks._remove_home_dir(path.format(home=home))
    assert got == expected.format(home=home, rel=str(home).lstrip(os.sep))  # rel: the home without its root


@pytest.mark.parametrize("path, expected", [("/a/b.ipynb", "a/b.ipynb"), ("/", ""), ("x.ipynb", "x.ipynb")])
def test_remove_home_dir_of_root_home(monkeypatch, path, expected):
    monkeypatch.setattr(pagekit, "HOME_DIR", "/")  # every absolute path is below it
    assert notebooks._remove_home_dir(path) == expected


@pytest.fixture
def executed(tmp_path):
    """An executed notebook (the output of a run) with its own mode bits."""
    out = tmp_path / "run" / "nb_output.ipynb"
    out.parent.mkdir()
    out.write_text('{"executed": true}')
    out.chmod(0o640)
    return out


def test_copy_failed_without_a_folder(tmp_path, executed, logs):
    notebooks._copy_failed(input_path="/in/nb.ipynb", output_path=str(executed), failed_output_path=None)
    assert messages(logs) == [("DEBUG", f"Notebook failed, and not copying {executed} to a failed "
                                         "notebooks folder.")]
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["home", "nb_output.ipynb", "run"]


@pytest.mark.parametrize("input_path, target", [
    ("{home}/p/q/nb.ipynb", "failed/p/q/nb.ipynb"),
    ("/srv/nb.ipynb", "failed/srv/nb.ipynb"),
    ("../../etc/nb.ipynb", "failed/etc/nb.ipynb"),  # parent steps cannot climb out of the folder
    ("{home}/a/../../../x.ipynb", "failed/a/x.ipynb"),
])
def test_copy_failed_to_the_default_folder(tmp_path, home, executed, logs, input_path, target):
    notebooks.default_failed_output_folder = str(tmp_path / "failed")
    notebooks._copy_failed(input_path=input_path.format(home=home), output_path=str(executed),
                           failed_output_path=None)
    copy = tmp_path / target
    assert copy.read_text() == '{"executed": true}'
    assert stat.S_IMODE(copy.stat().st_mode) == 0o640
    folder = copy.parent
    assert messages(logs) == [
        ("DEBUG", f"Failed output dir {folder} doesn't exist, creating"),
        ("INFO", f"Copied failed notebook output to {copy}"),
    ]


def test_copy_failed_to_a_given_path(tmp_path, executed, monkeypatch):
    notebooks.default_failed_output_folder = str(tmp_path / "unused")
    monkeypatch.chdir(tmp_path)
    notebooks._copy_failed(input_path="nb.ipynb", output_path=str(executed), failed_output_path="~copy.ipynb")
    assert (tmp_path / "~copy.ipynb").read_text() == '{"executed": true}'  # used as given
    (tmp_path / "into").mkdir()
    notebooks._copy_failed(input_path="nb.ipynb", output_path=str(executed), failed_output_path="into")
    assert (tmp_path / "into" / "nb_output.ipynb").exists()
    assert not (tmp_path / "unused").exists()
    with pytest.raises(FileNotFoundError):  # errors of the copy itself reach the caller
        notebooks._copy_failed(input_path="nb.ipynb", output_path=str(tmp_path / "missing.ipynb"),
                               failed_output_path="f/x.ipynb")


@pytest.mark.parametrize("given", [None, "{home}/nb.ipynb", "{home}"])
def test_copy_failed_never_replaces_the_input(tmp_path, home, logs, given):
    source = home / "nb.ipynb"
    source.write_text('{"source": true}')
    executed = tmp_path / "out" / "nb.ipynb"  # an output named as its input
    executed.parent.mkdir()
    executed.write_text('{"executed": true}')
    notebooks.default_failed_output_folder = str(home)  # "~" without a time tag
    notebooks._copy_failed(input_path=str(source), output_path=str(executed),
                           failed_output_path=given and given.format(home=home))
    assert source.read_text() == '{"source": true}'
    (level, text), = messages(logs)
    assert level == "ERROR" and str(source) in text
