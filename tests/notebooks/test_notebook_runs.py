"""Notebook runs: real papermill runs on the "python3" kernel for what only a
kernel shows (parameters, working folder, failing cells), the recording
stand-in for how paths, history and errors are handled, and the search."""
import json
import logging
import os
from pathlib import Path

import pytest

from kelvaracore.pagekit import notebooks
from shared_testkit import messages

WRITE_A = 'open("a.txt", "w").write(str(a))'


# -- real runs ---------------------------------------------------------------------

def test_run_with_parameters_in_the_input_folder(home, make_notebook, logs):
    make_notebook(home / "w" / "nb.ipynb", WRITE_A)
    assert notebooks.execute_notebook("~/w/nb", parameters={"a": 2}) is True
    assert (home / "w" / "a.txt").read_text() == "2"  # ran in ~/w with a = 2
    out = json.loads((home / "w" / "nb_output.ipynb").read_text())
    assert any("a = 2" in "".join(c["source"]) for c in out["cells"])
    assert notebooks.successful_notebooks == [f"{home}/w/nb.ipynb"]
    assert notebooks.failed_notebooks == []
    assert messages(logs, logging.INFO) == [f"Executing notebook: {home}/w/nb.ipynb",
                                            f"Notebook successful. Output: {home}/w/nb_output.ipynb"]


def test_failing_notebook(home, tmp_path, make_notebook, logs):
    import papermill
    source = make_notebook(home / "nb.ipynb", 'raise RuntimeError("cell failed on purpose")')
    notebooks.configure(default_failed_output_folder=str(tmp_path / "failed"), add_time_stamp_to_output=False)
    assert notebooks.execute_notebook(source) is False
    with pytest.raises(papermill.PapermillExecutionError, match="cell failed on purpose"):
        notebooks.execute_notebook(source, raise_on_failure=True)
    assert notebooks.failed_notebooks == [source]
    assert notebooks.successful_notebooks == []
    copy = json.loads((tmp_path / "failed" / "nb.ipynb").read_text())
    assert "cell failed on purpose" in json.dumps(copy)
    failures = [r for r in logs if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in failures] == [f"Notebook failed, output in: {home}/nb_output.ipynb"] * 2
    assert all(r.exc_info for r in failures)


def test_execute_notebooks_with_patterns(home, make_notebook, logs):
    make_notebook(home / "nbs" / "m.ipynb", WRITE_A)
    make_notebook(home / "nbs" / "sub" / "n.ipynb", WRITE_A)
    notebooks.execute_notebooks("~/nbs", notebook_params={"*": {"a": 1}, "sub/*": {"a": 2}})
    assert (home / "nbs" / "a.txt").read_text() == "1"
    assert (home / "nbs" / "sub" / "a.txt").read_text() == "2"
    info = messages(logs, logging.INFO)
    assert info[0] == "Starting to execute notebooks in: ~/nbs"
    assert info[-1] == "Completed running notebooks. \nSuccessful: 2 \nFailed    : 0 \nTotal     : 2"
    assert info.count(f"Executing notebook: {home}/nbs/sub/n.ipynb") == 2
    assert "** Notebook has custom parameters defined:\n{'a': 2}" in info


# -- paths, history and errors (papermill stand-in) -----------------------------------------

@pytest.mark.parametrize("folder, given, ran, output, cwd", [
    (None, "{tmp}/a.ipynb_files/run.ipynb", "{tmp}/a.ipynb_files/run.ipynb",
     "{tmp}/a_output.ipynb_files/run.ipynb", "{tmp}/a.ipynb_files"),
    (None, "report.IPYNB", "report.IPYNB.ipynb", "report.IPYNB_output.ipynb", None),
    ("{tmp}/out", "~/p/nb", "{home}/p/nb.ipynb", "{tmp}/out/p/nb.ipynb", "{home}/p"),
    ("{tmp}/out", "/srv/x.ipynb", "/srv/x.ipynb", "{tmp}/out/srv/x.ipynb", "/srv"),
    ("{tmp}/out", "/mnt{home}/nb", "/mnt{home}/nb.ipynb", "{tmp}/out/mnt{home}/nb.ipynb", "/mnt{home}"),
    ("{tmp}/out", "{home}2/nb", "{home}2/nb.ipynb", "{tmp}/out{home}2/nb.ipynb", "{home}2"),
    ("{tmp}/out", "../../etc/nb.ipynb", "../../etc/nb.ipynb", "{tmp}/out/etc/nb.ipynb", "../../etc"),
])
def test_derived_paths(tmp_path, home, monkeypatch, papermill, logs, folder, given, ran, output, cwd):
    fmt = lambda s: s and s.format(tmp=tmp_path, home=home)  # noqa: E731
    monkeypatch.chdir(tmp_path)
    notebooks.default_output_folder = fmt(folder)
    assert notebooks.execute_notebook(fmt(given)) is True
    call, = papermill.calls
    assert call == {"input_path": fmt(ran), "output_path": fmt(output), "parameters": None, "cwd": fmt(cwd),
                    "kernel_name": None}
    assert os.path.exists(call["output_path"])
    made = os.path.dirname(fmt(output))
    assert messages(logs, logging.DEBUG) == ([f"Output dir {made} doesn't exist, creating"] if made else [])


