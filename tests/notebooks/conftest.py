"""Notebook runs: the facade's process-wide settings and history, fresh for
every test with HOME_DIR at the test's home; notebooks written with
nbformat; a recording stand-in for papermill where a real kernel run adds
nothing to what a test shows."""
import datetime
import os
import shutil

import pytest

from kelvaracore import pagekit
from kelvaracore.pagekit import notebooks


@pytest.fixture(autouse=True)
def fresh(home, monkeypatch):
    """Settings and history as at load, the home folder the test's own."""
    monkeypatch.setattr(pagekit, "HOME_DIR", str(home))
    monkeypatch.setattr(notebooks, "default_output_folder", None)
    monkeypatch.setattr(notebooks, "default_failed_output_folder", None)
    monkeypatch.setattr(notebooks, "successful_notebooks", [])
    monkeypatch.setattr(notebooks, "failed_notebooks", [])


class Moment:
    """The local date and time the module reads (its `_now` hook)."""
    value = datetime.datetime(2026, 12, 17, 1, 0, 0)


@pytest.fixture
def moment(monkeypatch):
    m = Moment()
    monkeypatch.setattr(pagekit, "_now", lambda: m.value)
    return m


@pytest.fixture
def logs(log_records):
    """Records of the notebooks logger."""
    return log_records("kelvara.core.notebooks")


def write_notebook(path, *cells, parameters="a = 0"):
    """A notebook at `path` (folders made): a cell tagged "parameters" holding
    `parameters`, then one code cell per source."""
    import nbformat
    nb = nbformat.v4.new_notebook()
    nb.cells.append(nbformat.v4.new_code_cell(parameters, metadata={"tags": ["parameters"]}))
    nb.cells.extend(nbformat.v4.new_code_cell(src) for src in cells)
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    nbformat.write(nb, str(path))
    return str(path)


@pytest.fixture
def make_notebook():
    return write_notebook


class FakePapermill:
    """In place of papermill: records the named arguments of each run and
    writes the output notebook (a copy of the input) as papermill does, also
    for a failing run; raises `fail` (an exception, or a callable taking the
    arguments and giving one or None) after writing."""

    def __init__(self):
        self.calls = []
        self.fail = None

    def execute_notebook(self, **kwargs):
        self.calls.append(kwargs)
        out = str(kwargs["output_path"])
        if os.path.exists(str(kwargs["input_path"])):
            shutil.copyfile(str(kwargs["input_path"]), out)
        else:
            with open(out, "w") as f:
                f.write("{}")
        error = self.fail(kwargs) if callable(self.fail) else self.fail
        if error is not None:
            raise error


@pytest.fixture
def papermill(monkeypatch):
    fake = FakePapermill()
    monkeypatch.setattr(pagekit, "papermill", fake)
    return fake