def test_given_paths_and_options(tmp_path, home, monkeypatch, papermill):
    monkeypatch.chdir(tmp_path)
    source = Path(tmp_path / "nb.ipynb")
    assert notebooks.execute_notebook(source, {"x": 1}, "~/work", "py", "~/out/r.ipynb", None, False,
                                      log_output=True, execution_timeout=60) is True
    assert papermill.calls[0] == {"input_path": source, "output_path": "~/out/r.ipynb", "parameters": {"x": 1},
                                  "cwd": f"{home}/work", "kernel_name": "py", "log_output": True,
                                  "execution_timeout": 60}
    assert (tmp_path / "~" / "out" / "r.ipynb").exists()  # a given output path is not expanded
    assert notebooks.successful_notebooks == [str(source)]
    notebooks.execute_notebook(source, output_path="o.ipynb", cwd=tmp_path)
    assert papermill.calls[1]["cwd"] == tmp_path
    with pytest.raises(TypeError):
        notebooks.execute_notebook(source, None, None, None, "o.ipynb", None, False, "eighth")


def test_path_value_needs_an_output_path(tmp_path, papermill, logs):
    with pytest.raises(AssertionError) as e:
        notebooks.execute_notebook(tmp_path / "nb.ipynb")
    assert str(e.value) == "If no output path is provided, input path must be a string"
    assert not papermill.calls and not logs


def test_output_that_would_replace_the_input(home, papermill):
    notebooks.configure("~", add_time_stamp_to_output=False)
    with pytest.raises(ValueError, match="input notebook"):
        notebooks.execute_notebook("~/nb")
    assert not papermill.calls
    assert notebooks.successful_notebooks == notebooks.failed_notebooks == []


def test_history_of_failures(tmp_path, papermill):
    source = str(tmp_path / "nb.ipynb")
    error = RuntimeError("kernel died")
    papermill.fail = error
    assert [notebooks.execute_notebook(source) for _ in range(2)] == [False, False]
    with pytest.raises(RuntimeError) as e:
        notebooks.execute_notebook(source, raise_on_failure=True)
    assert e.value is error
    papermill.fail = None
    assert notebooks.execute_notebook(source) is True
    assert notebooks.failed_notebooks == notebooks.successful_notebooks == [source]


def test_copy_failure_propagates_after_recording(tmp_path, papermill):
    papermill.fail = RuntimeError("kernel died")
    notebooks.default_failed_output_folder = str(tmp_path / "failed")
    (tmp_path / "failed").write_text("a file where the folder should be")
    with pytest.raises(OSError):
        notebooks.execute_notebook(str(tmp_path / "nb.ipynb"))
    assert notebooks.failed_notebooks == [str(tmp_path / "nb.ipynb")]


def test_runs_without_papermill(tmp_path, run_py):
    """The module loads and searches without papermill; a run says how to get it."""
    result = run_py(f"""
        import logging, sys
        class Hide:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "papermill":
                    raise ImportError("hidden")
        sys.meta_path.insert(0, Hide())
        from kelvaracore.pagekit import notebooks
        assert "papermill" not in sys.modules
        records = []
        handler = logging.Handler(logging.DEBUG)
        handler.emit = records.append
        logging.getLogger("kelvara.core.notebooks").addHandler(handler)
        logging.getLogger("kelvara.core.notebooks").setLevel(logging.DEBUG)
        assert notebooks.find_notebooks({str(tmp_path)!r}) == []
        try:
            notebooks.execute_notebook({str(tmp_path / "w" / "nb")!r}, output_path={str(tmp_path / "o" / "x.ipynb")!r})
        except ModuleNotFoundError as e:
            print("=>", e)
        print("=>", [r.getMessage() for r in records])
        print("=>", notebooks.successful_notebooks, notebooks.failed_notebooks)
    """)
    assert result.returncode == 0, result.stderr
    lines = [line[3:] for line in result.stdout.splitlines() if line.startswith("=> ")]
    assert lines[0] == "Please install papermill for this functionality using 'pip install papermill'"
    assert f"Executing notebook: {tmp_path}/w/nb.ipynb" in lines[1]
    assert lines[2] == "[] []"


# -- finding and running many ---------------------------------------------------------

@pytest.fixture
def tree(tmp_path):
    for name in ("a/x.ipynb", "a/.ipynb_checkpoints/x-checkpoint.ipynb", "b/y.ipynb", "notes.txt", "x.ipynb",
                 "sub/x.ipynb", "a/B.ipynb", "a/c.IPYNB"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("{}")
    (tmp_path / "link").symlink_to(tmp_path / "a", target_is_directory=True)  # not followed
    return tmp_path


@pytest.mark.parametrize("exclude, found", [
    (None, ["a/B.ipynb", "a/x.ipynb", "b/y.ipynb", "sub/x.ipynb", "x.ipynb"]),
    (["b/*"], ["a/B.ipynb", "a/x.ipynb", "sub/x.ipynb", "x.ipynb"]),
    (["x.ipynb"], ["a/B.ipynb", "a/x.ipynb", "b/y.ipynb", "sub/x.ipynb"]),
    (["*x.ipynb", "a/[A-Z].ipynb"], ["b/y.ipynb"]),
    (["?/*"], ["sub/x.ipynb", "x.ipynb"]),
])
def test_find_notebooks(tree, exclude, found):
    assert notebooks.find_notebooks(str(tree), exclude) == [f"{tree}/{p}" for p in found]


def test_find_notebooks_relative_home_and_missing(tree, home, monkeypatch):
    monkeypatch.chdir(tree)
    assert notebooks.find_notebooks("b") == ["b/y.ipynb"]
    (home / "n" / "k.ipynb").parent.mkdir()
    (home / "n" / "k.ipynb").write_text("{}")
    assert notebooks.find_notebooks("~/n") == [f"{home}/n/k.ipynb"]
    assert notebooks.find_notebooks(str(tree / "missing")) == []
    assert notebooks.find_notebooks(str(tree / "notes.txt")) == []


def test_execute_notebooks_choices(tree, papermill, logs):
    notebooks.successful_notebooks.append("from before")
    notebooks.execute_notebooks(str(tree), exclude=["a/*"], notebook_params={"sub/*": {"a": 2}, "*": {"a": 1}})
    assert [(c["input_path"], c["parameters"]) for c in papermill.calls] == [
        (f"{tree}/b/y.ipynb", {"a": 1}), (f"{tree}/sub/x.ipynb", {"a": 1}), (f"{tree}/x.ipynb", {"a": 1})]
    assert len(notebooks.successful_notebooks) == 3
    papermill.calls.clear()
    logs.clear()
    notebooks.execute_notebooks(str(tree / "sub"), notebook_params={"*": {"a": 1}, "x.*": {}})
    assert papermill.calls[0]["parameters"] == {}  # the last match wins, even when empty
    assert messages(logs)[1:3] == [f"Executing notebook: {tree}/sub/x.ipynb"] * 2  # no custom parameters


def test_execute_notebooks_summary(tmp_path, papermill, logs):
    (tmp_path / "ok.ipynb").write_text("{}")
    (tmp_path / "bad.ipynb").write_text("{}")
    papermill.fail = lambda kw: RuntimeError("bad") if "bad" in kw["input_path"] else None
    notebooks.execute_notebooks(str(tmp_path))
    assert messages(logs, logging.INFO)[-1] == (
        "Completed running notebooks. \nSuccessful: 1 \nFailed    : 1 \nTotal     : 2")
    notebooks.execute_notebooks(str(tmp_path / "empty"))
    assert messages(logs, logging.INFO)[-1] == (
        "Completed running notebooks. \nSuccessful: 0 \nFailed    : 0 \nTotal     : 0")
    assert notebooks.successful_notebooks == notebooks.failed_notebooks == []
